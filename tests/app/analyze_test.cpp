// Analyze against sitesim: every page kind, the paid message, the list's pop-up menu, the play
// window and the one-key window filled by the parsing service.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/MainWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/PlayWindow.h"
#include "app/WorkerThreads.h"
#include "net/PageFetcher.h"
#include "resolve/PageKind.h"
#include "ui/Layout.h"

#include <QAction>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

// Each wait on the program and the sitesim gets 20000 ms before the test fails, well above the
// 1500 ms delay the slowest request here asks for.
constexpr int kWaitMs = 20000;

// Reads and parses the default fixtures' manifest again on every call. When the file cannot be
// opened it gives an empty object, so every lookup below gives an empty value and the comparisons
// fail.
QJsonObject Manifest() {
    QFile file(DefaultManifest());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Scans the manifest's "videos" array and returns the first entry whose "id" matches. An unknown
// id gives an empty object, whose "title" reads as an empty string.
QJsonObject Video(const QString& id) {
    for (const QJsonValue& video : Manifest().value(QStringLiteral("videos")).toArray()) {
        if (video.toObject().value(QStringLiteral("id")).toString() == id) return video.toObject();
    }
    return {};
}

// The single-video page address for an id; the show test expects the program's episode addresses
// to equal this form exactly.
QString PageOf(const QString& id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(id);
}

// Returns the first action of the menu whose text equals the UTF-8 text exactly, or nullptr when
// none does.
QAction* Item(QMenu* menu, const char* text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == QString::fromUtf8(text)) return action;
    }
    return nullptr;
}

// Columns 0 and 1 of a list's top-level rows, kept as two lists in which index i is the same row
// in both.
struct Rows {
    QStringList titles;
    QStringList addresses;
};

// Walks the top-level items in list order, so index i of the result is row i of the list.
Rows ListRows(QTreeWidget* list) {
    Rows rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        rows.titles << list->topLevelItem(i)->text(0);
        rows.addresses << list->topLevelItem(i)->text(1);
    }
    return rows;
}

}  // namespace

// Each test drives one freshly shown main window through the fixture, while the home and the
// sitesim last for the whole suite.
class AnalyzeTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void channelPageListsItsVideos();
    void showPageListsItsEpisodesWithRebuiltAddresses();
    void singleVideoOpensTheOneKeyWindowFilledByTheService();
    void highQualityAsksForTheOtherSegments();
    void paidVideoGivesOnlyTheMessageThoughItHoldsTwoMarkers();
    void analyzeAgainClearsTheMainListButNotTheOneKeyWindow();
    void playOpensThePlayWindowOnTheSelectedRow();
    void resolveFromTheListFillsAOneKeyWindow();
    void resolveWithNoRowSelectedAsksForNothingAndListsNothing();
    void rowsForAClosedWindowAreDropped();
    void windowStaysResponsiveWhileThePageArrives();

  private:
    void Analyze(const QString& address);
    QTreeWidget* List() const {
        return window_->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    }
    app::OneKeyDownloadWindow* WaitForOneKeyWindow(int rows);

    // One home serves the whole suite, and the browser engine is routed to the sitesim; StartSuite
    // applies that routing before any web view exists. No joiner is required.
    WindowSuiteFixture fixture_{{.homeForEachTest = false, .routeBrowser = true}};
    // Owned by the fixture through Keep: set in init and destroyed by cleanup's EndTest, so it is
    // valid only inside a test.
    app::MainWindow* window_ = nullptr;
};

void AnalyzeTest::initTestCase() {
    fixture_.StartSuite();
}

// With one home per suite, StartTest changes nothing here. The window goes to Keep so that EndTest
// destroys it only after the other windows have closed and the workers have ended.
void AnalyzeTest::init() {
    fixture_.StartTest();
    window_ = fixture_.Keep(std::make_unique<app::MainWindow>());
    window_->show();
}

void AnalyzeTest::cleanup() {
    fixture_.EndTest();
}

void AnalyzeTest::cleanupTestCase() {
    fixture_.EndSuite();
}

// Fills 编辑框1 and clicks 按钮1. The click is handled inside mouseClick, so whatever the handler does
// before returning, such as reading the page, is over when Analyze returns; work handed to workers
// may still be running.
void AnalyzeTest::Analyze(const QString& address) {
    window_->findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(address);
    QTest::mouseClick(window_->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
}

// Polls until the newest one-key window holds at least `rows` rows, looking the window up again on
// each poll so that one opening during the wait is found; returns nullptr on time-out. Callers
// that need the exact count compare it after joining the workers.
app::OneKeyDownloadWindow* AnalyzeTest::WaitForOneKeyWindow(int rows) {
    app::OneKeyDownloadWindow* found = nullptr;
    const bool filled = QTest::qWaitFor(
        [&] {
            found = LastTopLevel<app::OneKeyDownloadWindow>(QStringLiteral("OneKeyDownloadWindow"));
            return found != nullptr && found->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))
                                               ->topLevelItemCount() >= rows;
        },
        kWaitMs);
    return filled ? found : nullptr;
}

