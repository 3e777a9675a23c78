/*
 * Serves the player scheme to the player profile. A scheme handler answers only GET requests to
 * host "player": it serves the page's files from Qt resources and passes "/s/ID/item" to the
 * PlaySession registered under that id. Each session adds itself to an id map when constructed and
 * removes itself when destroyed. Requests that arrive before Ready are queued. Afterwards
 * "playlist.json" is answered from memory, and "seg/N" from a local file or from a SegmentDevice
 * that streams the remote address over the requested byte range. An interceptor on the same
 * profile blocks every request that is not to the scheme, blob or data.
 */
#include "app/PlayerService.h"

#include "app/SegmentDevice.h"
#include "settings/Settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <charconv>
#include <map>
#include <optional>

namespace flvgrab::app {

namespace {

// Sessions by id; the window thread's own.
std::map<int, PlaySession*>& Sessions() {
    // Holds raw pointers. The PlaySession constructor adds its entry and the destructor erases it,
    // so a lookup finds only a session whose destructor has not run.
    static std::map<int, PlaySession*> sessions;
    return sessions;
}

QString PageOrigin() {
    return QString::fromLatin1(kPlayerScheme) + QStringLiteral("://") +
           QString::fromLatin1(kPlayerHost);
}

// The retry setting of the program's transfers. The proxy is the program's own choice, which
// every curl handle follows (net/Proxy.h); otherwise the segments follow the environment's
// proxies, as the downloader does.
StreamTuning PlaybackTuning() {
    const NetworkSettings network = LoadNetworkSettings();
    StreamTuning tuning;
    int retries = 0;
    const std::string& text = network.retries;
    // Only the whole text as a non-negative integer is taken: "3" gives 3. "3x" stops at x, "-1"
    // is below zero and "" fails, and each of these keeps the default retries.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), retries);
    if (!text.empty() && error == std::errc() && end == text.data() + text.size() && retries >= 0)
        tuning.retries = retries;
    return tuning;
}

// "bytes=FIRST-" or "bytes=FIRST-LAST": the one form a media player asks for. Anything else is
// served whole.
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> RequestedRange(
    const QByteArray& value) {
    // "bytes=100-" gives (100, none) and "bytes=100-199" gives (100, 199). Several ranges
    // ("0-1,5-9"), suffix ranges ("-500") and "200-100" give no range, so the whole answer is
    // served.
    static const QRegularExpression form(
        QStringLiteral("^\\s*bytes\\s*=\\s*(\\d+)\\s*-\\s*(\\d*)\\s*$"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(value));
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    // Digits beyond the qint64 range fail here, so such a header counts as no range.
    const qint64 first = match.captured(1).toLongLong(&ok);
    if (!ok) return std::nullopt;
    std::optional<std::int64_t> last;
    if (!match.captured(2).isEmpty()) {
        last = match.captured(2).toLongLong(&ok);
        if (!ok || *last < first) return std::nullopt;
    }
    return std::make_pair(first, last);
}

class PlayerSchemeHandler : public QWebEngineUrlSchemeHandler {
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        // A method other than GET, or another host, is denied before the path is read.
        if (job->requestMethod() != "GET" || url.host() != QLatin1String(kPlayerHost)) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        const QString path = url.path();
        // "/s/7/seg/3" captures id "7" and item "seg/3". Both "/s/7/" and "/s/7/index.html" count
        // as the page.
        static const QRegularExpression sessionPath(QStringLiteral("^/s/(\\d+)/(.*)$"));
        const QRegularExpressionMatch match = sessionPath.match(path);
        const bool page = match.hasMatch() && (match.captured(2).isEmpty() ||
                                               match.captured(2) == QLatin1String("index.html"));
        // Everything but the page itself is asked for by the page: by our own origin.
        const QUrl initiator = job->initiator();
        const bool ours = initiator.toString() == PageOrigin();
        // The page may be opened by a navigation with no initiator. Any other resource with an
        // empty or foreign initiator is denied.
        if (!(ours || (page && initiator.isEmpty()))) {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        // The page is served for any numeric id, including one with no session. Its playlist and
        // segments then end in UrlNotFound below.
        if (page) return Resource(job, QStringLiteral(":/player/index.html"), "text/html");
        if (path == QLatin1String("/player.js"))
            return Resource(job, QStringLiteral(":/player/player.js"), "application/javascript");
        if (path == QLatin1String("/mpegts.js"))
            return Resource(job, QStringLiteral(":/player/mpegts.js"), "application/javascript");
        if (path == QLatin1String("/player.css"))
            return Resource(job, QStringLiteral(":/player/player.css"), "text/css");
        if (match.hasMatch()) {
            // An id with no registered session falls through to UrlNotFound.
            auto found = Sessions().find(match.captured(1).toInt());
            if (found != Sessions().end()) return found->second->Serve(job, match.captured(2));
        }
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    }

  private:
    static void Resource(QWebEngineUrlRequestJob* job, const QString& name,
                         const QByteArray& type) {
        // The file is parented to the job, so it is deleted along with the job. A missing resource
        // fails as UrlNotFound.
        auto* file = new QFile(name, job);
        if (!file->open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(type, file);
    }
};

// The player page fetches from its own scheme alone (and the media element's blob: source).
class PlayerRequestGuard : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme != QLatin1String(kPlayerScheme) && scheme != QLatin1String("blob") &&
            scheme != QLatin1String("data")) {
            info.block(true);
        }
    }
};

}  // namespace

