// The play window against sitesim: a listed video plays through all its segments, fetched by
// the program itself with its own header block; seeking, byte ranges, a paid video, a video
// with nothing to play, what the pages may reach, closing mid-play, and files on disk.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/PlayWindow.h"
#include "app/PlayerService.h"
#include "app/WorkerThreads.h"
#include "net/RangedDownloader.h"
#include "net/StreamFetch.h"
#include "ui/Layout.h"

#include <QAction>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>

#include <memory>
#include <optional>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

constexpr int kWaitMs = 30000;
const QString kPlayedId = QStringLiteral("XNzM0MTI2NDM2");  // lo-00, lo-01, lo-02: 2 s each
const QString kPaidId = QStringLiteral("XNzQ5ODc2NTQw");
const QString kChannel = QStringLiteral("http://i.youku.com/u/UMjA0NzE2NjY4");

QString PageOf(const QString& id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(id);
}

// Runs a script and waits for its value. The answer may come after the wait has given up (or
// when the page goes), so it lands in storage of its own.
QVariant Js(QWebEnginePage* page, const QString& script) {
    auto answer = std::make_shared<std::optional<QVariant>>();
    page->runJavaScript(script, [answer](const QVariant& result) { *answer = result; });
    if (!QTest::qWaitFor([&] { return answer->has_value(); }, kWaitMs))
        return QStringLiteral("<no answer>");
    return **answer;
}

QString PlainText(QWebEnginePage* page) {
    auto text = std::make_shared<std::optional<QString>>();
    page->toPlainText([text](const QString& plain) { *text = plain; });
    (void)QTest::qWaitFor([&] { return text->has_value(); }, kWaitMs);
    return text->value_or(QString());
}

// What the video element says of itself, for failure messages.
QString State(QWebEnginePage* page) {
    return Js(page,
              QStringLiteral(
                  "(function(){ const v = flvgrabPlayer.video; if (!v) return 'no video';"
                  "let b = []; for (let i = 0; i < v.buffered.length; i++)"
                  "  b.push(v.buffered.start(i).toFixed(2) + '-' + v.buffered.end(i).toFixed(2));"
                  "return 'time ' + v.currentTime + ' paused ' + v.paused + ' ended ' + v.ended +"
                  "  ' ready ' + v.readyState + ' network ' + v.networkState + ' seeking ' +"
                  "  v.seeking + ' buffered ' + b.join(',') + ' error ' + (v.error && "
                  "v.error.message);"
                  "})()"))
        .toString();
}

double VideoNumber(QWebEnginePage* page, const char* property) {
    return Js(page, QStringLiteral("flvgrabPlayer.video ? flvgrabPlayer.video.%1 : -1")
                        .arg(QLatin1String(property)))
        .toDouble();
}

// Sends a request from the page's script and waits for what came of it: {"status": ...,
// "length": ..., "sum": byte sum, "failed": bool}, or {"lost": true} when the page's document
// was replaced before the request ended (its window, and the answer with it, is gone).
QJsonObject Request(QWebEnginePage* page, const QString& url, const QString& range = {}) {
    static int counter = 0;
    const QString slot = QStringLiteral("__flvgrabTest%1").arg(++counter);
    const QString script =
        QStringLiteral(
            "(function(){ window.%1 = null; const x = new XMLHttpRequest();"
            "x.open('GET', %2, true); x.overrideMimeType('text/plain; charset=x-user-defined');"
            "%3"
            "x.onload = function(){ let sum = 0; const t = x.responseText;"
            "  for (let i = 0; i < t.length; i++) sum += t.charCodeAt(i) & 0xff;"
            "  window.%1 = {status: x.status, length: t.length, sum: sum, failed: false}; };"
            "x.onerror = function(){ window.%1 = {status: x.status, failed: true}; };"
            "x.send(); })()")
            .arg(slot,
                 QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact))
                     .mid(1)
                     .chopped(1),
                 range.isEmpty() ? QString()
                                 : QStringLiteral("x.setRequestHeader('Range', '%1');").arg(range));
    Js(page, script);
    QJsonObject result;
    (void)QTest::qWaitFor(
        [&] {
            const QString text =
                Js(page, QStringLiteral("window.%1 === undefined ? '{\"lost\": true}'"
                                        " : JSON.stringify(window.%1)")
                             .arg(slot))
                    .toString();
            result = QJsonDocument::fromJson(text.toUtf8()).object();
            return !result.isEmpty();
        },
        kWaitMs);
    return result;
}