// Expects exactly the manifest's first channel's videos, in the manifest's order, each with its
// manifest title and with an address containing "id_" followed by its id.
void AnalyzeTest::channelPageListsItsVideos() {
    const QJsonObject channel =
        Manifest().value(QStringLiteral("channels")).toArray().at(0).toObject();
    const QJsonArray ids = channel.value(QStringLiteral("videos")).toArray();
    Analyze(QStringLiteral("http://i.youku.com/") +
            channel.value(QStringLiteral("path")).toString());
    QTRY_COMPARE_WITH_TIMEOUT(List()->topLevelItemCount(), ids.size(), kWaitMs);
    // The count can already match while a worker is still running. Joining the workers and
    // delivering their queued events first lets any surplus row arrive, so the exact size
    // comparison below can catch it.
    app::JoinWorkers();
    QCoreApplication::processEvents();
    const Rows rows = ListRows(List());
    QCOMPARE(rows.titles.size(), ids.size());  // the decoy links are not listed
    for (int i = 0; i < ids.size(); ++i) {
        const QString id = ids.at(i).toString();
        QCOMPARE(rows.titles.at(i), Video(id).value(QStringLiteral("title")).toString());
        QVERIFY2(rows.addresses.at(i).contains(QStringLiteral("id_") + id),
                 qPrintable(rows.addresses.at(i)));
    }
    // A channel page fills only the main list: no one-key window opens and no message is shown.
    QVERIFY(TopLevels(QStringLiteral("OneKeyDownloadWindow")).isEmpty());
    QVERIFY(MessageBoxes().isEmpty());
}

// Each episode address is compared whole with PageOf of its id, not just searched for the id as in
// the channel test.
void AnalyzeTest::showPageListsItsEpisodesWithRebuiltAddresses() {
    const QJsonObject show = Manifest().value(QStringLiteral("shows")).toArray().at(0).toObject();
    const QJsonArray ids = show.value(QStringLiteral("videos")).toArray();
    Analyze(QStringLiteral("http://www.youku.com/show_page/id_%1.html")
                .arg(show.value(QStringLiteral("id")).toString()));
    QTRY_COMPARE_WITH_TIMEOUT(List()->topLevelItemCount(), ids.size(), kWaitMs);
    app::JoinWorkers();
    QCoreApplication::processEvents();
    const Rows rows = ListRows(List());
    QCOMPARE(rows.addresses.size(), ids.size());
    for (int i = 0; i < ids.size(); ++i) {
        const QString id = ids.at(i).toString();
        QCOMPARE(rows.addresses.at(i), PageOf(id));
        QCOMPARE(rows.titles.at(i), Video(id).value(QStringLiteral("title")).toString());
    }
}

void AnalyzeTest::singleVideoOpensTheOneKeyWindowFilledByTheService() {
    const QString id = QStringLiteral("XNzM0MTI2NDM2");
    Analyze(PageOf(id));
    app::OneKeyDownloadWindow* window = WaitForOneKeyWindow(3);
    QVERIFY(window != nullptr);
    app::JoinWorkers();
    QCoreApplication::processEvents();
    QCOMPARE(window->windowTitle(), Video(id).value(QStringLiteral("title")).toString());
    auto* rows = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(rows->topLevelItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
        QVERIFY(rows->topLevelItem(i)->text(0).startsWith(QStringLiteral("http://")));
        QCOMPARE(rows->topLevelItem(i)->text(1), QStringLiteral("0"));
        QVERIFY(!rows->topLevelItem(i)->text(2).isEmpty());
    }
    QCOMPARE(List()->topLevelItemCount(), 0);
}

// Index 1 of 组合框1 should ask for the manifest's segment list "2". The check that lists "2" and "0"
// differ in size lets the row count show which list was served.
void AnalyzeTest::highQualityAsksForTheOtherSegments() {
    // An episode with two standard segments and one high-quality segment.
    const QString id = QStringLiteral("XNzYxMDI5Mzg0");
    const QJsonObject segments = Video(id).value(QStringLiteral("segments")).toObject();
    // Set before the click, which starts the analysis.
    window_->findChild<QComboBox*>(QStringLiteral("组合框1"))->setCurrentIndex(1);
    Analyze(PageOf(id));
    const int expected = segments.value(QStringLiteral("2")).toArray().size();
    QVERIFY(expected != segments.value(QStringLiteral("0")).toArray().size());
    app::OneKeyDownloadWindow* window = WaitForOneKeyWindow(expected);
    QVERIFY(window != nullptr);
    app::JoinWorkers();
    QCoreApplication::processEvents();
    QCOMPARE(window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItemCount(),
             expected);
}