void RegisterPlayerScheme() {
    // Guards against a second registration when the function is called explicitly as well as at
    // load time.
    static bool registered = false;
    if (registered) return;
    registered = true;
    QWebEngineUrlScheme scheme(kPlayerScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // A secure context, like https: the page's media features behave as on a real site.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme);
    QWebEngineUrlScheme::registerScheme(scheme);
}

// Every program and test that links the windows gets the scheme before its application object.
Q_CONSTRUCTOR_FUNCTION(RegisterPlayerScheme)

QWebEngineProfile* PlayerProfile() {
    // The QPointer goes null if the profile is destroyed, and the next call then builds a new
    // profile.
    static QPointer<QWebEngineProfile> profile;
    if (profile) return profile;
    profile = new QWebEngineProfile(QCoreApplication::instance());  // off the record
    // The handler and the guard are children of the profile and live exactly as long as it does.
    profile->installUrlSchemeHandler(kPlayerScheme, new PlayerSchemeHandler(profile));
    profile->setUrlRequestInterceptor(new PlayerRequestGuard(profile));
    QWebEngineSettings* settings = profile->settings();
    settings->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, true);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    return profile;
}

PlaySession::PlaySession() {
    // Ids start at 1 and grow with each new session, so a later session never takes the id of an
    // earlier one.
    static int lastId = 0;
    id_ = ++lastId;
    Sessions()[id_] = this;
}

PlaySession::~PlaySession() {
    End();
    Sessions().erase(id_);
}

QUrl PlaySession::PageUrl() const {
    return QUrl(PageOrigin() + QStringLiteral("/s/%1/").arg(id_));
}

void PlaySession::Ready(std::vector<PlaySource> sources, std::string playlistJson,
                        QByteArray contentType) {
    // Once End has run, Ready does nothing: the session stays unready and every request keeps
    // failing.
    if (ended_) return;
    sources_ = std::move(sources);
    playlist_ = std::move(playlistJson);
    contentType_ = std::move(contentType);
    // The settings are read when the session becomes ready, so a change applies to sessions made
    // ready after it.
    tuning_ = PlaybackTuning();
    ready_ = true;
    // The queue is taken out before any job is answered, and the clear leaves waiting_ in a
    // defined empty state after the move.
    const auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const QPointer<QWebEngineUrlRequestJob>& job : waiting) {
        // A job deleted while waiting leaves a null QPointer and is skipped. The item comes from
        // the property set in Serve.
        if (job) Answer(job, job->property("flvgrabItem").toString());
    }
}