QString Header(const QJsonObject& request, const QString& name) {
    for (const QJsonValue& pair : request.value(QStringLiteral("headers")).toArray()) {
        if (pair.toArray().at(0).toString().compare(name, Qt::CaseInsensitive) == 0)
            return pair.toArray().at(1).toString();
    }
    return {};
}

// The header block as name and value pairs.
QList<QPair<QString, QString>> HeaderBlock() {
    QList<QPair<QString, QString>> lines;
    for (const QString& line :
         QString::fromStdString(std::string(RequestHeaderBlock)).split(QStringLiteral("\r\n"))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        lines.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return lines;
}

QByteArray FixtureBytes(const QString& name) {
    QFile file(QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 ByteSum(const QByteArray& bytes) {
    qint64 sum = 0;
    for (char c : bytes) sum += static_cast<unsigned char>(c);
    return sum;
}

}  // namespace

class PlayWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void listedVideoPlaysThroughEverySegment();
    void seekingReachesAnyPartOfTheVideo();
    void rangesThePageAsksForReachTheServer();
    void paidVideoShowsThePaidMessage();
    void nothingToPlayShowsTheSitePlayer_data();
    void nothingToPlayShowsTheSitePlayer();
    void pagesReachOnlyWhatTheProgramServes();
    void closingMidPlayStopsItsTransfers();
    void playsAFileOnDisk_data();
    void playsAFileOnDisk();

  private:
    void Analyze(const QString& address);
    app::PlayWindow* PlayRow(const QString& title, const QString& address);
    app::PlayWindow* PlayListed(const QString& id);
    // The view shown now, the newest: a replaced one stays a child until its deferred deletion.
    QWebEngineView* ViewOf(app::PlayWindow* window) const {
        const QList<QWebEngineView*> views = window->findChildren<QWebEngineView*>(
            QStringLiteral("超文本浏览框1"), Qt::FindDirectChildrenOnly);
        return views.isEmpty() ? nullptr : views.last();
    }
    QWebEnginePage* PageOf(app::PlayWindow* window) const {
        QWebEngineView* view = ViewOf(window);
        return view ? view->page() : nullptr;
    }
    QList<QJsonObject> SegmentRequests(const QString& file) const;

    WindowSuiteFixture fixture_{{.homeForEachTest = false, .routeBrowser = true}};
    app::MainWindow* window_ = nullptr;
    QString slowManifest_;
};

void PlayWindowTest::initTestCase() {
    fixture_.StartSuite();
}

void PlayWindowTest::init() {
    fixture_.StartTest();
    window_ = fixture_.Keep(std::make_unique<app::MainWindow>());
    window_->show();
}

// The fixture's tear-down also waits for every segment fetch to end with its window.
void PlayWindowTest::cleanup() {
    fixture_.EndTest();
}

void PlayWindowTest::cleanupTestCase() {
    fixture_.EndSuite();
}

void PlayWindowTest::Analyze(const QString& address) {
    window_->findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(address);
    window_->findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
}

app::PlayWindow* PlayWindowTest::PlayRow(const QString& title, const QString& address) {
    auto* list = window_->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    auto* item = new QTreeWidgetItem(list);
    item->setText(0, title);
    item->setText(1, address);
    list->setCurrentItem(item);
    for (QAction* action : window_->findChild<QMenu*>(QStringLiteral("菜单1"))->actions()) {
        if (action->text() == QStringLiteral("播放")) action->trigger();
    }
    return LastTopLevel<app::PlayWindow>(QStringLiteral("PlayWindow"));
}

// Lists the channel and plays the row of this video through the list's menu.
app::PlayWindow* PlayWindowTest::PlayListed(const QString& id) {
    Analyze(kChannel);
    auto* list = window_->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QTreeWidgetItem* row = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (int i = 0; i < list->topLevelItemCount(); ++i) {
                if (list->topLevelItem(i)->text(1).contains(id)) row = list->topLevelItem(i);
            }
            return row != nullptr;
        },
        kWaitMs);
    if (!row) return nullptr;
    list->setCurrentItem(row);
    for (QAction* action : window_->findChild<QMenu*>(QStringLiteral("菜单1"))->actions()) {
        if (action->text() == QStringLiteral("播放")) action->trigger();
    }
    return LastTopLevel<app::PlayWindow>(QStringLiteral("PlayWindow"));
}