// The paid message must win over the single-video marker that the same page carries.
void AnalyzeTest::paidVideoGivesOnlyTheMessageThoughItHoldsTwoMarkers() {
    const QString address = PageOf(QStringLiteral("XNzQ5ODc2NTQw"));
    // The paid page carries the single-video marker as well.
    const Text page = Utf8ToAnsi(PageFetcher(address.toStdString()));
    // Both markers are searched for in the page as PageFetcher returns it, converted by
    // Utf8ToAnsi, without the program involved; each must be found at a position above 0.
    QVERIFY(TextFind(page, PaidVideoMarker()) > 0);
    QVERIFY(TextFind(page, SingleVideoMarker()) > 0);

    Analyze(address);
    QMessageBox* box =
        WaitForMessage(QStringLiteral("该视频为付费视频，无法解析或下载。"), kWaitMs);
    QVERIFY(box != nullptr);
    QCOMPARE(box->windowTitle(), QStringLiteral("信息："));
    QCOMPARE(box->icon(), QMessageBox::Information);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    // Gives a one-key window or rows 300 ms to appear, in case the single-video path also ran,
    // before their absence is checked.
    QTest::qWait(300);
    QVERIFY(TopLevels(QStringLiteral("OneKeyDownloadWindow")).isEmpty());
    QCOMPARE(List()->topLevelItemCount(), 0);
}

// Analyzing again, even with an empty address, empties the main list at once (checked with no wait
// after the click), yet leaves the earlier analysis's one-key window with its one row.
void AnalyzeTest::analyzeAgainClearsTheMainListButNotTheOneKeyWindow() {
    Analyze(PageOf(QStringLiteral("XNzQxMjM0NTY4")));
    app::OneKeyDownloadWindow* window = WaitForOneKeyWindow(1);
    QVERIFY(window != nullptr);
    // The row is added by hand, so the clearing can be seen even though a single-video analysis
    // lists nothing in the main list.
    new QTreeWidgetItem(List(), {QStringLiteral("x"), QStringLiteral("y")});
    Analyze(QString());
    QCOMPARE(List()->topLevelItemCount(), 0);
    QCOMPARE(window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItemCount(),
             1);
}

// Playing a listed row opens a PlayWindow before trigger returns, with a fixed size, a blank
// caption, a view filling it and a player address built from the row's id. The window then reaches
// Playing within kWaitMs.
void AnalyzeTest::playOpensThePlayWindowOnTheSelectedRow() {
    const QJsonObject channel =
        Manifest().value(QStringLiteral("channels")).toArray().at(0).toObject();
    const QString id = channel.value(QStringLiteral("videos")).toArray().at(1).toString();
    Analyze(QStringLiteral("http://i.youku.com/") +
            channel.value(QStringLiteral("path")).toString());
    QTRY_VERIFY_WITH_TIMEOUT(List()->topLevelItemCount() >= 2, kWaitMs);
    List()->setCurrentItem(List()->topLevelItem(1));
    Item(window_->findChild<QMenu*>(QStringLiteral("菜单1")), "播放")->trigger();

    auto* play = LastTopLevel<app::PlayWindow>(QStringLiteral("PlayWindow"));
    QVERIFY(play != nullptr);
    QCOMPARE(play->size(), QSize(731, 474));
    QCOMPARE(play->windowTitle(), ui::text::kBlankCaption);  // no caption text
    auto* view = play->findChild<QWebEngineView*>(QStringLiteral("超文本浏览框1"));
    QVERIFY(view != nullptr);
    QCOMPARE(view->geometry(), play->rect());
    // Row 1 holds the id of the second of the channel's videos in the manifest.
    const QUrl expected(QStringLiteral("http://player.youku.com/player.php/sid/%1/v.swf").arg(id));
    QCOMPARE(play->PlayerAddress(), expected);

    // The row's video plays in the view (play_window_test follows its playback).
    QTRY_COMPARE_WITH_TIMEOUT(play->CurrentState(), app::PlayWindow::State::Playing, kWaitMs);
    // The view is looked up again, instead of reusing the earlier pointer, before its address is
    // read.
    view = play->findChild<QWebEngineView*>(QStringLiteral("超文本浏览框1"));
    QCOMPARE(view->url().scheme(), QStringLiteral("flvgrab"));

    // Playing another row reuses the open window.
    List()->setCurrentItem(List()->topLevelItem(0));
    Item(window_->findChild<QMenu*>(QStringLiteral("菜单1")), "播放")->trigger();
    // There is still one PlayWindow, now with row 0's id in its player address.
    QCOMPARE(TopLevels(QStringLiteral("PlayWindow")).size(), 1);
    QVERIFY(play->PlayerAddress().toString().contains(
        channel.value(QStringLiteral("videos")).toArray().at(0).toString()));
}

