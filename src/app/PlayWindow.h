// The play window: an HTML view that plays a listed video (its segments, resolved through the
// parsing service and streamed by the program itself) or a file the program wrote. A paid video
// is refused with the main window's message; when there is nothing to play, the view shows the
// site's embeddable player instead.
#pragma once

#include "resolve/ParsingService.h"

#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>

#include <filesystem>
#include <memory>

class QWebEngineView;

namespace flvgrab::app {

class PlaySession;

// The page that plays: on the player profile, it navigates nowhere but to the player scheme and
// tells the window how playback goes.
class PlayerPage : public QWebEnginePage {
    Q_OBJECT
  public:
    PlayerPage();

  signals:
    // What the page reports: "first-frame", "ended", "error" ... with its JSON detail.
    void reported(const QString& event, const QString& detail);

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                  int lineNumber, const QString& sourceId) override;
};

class PlayWindow : public QWidget {
    Q_OBJECT
  public:
    enum class State {
        Idle,
        Resolving,  // the player page loads while the video is resolved
        Playing,    // the page has the video's segments or file
        Fallback,   // the view shows the site's player
        Refused,    // a paid video; the window closes
    };
    Q_ENUM(State)

    PlayWindow();
    ~PlayWindow() override;

    // Resolves the video of this page address at this quality and plays it.
    void Play(const QString& pageAddress, Quality quality);
    // Plays a joined FLV or MP4 file.
    void PlayFile(const std::filesystem::path& file);

    State CurrentState() const { return state_; }
    // The site's player address of the video last asked for: what the view shows on fallback.
    QUrl PlayerAddress() const { return playerAddress_; }
    // What the page said last when it failed to play; empty while it plays.
    QString PlaybackError() const { return playbackError_; }
    bool FirstFrameShown() const { return firstFrameShown_; }

  signals:
    void stateChanged(PlayWindow::State state);
    void firstFrame();

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void StartSession();
    void SetState(State state);
    void OnReport(const QString& event, const QString& detail);
    void ShowSitePlayer();
    QWebEngineView* MakeView();
    // Shows this page in a view of its own; the view shown before goes, with its page.
    void ShowPage(QWebEnginePage* page);

    QWebEngineView* view_ = nullptr;  // "超文本浏览框1"
    std::unique_ptr<PlaySession> session_;
    unsigned generation_ = 0;  // answers of an earlier Play are dropped
    State state_ = State::Idle;
    QUrl playerAddress_;
    QString playbackError_;
    bool firstFrameShown_ = false;
};

// The program's one play window: the open one, or a new one; shown.
PlayWindow* OpenPlayWindow();
// The open play window, if any.
PlayWindow* CurrentPlayWindow();

}  // namespace flvgrab::app