QList<QJsonObject> PlayWindowTest::SegmentRequests(const QString& file) const {
    QList<QJsonObject> found;
    for (const QJsonObject& request : fixture_.Site().Requests()) {
        if (request.value(QStringLiteral("path")).toString() == QStringLiteral("/f/") + file)
            found.append(request);
    }
    return found;
}

void PlayWindowTest::listedVideoPlaysThroughEverySegment() {
    app::PlayWindow* play = PlayListed(kPlayedId);
    QVERIFY(play != nullptr);
    QCOMPARE(play->geometry().size(), QSize(731, 474));
    QCOMPARE(play->windowTitle(), ui::text::kBlankCaption);  // no caption text
    QWebEngineView* view = ViewOf(play);
    QVERIFY(view != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(view->geometry(), play->rect(), kWaitMs);
    QCOMPARE(
        play->PlayerAddress(),
        QUrl(QStringLiteral("http://player.youku.com/player.php/sid/%1/v.swf").arg(kPlayedId)));

    QTRY_COMPARE_WITH_TIMEOUT(play->CurrentState(), app::PlayWindow::State::Playing, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(play->FirstFrameShown(), kWaitMs);
    QWebEnginePage* page = PageOf(play);
    // The length of the whole video, from the service's answer (three segments of 2 s), while
    // only the first segment is there yet.
    const double duration = VideoNumber(page, "duration");
    QVERIFY2(duration > 5.9 && duration < 6.2, qPrintable(QString::number(duration)));
    // Past the end of the first segment, then to the end of the last, without a stall between.
    QTRY_VERIFY_WITH_TIMEOUT(VideoNumber(page, "currentTime") > 2.1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(Js(page, QStringLiteral("flvgrabPlayer.video.ended")).toBool(),
                             kWaitMs);
    QVERIFY(VideoNumber(page, "currentTime") > 5.9);
    QCOMPARE(play->PlaybackError(), QString());

    // Every segment was fetched by the program: with its header block, through its routing;
    // nothing of the browser engine's own reached a file or player host.
    const auto block = HeaderBlock();
    for (const QString& file :
         {QStringLiteral("lo-00.flv"), QStringLiteral("lo-01.flv"), QStringLiteral("lo-02.flv")}) {
        const QList<QJsonObject> requests = SegmentRequests(file);
        QVERIFY2(!requests.isEmpty(), qPrintable(file));
        for (const QJsonObject& request : requests) {
            QCOMPARE(request.value(QStringLiteral("host")).toString(),
                     QStringLiteral("files.sitesim.local"));
            for (const auto& [name, value] : block) QCOMPARE(Header(request, name), value);
        }
    }
    for (const QJsonObject& request : fixture_.Site().Requests()) {
        QVERIFY2(
            request.value(QStringLiteral("host")).toString() != QStringLiteral("player.youku.com"),
            "the site's player was asked for");
        QVERIFY2(
            !Header(request, QStringLiteral("User-Agent")).contains(QStringLiteral("QtWebEngine")),
            qPrintable(request.value(QStringLiteral("target")).toString()));
    }
}

void PlayWindowTest::seekingReachesAnyPartOfTheVideo() {
    app::PlayWindow* play = PlayListed(kPlayedId);
    QVERIFY(play != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(play->FirstFrameShown(), kWaitMs);
    QWebEnginePage* page = PageOf(play);
    // Each seek lands where it was sent (the video paused meanwhile, so that the place holds
    // still) and playback goes on from there.
    auto seekAndPlay = [&](double target) {
        Js(page, QStringLiteral("flvgrabPlayer.video.pause(); flvgrabPlayer.video.currentTime = %1")
                     .arg(target));
        QTRY_VERIFY2_WITH_TIMEOUT(Js(page, QStringLiteral("!flvgrabPlayer.video.seeking && "
                                                          "flvgrabPlayer.video.readyState >= 2"))
                                      .toBool(),
                                  qPrintable(State(page)), kWaitMs);
        QVERIFY2(qAbs(VideoNumber(page, "currentTime") - target) < 0.1, qPrintable(State(page)));
        Js(page, QStringLiteral("flvgrabPlayer.video.play()"));
        QTRY_VERIFY2_WITH_TIMEOUT(VideoNumber(page, "currentTime") > target + 0.3,
                                  qPrintable(State(page)), kWaitMs);
    };
    // Into the last segment, then back to the first.
    seekAndPlay(4.5);
    if (QTest::currentTestFailed()) return;
    seekAndPlay(0.5);
    if (QTest::currentTestFailed()) return;
    QVERIFY(!SegmentRequests(QStringLiteral("lo-02.flv")).isEmpty());
    // Watched to the end, then back to the start.
    QTRY_VERIFY_WITH_TIMEOUT(Js(page, QStringLiteral("flvgrabPlayer.video.ended")).toBool(),
                             kWaitMs);
    seekAndPlay(0.2);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(play->PlaybackError(), QString());
}

void PlayWindowTest::rangesThePageAsksForReachTheServer() {
    app::PlayWindow* play = PlayListed(kPlayedId);
    QVERIFY(play != nullptr);
    // Once the page plays, its scripts are the ones that ask.
    QTRY_VERIFY_WITH_TIMEOUT(play->FirstFrameShown(), kWaitMs);
    QWebEnginePage* page = PageOf(play);
    const QByteArray file = FixtureBytes(QStringLiteral("lo-01.flv"));
    QVERIFY(file.size() > 2000);
    const int before = SegmentRequests(QStringLiteral("lo-01.flv")).size();

    const QJsonObject ranged =
        Request(page, QStringLiteral("seg/1"), QStringLiteral("bytes=1000-1999"));
    QCOMPARE(ranged.value(QStringLiteral("status")).toInt(), 206);
    QCOMPARE(ranged.value(QStringLiteral("length")).toInt(), 1000);
    QCOMPARE(ranged.value(QStringLiteral("sum")).toDouble(), double(ByteSum(file.mid(1000, 1000))));
    const QJsonObject open = Request(page, QStringLiteral("seg/1"), QStringLiteral("bytes=500-"));
    QCOMPARE(open.value(QStringLiteral("status")).toInt(), 206);
    QCOMPARE(open.value(QStringLiteral("length")).toInt(), file.size() - 500);
    QCOMPARE(open.value(QStringLiteral("sum")).toDouble(), double(ByteSum(file.mid(500))));

    QStringList ranges;
    for (const QJsonObject& request : SegmentRequests(QStringLiteral("lo-01.flv")).mid(before))
        ranges << request.value(QStringLiteral("range")).toString();
    QVERIFY2(ranges.contains(QStringLiteral("bytes=1000-1999")), qPrintable(ranges.join(',')));
    QVERIFY2(ranges.contains(QStringLiteral("bytes=500-")), qPrintable(ranges.join(',')));
}

void PlayWindowTest::paidVideoShowsThePaidMessage() {
    const int before = fixture_.Site().Requests().size();
    app::PlayWindow* play = PlayRow(QStringLiteral("付费电影"), ::PageOf(kPaidId));
    QVERIFY(play != nullptr);
    QVERIFY(WaitForMessage(ui::text::kPaidVideo, kWaitMs) != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(TopLevels(QStringLiteral("PlayWindow")).isEmpty(), kWaitMs);
    for (const QJsonObject& request : fixture_.Site().Requests().mid(before)) {
        QVERIFY2(request.value(QStringLiteral("host")).toString() !=
                     QStringLiteral("files.sitesim.local"),
                 "a segment of a paid video was fetched");
    }
}

void PlayWindowTest::nothingToPlayShowsTheSitePlayer_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("serviceHost");
    QTest::newRow("unknown video") << QStringLiteral("XNoSuchVideo9") << QString();
    QTest::newRow("service unreachable") << kPlayedId << QStringLiteral("127.0.0.1:1");
}

void PlayWindowTest::nothingToPlayShowsTheSitePlayer() {
    QFETCH(QString, id);
    QFETCH(QString, serviceHost);
    ProgramOptions options;
    options.connectTo = {fixture_.Site().ConnectTo().toStdString()};
    options.serviceHost = serviceHost.toStdString();
    app::ApplyOptions(options);
    app::PlayWindow* play = PlayRow(QStringLiteral("一个视频"), ::PageOf(id));
    options.serviceHost.clear();
    app::ApplyOptions(options);
    QVERIFY(play != nullptr);
    QTRY_COMPARE_WITH_TIMEOUT(play->CurrentState(), app::PlayWindow::State::Fallback, kWaitMs);
    const QUrl expected(QStringLiteral("http://player.youku.com/player.php/sid/%1/v.swf").arg(id));
    QWebEngineView* view = ViewOf(play);
    QTRY_COMPARE_WITH_TIMEOUT(view->url(), expected, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(PlainText(view->page()).contains(id), kWaitMs);
    QCOMPARE(play->geometry().size(), QSize(731, 474));
    // No caption text, yet not an empty title, which the platform fills with the program's name;
    // the window is found by its role.
    const QString title = play->windowTitle();
    QVERIFY(!title.isEmpty());
    for (const QChar c : title) {
        QVERIFY2(
            c.category() == QChar::Other_Format || c.isSpace(),
            qPrintable(QStringLiteral("U+%1 shows").arg(c.unicode(), 4, 16, QLatin1Char('0'))));
    }
    QVERIFY(play->windowHandle() != nullptr);
    QCOMPARE(play->windowHandle()->title(), title);
    QCOMPARE(play->objectName(), QStringLiteral("PlayWindow"));
}

void PlayWindowTest::pagesReachOnlyWhatTheProgramServes() {
    // One window plays; a second shows the site's player for a video with nothing to play.
    app::PlayWindow* play = PlayListed(kPlayedId);
    QVERIFY(play != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(play->FirstFrameShown(), kWaitMs);
    QWebEnginePage* page = PageOf(play);
    const QString session = PageOf(play)->url().toString();  // flvgrab://player/s/ID/
    QVERIFY2(session.startsWith(QStringLiteral("flvgrab://player/s/")), qPrintable(session));

    // The player page: its own segments by index, nothing past them, no address of its own.
    QCOMPARE(Request(page, QStringLiteral("seg/0")).value(QStringLiteral("status")).toInt(), 200);
    QVERIFY(Request(page, QStringLiteral("seg/3")).value(QStringLiteral("failed")).toBool() ||
            Request(page, QStringLiteral("seg/3")).value(QStringLiteral("status")).toInt() >= 400);
    const int before = fixture_.Site().Requests().size();
    const QJsonObject away =
        Request(page, QStringLiteral("http://files.sitesim.local/f/lo-05.flv"));
    QVERIFY(away.value(QStringLiteral("failed")).toBool());
    const QJsonObject tricked =
        Request(page, QStringLiteral("seg/http%3A%2F%2Ffiles.sitesim.local%2Ff%2Flo-05.flv"));
    QVERIFY(tricked.value(QStringLiteral("failed")).toBool() ||
            tricked.value(QStringLiteral("status")).toInt() >= 400);
    for (const QJsonObject& request : fixture_.Site().Requests().mid(before))
        QVERIFY2(
            !request.value(QStringLiteral("path")).toString().contains(QStringLiteral("lo-05")),
            "the page chose an address the program fetched");

    // The site's page, shown in the other window, reaches none of it.
    app::PlayWindow other;
    other.Play(::PageOf(QStringLiteral("XNoSuchVideo7")), Quality::Standard);
    QTRY_COMPARE_WITH_TIMEOUT(other.CurrentState(), app::PlayWindow::State::Fallback, kWaitMs);
    QWebEnginePage* site = PageOf(&other);
    // A page of its own, in a profile without the player's scheme.
    QVERIFY(site != page);
    QVERIFY(qobject_cast<app::PlayerPage*>(site) == nullptr);
    QVERIFY(site->profile() != page->profile());
    QVERIFY(site->profile()->urlSchemeHandler(app::kPlayerScheme) == nullptr);
    // The page names the site's address as soon as it is asked to load it, while it still
    // holds the blank document it starts with: asked then, a request's answer would go with
    // that document. So the site's own document, loaded, is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(
        Js(site, QStringLiteral("location.host + ' ' + document.readyState")).toString(),
        QStringLiteral("player.youku.com complete"), kWaitMs);
    for (const QString& url :
         {session + QStringLiteral("seg/0"), session + QStringLiteral("playlist.json"),
          QStringLiteral("flvgrab://player/player.js")}) {
        const QJsonObject result = Request(site, url);
        QVERIFY2(!result.value(QStringLiteral("lost")).toBool(),
                 qPrintable(url + QStringLiteral(": the site's document changed meanwhile")));
        QVERIFY2(result.value(QStringLiteral("failed")).toBool(), qPrintable(url));
    }
}

void PlayWindowTest::closingMidPlayStopsItsTransfers() {
    // Segments that take seconds each to arrive, so one is on its way when the window closes.
    const QByteArray manifest = R"({
      "files": {
        "slow-lo-00.flv": {"path": "media/lo-00.flv", "seconds": 2, "faults": {"rate": 8000}},
        "slow-lo-01.flv": {"path": "media/lo-01.flv", "seconds": 2, "faults": {"rate": 8000}}
      },
      "videos": [{"id": "XSlowPlay01", "title": "慢速播放",
                  "segments": {"0": ["slow-lo-00.flv", "slow-lo-01.flv"],
                               "2": ["slow-lo-00.flv", "slow-lo-01.flv"]}}]
    })";
    Sitesim slow(WriteManifest(QStringLiteral("play-slow.json"), manifest));
    QVERIFY2(slow.Running(), qPrintable(slow.Problem()));
    auto segmentRequests = [&] {
        int count = 0;
        for (const QJsonObject& request : slow.Requests())
            count +=
                request.value(QStringLiteral("path")).toString().startsWith(QStringLiteral("/f/"));
        return count;
    };
    app::PlayWindow* play =
        PlayRow(QStringLiteral("慢速播放"), ::PageOf(QStringLiteral("XSlowPlay01")));
    QVERIFY(play != nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(segmentRequests() > 0, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(RunningStreamFetches() > 0, kWaitMs);
    play->close();
    QTRY_COMPARE_WITH_TIMEOUT(RunningStreamFetches(), 0, 5000);
    // Nothing asks for the rest afterwards.
    const int asked = segmentRequests();
    QTest::qWait(1500);
    QCOMPARE(segmentRequests(), asked);
}

void PlayWindowTest::playsAFileOnDisk_data() {
    QTest::addColumn<QString>("extension");
    QTest::newRow("flv") << QStringLiteral("flv");
    QTest::newRow("mp4") << QStringLiteral("mp4");
}

void PlayWindowTest::playsAFileOnDisk() {
    QFETCH(QString, extension);
    const QString source =
        QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media/lo-03.flv");
    const QString file =
        FromNative(fixture_.Home().Home()) + QStringLiteral("/joined.") + extension;
    QFile::remove(file);
    if (extension == QLatin1String("flv")) {
        QVERIFY(QFile::copy(source, file));
    } else {
        QProcess ffmpeg;
        ffmpeg.start(QStringLiteral("ffmpeg"),
                     {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                      QStringLiteral("error"), QStringLiteral("-nostdin"), QStringLiteral("-i"),
                      source, QStringLiteral("-c"), QStringLiteral("copy"),
                      QStringLiteral("-movflags"), QStringLiteral("+faststart"), file});
        QVERIFY(ffmpeg.waitForFinished(60000));
        QCOMPARE(ffmpeg.exitCode(), 0);
    }
    const int before = fixture_.Site().Requests().size();
    app::PlayWindow play;
    play.show();
    play.PlayFile(file.toStdString());
    QTRY_VERIFY_WITH_TIMEOUT(play.FirstFrameShown(), kWaitMs);
    QWebEnginePage* page = PageOf(&play);
    QTRY_VERIFY_WITH_TIMEOUT(Js(page, QStringLiteral("flvgrabPlayer.video.ended")).toBool(),
                             kWaitMs);
    QVERIFY(VideoNumber(page, "currentTime") > 1.9);
    QCOMPARE(play.PlaybackError(), QString());
    QCOMPARE(fixture_.Site().Requests().size(), before);
}

QTEST_MAIN(PlayWindowTest)
#include "play_window_test.moc"