// Running 取真实下载地址 on row 2 opens a one-key window with as many rows as that video's standard list
// "0" in the manifest, and the window later takes the video's title.
void AnalyzeTest::resolveFromTheListFillsAOneKeyWindow() {
    const QJsonObject show = Manifest().value(QStringLiteral("shows")).toArray().at(0).toObject();
    const QString id = show.value(QStringLiteral("videos")).toArray().at(2).toString();
    Analyze(QStringLiteral("http://www.youku.com/show_page/id_%1.html")
                .arg(show.value(QStringLiteral("id")).toString()));
    QTRY_VERIFY_WITH_TIMEOUT(List()->topLevelItemCount() >= 3, kWaitMs);
    List()->setCurrentItem(List()->topLevelItem(2));
    Item(window_->findChild<QMenu*>(QStringLiteral("菜单1")), "取真实下载地址")->trigger();
    const int expected = Video(id)
                             .value(QStringLiteral("segments"))
                             .toObject()
                             .value(QStringLiteral("0"))
                             .toArray()
                             .size();
    app::OneKeyDownloadWindow* window = WaitForOneKeyWindow(expected);
    QVERIFY(window != nullptr);
    // Polled, because the wait above ends on the row count alone and the title may not have
    // arrived yet.
    QTRY_COMPARE_WITH_TIMEOUT(window->windowTitle(),
                              Video(id).value(QStringLiteral("title")).toString(), kWaitMs);
}

// With no row selected, the action still opens a one-key window at once. After the workers end,
// that window has the title "找不到左边的文本" and no rows, and no message box appears.
void AnalyzeTest::resolveWithNoRowSelectedAsksForNothingAndListsNothing() {
    Item(window_->findChild<QMenu*>(QStringLiteral("菜单1")), "取真实下载地址")->trigger();
    auto* window = LastTopLevel<app::OneKeyDownloadWindow>(QStringLiteral("OneKeyDownloadWindow"));
    QVERIFY(window != nullptr);
    app::JoinWorkers();
    QCoreApplication::processEvents();
    QCOMPARE(window->windowTitle(), QStringLiteral("找不到左边的文本"));
    QCOMPARE(window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItemCount(),
             0);
    QVERIFY(MessageBoxes().isEmpty());
}

// Closing a one-key window before the service answers must not bring the window or its rows back,
// and a later analysis must still fill a new window.
void AnalyzeTest::rowsForAClosedWindowAreDropped() {
    Analyze(PageOf(QStringLiteral("XNzM3MzY0MjM2")));
    auto* window = LastTopLevel<app::OneKeyDownloadWindow>(QStringLiteral("OneKeyDownloadWindow"));
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    window->close();  // before the service has answered
    // The QPointer becomes null only when the window object is destroyed, so this waits for its
    // deletion, not just its hiding.
    QTRY_VERIFY(!alive);
    app::JoinWorkers();
    QCoreApplication::processEvents();
    QVERIFY(TopLevels(QStringLiteral("OneKeyDownloadWindow")).isEmpty());
    // A new window is filled as usual.
    Analyze(PageOf(QStringLiteral("XNzQxMjM0NTY4")));
    QVERIFY(WaitForOneKeyWindow(1) != nullptr);
}

void AnalyzeTest::windowStaysResponsiveWhileThePageArrives() {
    // A slow answer: the page is read on the user-interface thread, which still runs its timers.
    bool timerRan = false;
    QTimer::singleShot(50, this, [&] { timerRan = true; });
    QElapsedTimer clock;
    clock.start();
    // The latency_ms=1500 query makes the sitesim delay its answer. The address names a media file
    // rather than a page, so nothing is listed afterwards.
    Analyze(QStringLiteral("http://files.sitesim.local/f/lo-00.flv?latency_ms=1500"));
    // The threshold of 1400 instead of 1500 leaves 100 ms of slack for the clock, and the elapsed
    // time is printed on failure.
    QVERIFY2(clock.elapsed() >= 1400, QByteArray::number(clock.elapsed()));
    QVERIFY(timerRan);  // checked before any event is processed here
    app::JoinWorkers();
    QCoreApplication::processEvents();
    QCOMPARE(List()->topLevelItemCount(), 0);
}

// Creates the application object and runs AnalyzeTest's slots.
QTEST_MAIN(AnalyzeTest)
#include "analyze_test.moc"