void PlaySession::End() {
    // Set first, so that Serve and Ready refuse anything that arrives afterwards.
    ended_ = true;
    // A device is deleted together with its job, so entries may already be null.
    for (const QPointer<SegmentDevice>& device : devices_) {
        if (device) device->Stop();
    }
    devices_.clear();
    for (const QPointer<QWebEngineUrlRequestJob>& job : waiting_) {
        if (job) job->fail(QWebEngineUrlRequestJob::RequestAborted);
    }
    waiting_.clear();
}

void PlaySession::Serve(QWebEngineUrlRequestJob* job, const QString& item) {
    if (ended_) {
        job->fail(QWebEngineUrlRequestJob::RequestAborted);
        return;
    }
    if (!ready_) {
        // The item travels on the job itself, because Ready only gets the job back from the queue.
        job->setProperty("flvgrabItem", item);
        waiting_.append(job);
        return;
    }
    Answer(job, item);
}

void PlaySession::Answer(QWebEngineUrlRequestJob* job, const QString& item) {
    if (item == QLatin1String("playlist.json")) {
        // The buffer is parented to the job and holds a copy of the playlist text.
        auto* body = new QBuffer(job);
        body->setData(QByteArray::fromStdString(playlist_));
        job->reply("application/json", body);
        return;
    }
    static const QRegularExpression segment(QStringLiteral("^seg/(\\d{1,9})$"));
    const QRegularExpressionMatch match = segment.match(item);
    // At most 9 digits, so the value always fits. An item that does not match maps to
    // sources_.size() and fails: with 3 sources "seg/2" is served, while "seg/3" and "cover.jpg"
    // are not found.
    const std::size_t index = match.hasMatch() ? match.captured(1).toULong() : sources_.size();
    if (index >= sources_.size()) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    ServeSegment(job, index);
}

void PlaySession::ServeSegment(QWebEngineUrlRequestJob* job, std::size_t index) {
    const PlaySource& source = sources_[index];
    if (!source.file.empty()) {
        // A file the program chose; the engine answers ranges of it itself.
        auto* file = new QFile(QString::fromStdString(source.file.string()), job);
        if (!file->open(QIODevice::ReadOnly)) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        job->reply(contentType_, file);
        return;
    }
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
    const auto headers = job->requestHeaders();
    // The header is matched case-insensitively. The last valid Range wins, and with none the fetch
    // starts at byte 0 and runs to the end.
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (it.key().compare("Range", Qt::CaseInsensitive) != 0) continue;
        if (auto range = RequestedRange(it.value())) {
            first = range->first;
            last = range->second;
        }
    }
    // The device is parented to the job, so it dies with the job. devices_ tracks it only so End
    // can stop it. removeAll(nullptr) drops devices whose jobs are gone, which keeps the list from
    // growing across requests.
    auto* device = new SegmentDevice(source.address, first, last, tuning_);
    device->setParent(job);
    devices_.removeAll(nullptr);
    devices_.append(device);
    const QPointer<QWebEngineUrlRequestJob> guarded(job);
    const QByteArray type = contentType_;
    // headKnown comes from the fetch's thread. The queued connection, with the job as context,
    // runs the lambda in the job's thread and drops it if the job is destroyed first. The job is
    // answered only once the length is known or the fetch has failed.
    QObject::connect(
        device, &SegmentDevice::headKnown, job,
        [guarded, device, type](bool ok) {
            if (!guarded) return;
            if (ok) {
                guarded->reply(type, device);
            } else {
                guarded->fail(QWebEngineUrlRequestJob::RequestFailed);
            }
        },
        Qt::QueuedConnection);
    // Started only after the connection exists, so a fast headKnown cannot be missed.
    device->Start();
}

}  // namespace flvgrab::app
