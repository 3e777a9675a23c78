// What the play window's page reaches: the scheme "flvgrab://player/", served by the program
// itself. It holds the page (a Qt resource, with mpegts.js embedded at build time) and, per
// play session, the playlist and the segments by index: "flvgrab://player/s/ID/seg/N". The
// segments come through the program's own network layer (StreamFetch), so the connect-to
// list, the proxy setting, the retries and the downloader's header block apply to them, and the
// browser engine itself sends no request to a segment host.
//
// Only the player's own profile has the scheme's handler; the site's pages, shown in the same
// view when nothing can be played, live in the default profile and cannot reach it. The player
// profile in turn reaches nothing but the scheme.
#pragma once

#include "net/StreamFetch.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <filesystem>
#include <string>
#include <vector>

class QWebEngineProfile;
class QWebEngineUrlRequestJob;

namespace flvgrab::app {

class SegmentDevice;

inline constexpr char kPlayerScheme[] = "flvgrab";
inline constexpr char kPlayerHost[] = "player";

// Registers the scheme with the browser engine. The engine takes its schemes when it starts,
// so this runs before the application object exists (at load time of the program).
void RegisterPlayerScheme();

// The player page's profile: off the record, its own scheme handler, no request but to the
// scheme, media plays without a click, full screen allowed.
QWebEngineProfile* PlayerProfile();

// One thing to play: a remote address (UTF-8) or a local file.
struct PlaySource {
    std::string address;
    std::filesystem::path file;
};

// One video in one play window: the page at PageUrl() may fetch its playlist and its segments
// by index while the session lives, nothing else. Requests that come before the session is
// ready wait for it.
class PlaySession {
  public:
    PlaySession();
    // Ends the session.
    ~PlaySession();
    PlaySession(const PlaySession&) = delete;
    PlaySession& operator=(const PlaySession&) = delete;

    int Id() const { return id_; }
    QUrl PageUrl() const;

    // What the page plays: sources by index, the playlist it reads, the type of the segments'
    // answers. Waiting requests are answered now.
    void Ready(std::vector<PlaySource> sources, std::string playlistJson, QByteArray contentType);
    // Stops every transfer of the session at once; waiting and later requests fail.
    void End();
    bool Ended() const { return ended_; }

    // A request for "playlist.json" or "seg/N" of this session.
    void Serve(QWebEngineUrlRequestJob* job, const QString& item);

  private:
    void Answer(QWebEngineUrlRequestJob* job, const QString& item);
    void ServeSegment(QWebEngineUrlRequestJob* job, std::size_t index);

    int id_ = 0;
    bool ready_ = false;
    bool ended_ = false;
    std::vector<PlaySource> sources_;
    std::string playlist_;
    QByteArray contentType_;
    StreamTuning tuning_;
    QList<QPointer<QWebEngineUrlRequestJob>> waiting_;
    QList<QPointer<SegmentDevice>> devices_;
};

}  // namespace flvgrab::app
