// The one-key run against sitesim: segments downloaded one after another into a folder on a
// temporary desktop, joined by flvbind through data.bat, and cleaned up.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/DownloadFailureMessage.h"
#include "app/MainWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/PlayWindow.h"
#include "app/WorkerThreads.h"
#include "engine/FileTransfer.h"
#include "flv/FlvTestTools.h"
#include "join/JoinerProcess.h"
#include "support/WholeBlocks.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;
namespace fs = std::filesystem;

namespace {

// Time limit in milliseconds that Resolve hands to AnalyzeIntoOneKeyWindow for the page to be
// analyzed and the one-key window to show its rows.
constexpr int kResolveMs = 20000;

// Builds the page address the main window is given for the video `id`; the id is placed into the
// path as it stands, with no encoding.
QString PageOf(const QString& id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(id);
}

// A sitesim manifest of one video served as the HLS stream `stream` ("STREAM/FILE?KNOBS").
QString StreamManifest(const QString& name, const QByteArray& id, const QByteArray& title,
                       const QByteArray& stream) {
    // The manifest holds exactly one video entry and empty "files", "channels" and "shows", so the
    // video's data comes only from its "stream" field.
    return WriteManifest(name, R"({"files": {}, "videos": [{"id": ")" + id + R"(", "title": ")" +
                                   title + R"(", "stream": ")" + stream +
                                   R"("}], "channels": [], "shows": []})");
}

// The size column's way of writing bytes, as the parsing service writes its sizes.
QString DisplayBytes(std::int64_t bytes) {
    // Below one MiB the value is written in KiB with one decimal, otherwise in MiB with two. For
    // example, 512000 bytes gives "500.0K", and 3145728 gives "3.00M"; exactly 1048576 already
    // falls into the second branch as "1.00M".
    if (bytes < 1024 * 1024)
        return QString::number(static_cast<double>(bytes) / 1024.0, 'f', 1) + "K";
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 2) + "M";
}

// Bytes of the files in `folder` whose names end in `ending`.
std::int64_t BytesOf(const fs::path& folder, const QString& ending) {
    // Sums sizes from disk for the names FilesIn reports, so the total matches the size column
    // only once every matching file is fully written; fs::file_size throws if a listed file has
    // gone in the meantime.
    std::int64_t bytes = 0;
    for (const QString& name : FilesIn(folder)) {
        if (name.endsWith(ending))
            bytes += static_cast<std::int64_t>(fs::file_size(folder / name.toStdString()));
    }
    return bytes;
}

}  // namespace

// Qt test suite in which each private slot is one test. init builds a fresh main window per test,
// and each test then goes from analyzing a page into the one-key window, through running it, to
// checking the desktop folder, data.bat and the sitesim request log.
class OneKeyRunTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void threeSegmentsJoinIntoOneFileAndTheSegmentsGo();
    void oneSegmentStaysAsZeroFlvWithoutCommandFile();
    void twelveSegmentsJoinInNumericOrder();
    void withoutAutoJoinNothingIsJoinedOrDeleted();
    void failedSecondDownloadStopsTheRunAtItsRow();
    void failedJoinKeepsTheSegmentsAndSaysSo();
    void closedMidDownloadThenStartedAgainContinues();
    void joinedFilePlaysFromTheDoneMessage();
    void mp4SettingJoinsIntoAnMp4HoldingEveryPacket();
    void codecsMp4CannotTakeAreJoinedIntoFlvAndTheMessageSaysWhy();
    void aFormatSettingThatDoesNotReadJoinsFlvAndSaysSo();
    void aStreamIsOneRowJoinedIntoOneMp4AndItsPiecesGo_data();
    void aStreamIsOneRowJoinedIntoOneMp4AndItsPiecesGo();
    void aStreamRowsProgressCoversAllItsPieces();
    void aFailedPieceStopsTheStreamOnItsRowAndKeepsItsPieces();
    void aStreamThatCannotBeReadIsRefusedAndNothingIsMade();
    void aStreamClosedHalfwayContinuesFromItsKeptPlaylists();

  private:
    // `rows` is the row count the one-key window is expected to list once the page is analyzed; a
    // null result fails the calling test at its QVERIFY.
    app::OneKeyDownloadWindow* Resolve(const QString& address, int rows);
    // Presses "下载所有文件" and waits for the closing message; returns it (nullptr on time-out).
    QMessageBox* RunToTheEnd(app::OneKeyDownloadWindow* window, int timeoutMs);
    // The command file is looked up in the current directory at each call, so it follows whatever
    // directory the fixture made current for the test.
    fs::path DataBat() const { return fs::current_path() / kMergeCommandFileName; }

    // The home is also the current directory, where data.bat goes.
    WindowSuiteFixture fixture_{{.needsJoiner = true}};
    // fixture_.Keep takes the unique_ptr, so the fixture owns the window and this is only a
    // borrowed pointer, refreshed by init for every test.
    app::MainWindow* main_ = nullptr;
};

void OneKeyRunTest::initTestCase() {
    // Runs once before any test slot.
    fixture_.StartSuite();
}

void OneKeyRunTest::init() {
    // The per-test setup runs before the main window is built, so the window is created after the
    // fixture's per-test state is in place.
    fixture_.StartTest();
    main_ = fixture_.Keep(std::make_unique<app::MainWindow>());
    main_->show();
}

void OneKeyRunTest::cleanup() {
    // Runs after each test slot, including one that failed partway.
    fixture_.EndTest();
}

void OneKeyRunTest::cleanupTestCase() {
    // Runs once after the last test slot.
    fixture_.EndSuite();
}

app::OneKeyDownloadWindow* OneKeyRunTest::Resolve(const QString& address, int rows) {
    // Analysis goes through the main window kept by init, so Resolve is valid only inside a test
    // slot.
    return AnalyzeIntoOneKeyWindow(*main_, address, rows, kResolveMs);
}

QMessageBox* OneKeyRunTest::RunToTheEnd(app::OneKeyDownloadWindow* window, int timeoutMs) {
    // Clicking "按钮1" starts the run; the message is then awaited under the caller's time limit,
    // since runs with slow or many segments need up to 120 s.
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    return WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), timeoutMs);
}

void OneKeyRunTest::threeSegmentsJoinIntoOneFileAndTheSegmentsGo() {
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzM0MTI2NDM2")), 3);
    QVERIFY(window != nullptr);
    // The QPointer turns null when the window is destroyed; it is checked at the end to prove that
    // OK on the message closed the window.
    QPointer<QWidget> alive(window);
    // The title "城市夜景 延时摄影 第一部" without its spaces names the folder and the file.
    const fs::path folder = fixture_.Home().Desktop() / "城市夜景延时摄影第一部";
    const fs::path joined = folder / "城市夜景延时摄影第一部.flv";

    auto* button = window->findChild<QPushButton*>(QStringLiteral("按钮1"));
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QTest::mouseClick(button, Qt::LeftButton);
    // The button is disabled right after the click, so a second press cannot start a second run
    // over the same rows.
    QVERIFY(!button->isEnabled());
    // The video is prepared off the window's thread (a stream's playlist would be read then).
    QTRY_VERIFY_WITH_TIMEOUT(fs::is_directory(folder), 10000);
    // The first tick starts row 1: its state turns "1" and the progress line names it.
    QTRY_COMPARE_WITH_TIMEOUT(list->topLevelItem(0)->text(1), QStringLiteral("1"), 3000);
    // While row 1 runs, row 3 still reads "0", which shows the rows are started one at a time
    // rather than all at once.
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("0"));
    QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QLabel*>(QStringLiteral("透明标签1"))
                                 ->text()
                                 .startsWith(QStringLiteral("共3个文件,正在下载第")),
                             3000);

    // This waits directly instead of calling RunToTheEnd, because the button was already clicked
    // above.
    QMessageBox* done = WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->windowTitle(), QStringLiteral("信息："));
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    // Every row reads "1" at the end.
    for (int i = 0; i < 3; ++i) QCOMPARE(list->topLevelItem(i)->text(1), QStringLiteral("1"));
    // The progress line keeps the last row's wording after the run, rather than being reset or
    // showing a done text.
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(),
             QStringLiteral("共3个文件,正在下载第3个文件"));

    // One joined file that flvmeta accepts, beside the video's record; the segments are gone.
    QCOMPARE(FilesIn(folder),
             (QStringList{QStringLiteral("城市夜景延时摄影第一部.flv"),
                          QStringLiteral("城市夜景延时摄影第一部.flvgrab-video")}));
    // FlvmetaCheck returns an empty string when flvmeta accepts the file, otherwise its complaint,
    // which is then shown as the failure message.
    const QString verdict = FlvmetaCheck(joined);
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    // data.bat stays, naming the output and 0.flv, 1.flv, 2.flv in order (code page 936).
    const QByteArray command = ReadFile(DataBat());
    // The output path comes right after "flvbind", before any input.
    QVERIFY(command.startsWith("flvbind \""));
    // Each input is quoted and followed by a space. Converting through Utf8ToAnsi makes the bytes
    // searched for match the file's code page, because the folder name is not ASCII.
    const QByteArray expectedInputs =
        QByteArray("\"") + (folder / "0.flv").string().c_str() + "\" ";
    QVERIFY(command.contains(Utf8ToAnsi(expectedInputs.toStdString()).c_str()));
    // The command ends with the last segment, 2.flv, its closing quote and a space, so no input
    // follows it.
    QVERIFY(command.endsWith(QByteArray(Utf8ToAnsi((folder / "2.flv").string()).c_str()) + "\" "));

    // OK closes the message, then the window.
    QTest::mouseClick(done->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY(!alive);
}

void OneKeyRunTest::oneSegmentStaysAsZeroFlvWithoutCommandFile() {
    // A page whose one analyzed row gives a single segment.
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzQxMjM0NTY4")), 1);
    QVERIFY(window != nullptr);
    QMessageBox* done = RunToTheEnd(window, 30000);
    QVERIFY(done != nullptr);
    // Nothing was joined, so there is nothing to offer to play.
    for (QAbstractButton* button : done->buttons())
        QVERIFY(button->text() != QStringLiteral("播放"));
    const fs::path folder = fixture_.Home().Desktop() / "一分钟短片";
    QCOMPARE(FilesIn(folder),
             (QStringList{QStringLiteral("0.flv"), QStringLiteral("一分钟短片.flvgrab-video")}));
    // With one segment no join happens, so no command file is written.
    QVERIFY(!fs::exists(DataBat()));
    const QString verdict = FlvmetaCheck(folder / "0.flv");
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
}

void OneKeyRunTest::twelveSegmentsJoinInNumericOrder() {
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzM3MzY0MjM2")), 12);
    QVERIFY(window != nullptr);
    // The folder and file names are derived from the window title, which must be read before the
    // run.
    const QString title = window->windowTitle();
    QVERIFY(RunToTheEnd(window, 120000) != nullptr);
    QString name = title;
    name.remove(QLatin1Char(' ')).remove(QChar(0x3000));
    const fs::path folder = fixture_.Home().Desktop() / name.toStdString();
    QCOMPARE(FilesIn(folder),
             (QStringList{name + QStringLiteral(".flv"), name + QStringLiteral(".flvgrab-video")}));
    const QString verdict = FlvmetaCheck(folder / (name.toStdString() + ".flv"));
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));

    // The inputs run 0.flv ... 9.flv, 10.flv, 11.flv.
    const QByteArray command = ReadFile(DataBat());
    // Starting at -1 also catches a missing input: indexOf gives -1 and fails the strict "greater
    // than" check at k = 0.
    int last = -1;
    for (int k = 0; k < 12; ++k) {
        // The leading "/" keeps "/1.flv\" " from matching inside "/11.flv\" ". If the inputs were
        // in text order (0, 1, 10, 11, 2, …), the position found for 10.flv would fall below that
        // of 9.flv, and the check would fail at k = 10.
        const QByteArray input = QByteArray("/") + QByteArray::number(k) + ".flv\" ";
        const int at = static_cast<int>(command.indexOf(input));
        QVERIFY2(at > last, input.constData());
        last = at;
    }
    // The last input must be 11.flv, so no segment follows it.
    QVERIFY(command.endsWith("/11.flv\" "));
}

void OneKeyRunTest::withoutAutoJoinNothingIsJoinedOrDeleted() {
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzU2NDgyOTEw")), 2);
    QVERIFY(window != nullptr);
    // With "选择框1" unchecked, the folder still holds both segments under their own names and no
    // command file is written.
    window->findChild<QCheckBox*>(QStringLiteral("选择框1"))->setChecked(false);
    QVERIFY(RunToTheEnd(window, 30000) != nullptr);
    const fs::path folder = fixture_.Home().Desktop() / "美食探店第三期";
    QCOMPARE(FilesIn(folder), (QStringList{QStringLiteral("0.flv"), QStringLiteral("1.flv"),
                                           QStringLiteral("美食探店第三期.flvgrab-video")}));
    QVERIFY(!fs::exists(DataBat()));
}

// The "segments" keys "0" and "2" are passed to sitesim as they stand; the window expects three
// rows from this page.
void OneKeyRunTest::failedSecondDownloadStopsTheRunAtItsRow() {
    // A video whose second segment's server answers every request with an error.
    const QByteArray manifest = R"({
      "files": {
        "ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2},
        "bad-1.flv": {"path": "media/lo-01.flv", "seconds": 2, "faults": {"fail_every": 1}},
        "ok-2.flv": {"path": "media/lo-02.flv", "seconds": 2}
      },
      "videos": [{"id": "XFailRun01", "title": "fail run", "segments": {"0": ["ok-0.flv", "bad-1.flv", "ok-2.flv"], "2": ["ok-0.flv"]}}],
      "channels": [], "shows": []
    })";
    // The Sitesim object lives only for this test, and its manifest is the one this page is
    // resolved against.
    Sitesim failing(WriteManifest(QStringLiteral("desktop-fail-run.json"), manifest));
    QVERIFY2(failing.Running(), qPrintable(failing.Problem()));

    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XFailRun01")), 3);
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    // A failed segment shows a Critical box instead of the closing message.
    QMessageBox* failed = WaitForMessage(QStringLiteral("下载失败！"), 60000);
    QVERIFY(failed != nullptr);
    QCOMPARE(failed->icon(), QMessageBox::Critical);
    QCOMPARE(failed->windowTitle(), QStringLiteral("信息："));

    // The run stops at row 2: row 3 is never started, nothing is joined, the window stays.
    QTest::qWait(2500);
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("1"));
    // The failed row still reads "1".
    QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("1"));
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("0"));
    QVERIFY(alive);
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(),
             QStringLiteral("共3个文件,正在下载第2个文件"));
    // The sequence timer "时钟1" has stopped, which is what keeps later rows from starting.
    QVERIFY(!window->findChild<QTimer*>(QStringLiteral("时钟1"))->isActive());
    QVERIFY(!fs::exists(DataBat()));
    // With a 10 ms limit this only checks that no closing message is already showing.
    QVERIFY(WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 10) == nullptr);
    // The folder name is the title "fail run" without its space, and the segment fetched before
    // the failure stays on disk.
    QVERIFY(fs::exists(fixture_.Home().Desktop() / "failrun" / "0.flv"));
}

void OneKeyRunTest::failedJoinKeepsTheSegmentsAndSaysSo() {
    // Two "segments" that are not FLV files: the joiner refuses them.
    QFile notFlv(QFileInfo(DefaultManifest()).absolutePath() +
                 QStringLiteral("/desktop-not-flv.bin"));
    QVERIFY(notFlv.open(QIODevice::WriteOnly | QIODevice::Truncate));
    notFlv.write(QByteArray(4096, 'x'));
    notFlv.close();
    // Both segments point at the same non-FLV file, so each fetch succeeds and only the join can
    // fail.
    const QByteArray manifest = R"({
      "files": {"junk.flv": {"path": "desktop-not-flv.bin", "seconds": 1}},
      "videos": [{"id": "XJunkJoin01", "title": "junk join", "segments": {"0": ["junk.flv", "junk.flv"], "2": ["junk.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim junk(WriteManifest(QStringLiteral("desktop-junk-join.json"), manifest));
    QVERIFY2(junk.Running(), qPrintable(junk.Problem()));

    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XJunkJoin01")), 2);
    QVERIFY(window != nullptr);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QMessageBox* warning = nullptr;
    // Polls every open message box and keeps the last one with a Warning icon, because the
    // warning's full text is not known in advance.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QMessageBox* box : MessageBoxes()) {
                if (box->icon() == QMessageBox::Warning) warning = box;
            }
            return warning != nullptr;
        },
        60000));
    QVERIFY(warning->text().startsWith(QStringLiteral("视频合并失败")));
    const fs::path folder = fixture_.Home().Desktop() / "junkjoin";
    // Only the first two names are checked, since the record file follows them in the listing.
    QCOMPARE(FilesIn(folder).mid(0, 2),
             (QStringList{QStringLiteral("0.flv"), QStringLiteral("1.flv")}));
    // A failed join leaves no joined file behind.
    QVERIFY(!fs::exists(folder / "junkjoin.flv"));
    // Then the usual closing message.
    QTest::mouseClick(warning->button(QMessageBox::Ok), Qt::LeftButton);
    QVERIFY(WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 5000) != nullptr);
}

void OneKeyRunTest::closedMidDownloadThenStartedAgainContinues() {
    // The second segment trickles: some five seconds.
    const QByteArray manifest = R"({
      "files": {
        "ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2},
        "slow-1.flv": {"path": "media/hi-00.flv", "seconds": 3, "faults": {"rate": 200000}},
        "ok-2.flv": {"path": "media/lo-02.flv", "seconds": 2}
      },
      "videos": [{"id": "XCloseAgain01", "title": "关了 再开", "segments": {"0": ["ok-0.flv", "slow-1.flv", "ok-2.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim site(WriteManifest(QStringLiteral("desktop-close-again.json"), manifest));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    const fs::path folder = fixture_.Home().Desktop() / "关了再开";

    app::OneKeyDownloadWindow* first = Resolve(PageOf(QStringLiteral("XCloseAgain01")), 3);
    QVERIFY(first != nullptr);
    QTest::mouseClick(first->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    // Some of the second segment is whole: close the window in the middle of it.
    QTRY_VERIFY_WITH_TIMEOUT(!test::WholeBlockStarts(folder / "1.flv").empty(), 30000);
    // Row 3 still reads "0", which confirms the window is closed while the second segment is
    // running.
    QCOMPARE(
        first->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItem(2)->text(1),
        QStringLiteral("0"));
    first->close();
    // The running download stops and keeps its partial file; the whole one stays.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(PartFileFor(folder / "1.flv")), 10000);
    QVERIFY(fs::exists(folder / "0.flv"));
    QVERIFY(!fs::exists(folder / "1.flv"));
    // Gives any late completion time to show up before checking that no closing message appeared.
    QTest::qWait(1500);
    QVERIFY(WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 10) == nullptr);
    // Request counts and whole-block offsets are taken before the second run, so the checks below
    // can tell old requests from new ones.
    const int firstAsked = site.RangesFor(QStringLiteral("/f/ok-0.flv")).size();
    const int slowAsked = site.RangesFor(QStringLiteral("/f/slow-1.flv")).size();
    const std::vector<std::int64_t> whole = test::WholeBlockStarts(folder / "1.flv");

    // The same video again: it continues and ends as a run does.
    app::OneKeyDownloadWindow* second = Resolve(PageOf(QStringLiteral("XCloseAgain01")), 3);
    QVERIFY(second != nullptr);
    QMessageBox* done = RunToTheEnd(second, 60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->windowTitle(), QStringLiteral("信息："));
    auto* list = second->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    for (int i = 0; i < 3; ++i) QCOMPARE(list->topLevelItem(i)->text(1), QStringLiteral("1"));
    QCOMPARE(second->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(),
             QStringLiteral("共3个文件,正在下载第3个文件"));
    // The whole first segment was not fetched again, nor the whole blocks of the second.
    QCOMPARE(site.RangesFor(QStringLiteral("/f/ok-0.flv")).size(), firstAsked);
    // mid(slowAsked) keeps only the second run's requests for the slow segment. At least one is
    // needed, and none may ask for bytes of a block that was already whole.
    const QStringList slow = site.RangesFor(QStringLiteral("/f/slow-1.flv")).mid(slowAsked);
    QVERIFY(!slow.isEmpty());
    for (const QString& range : slow)
        QVERIFY2(!test::RangeAsksForAny(range.toStdString(), whole), qPrintable(range));
    // After the resumed run, the partial file and both segments are gone, leaving only the joined
    // file and the record.
    QCOMPARE(FilesIn(folder), (QStringList{QStringLiteral("关了再开.flv"),
                                           QStringLiteral("关了再开.flvgrab-video")}));
    const QString verdict = FlvmetaCheck(folder / "关了再开.flv");
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
}

void OneKeyRunTest::joinedFilePlaysFromTheDoneMessage() {
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzM0MTI2NDM2")), 3);
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    QMessageBox* done = RunToTheEnd(window, 60000);
    QVERIFY(done != nullptr);
    // Finds the button by its text, because the box's other buttons are standard ones.
    QAbstractButton* play = nullptr;
    for (QAbstractButton* button : done->buttons()) {
        if (button->text() == QStringLiteral("播放")) play = button;
    }
    QVERIFY(play != nullptr);
    QTest::mouseClick(play, Qt::LeftButton);
    // Pressing the play button closes the one-key window and opens a player.
    QTRY_VERIFY(!alive);
    auto* player = LastTopLevel<app::PlayWindow>(QStringLiteral("PlayWindow"));
    QVERIFY(player != nullptr);
    // The player is already Playing when found; the first frame may follow within 30 s.
    QCOMPARE(player->CurrentState(), app::PlayWindow::State::Playing);
    QTRY_VERIFY_WITH_TIMEOUT(player->FirstFrameShown(), 30000);
    // An empty error string means playback reported no problem.
    QCOMPARE(player->PlaybackError(), QString());
    player->close();
}

void OneKeyRunTest::mp4SettingJoinsIntoAnMp4HoldingEveryPacket() {
    // The settings file must be written before Resolve, so the run reads the mp4 format.
    QVERIFY(fixture_.Home().WriteSettings("[output]\nformat = mp4\n"));
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzM0MTI2NDM2")), 3);
    QVERIFY(window != nullptr);
    QMessageBox* done = RunToTheEnd(window, 60000);
    QVERIFY(done != nullptr);
    // An empty informative text means the MP4 join needed no note.
    QCOMPARE(done->informativeText(), QString());

    const fs::path folder = fixture_.Home().Desktop() / "城市夜景延时摄影第一部";
    const fs::path joined = folder / "城市夜景延时摄影第一部.mp4";
    QCOMPARE(FilesIn(folder), (QStringList{QStringLiteral("城市夜景延时摄影第一部.flvgrab-video"),
                                           QStringLiteral("城市夜景延时摄影第一部.mp4")}));
    const MediaProbe probe = ProbeMedia(joined);
    QVERIFY2(probe.format.contains(QStringLiteral("mp4")), qPrintable(probe.format));
    const fs::path media =
        (QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media")).toStdString();
    // The joined MP4 must carry exactly the packets of lo-00, lo-01 and lo-02 added together, so
    // no packet is lost or added in the join.
    const int expected = ProbeMedia(media / "lo-00.flv").packets +
                         ProbeMedia(media / "lo-01.flv").packets +
                         ProbeMedia(media / "lo-02.flv").packets;
    // Guards against probes that return 0, which would make the equality below trivially true.
    QVERIFY(expected > 0);
    QCOMPARE(probe.packets, expected);
    // Even with the MP4 output, the command file names the .mp4 as flvbind's output.
    QVERIFY(ReadFile(DataBat()).startsWith(
        QByteArray::fromStdString("flvbind \"" + Utf8ToAnsi(joined.string()) + "\" ")));
}

void OneKeyRunTest::codecsMp4CannotTakeAreJoinedIntoFlvAndTheMessageSaysWhy() {
    // A fixture FLV whose codecs the run cannot put into MP4; the test skips nothing and fails if
    // the file is missing.
    const fs::path old = test::Fixture("h263-1000");
    QVERIFY(fs::exists(old));
    const QByteArray manifest = QByteArray(R"({
      "files": {"old.flv": {"path": ")") +
                                QByteArray::fromStdString(old.string()) + R"(", "seconds": 1}},
      "videos": [{"id": "XOldCodec01", "title": "旧 格式", "segments": {"0": ["old.flv", "old.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim site(WriteManifest(QStringLiteral("desktop-old-codec.json"), manifest));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    QVERIFY(fixture_.Home().WriteSettings("[output]\nformat = mp4\n"));

    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XOldCodec01")), 2);
    QVERIFY(window != nullptr);
    QMessageBox* done = RunToTheEnd(window, 60000);
    QVERIFY(done != nullptr);
    // The fixed text, and a line below it that says why the file is FLV.
    QVERIFY2(done->informativeText().startsWith(QStringLiteral("未能合并为MP4，已合并为FLV：")),
             qPrintable(done->informativeText()));
    // Either codec name may be the reason given, so the check accepts either one.
    QVERIFY(done->informativeText().contains(QStringLiteral("Nellymoser")) ||
            done->informativeText().contains(QStringLiteral("H.263")));

    const fs::path folder = fixture_.Home().Desktop() / "旧格式";
    QCOMPARE(FilesIn(folder),
             (QStringList{QStringLiteral("旧格式.flv"), QStringLiteral("旧格式.flvgrab-video")}));
    QCOMPARE(ProbeMedia(folder / "旧格式.flv").format, QStringLiteral("flv"));
    // Both segments are the same file, so the FLV holds twice that file's packets.
    QCOMPARE(ProbeMedia(folder / "旧格式.flv").packets, 2 * ProbeMedia(old).packets);
    QVERIFY(ReadFile(DataBat()).startsWith(QByteArray::fromStdString(
        "flvbind \"" + Utf8ToAnsi((folder / "旧格式.flv").string()) + "\" ")));
}

void OneKeyRunTest::aFormatSettingThatDoesNotReadJoinsFlvAndSaysSo() {
    // "mkv" is a format value the run does not read, so it falls back to FLV and quotes the
    // setting in the message.
    QVERIFY(fixture_.Home().WriteSettings("[output]\nformat = mkv\n"));
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XNzM0MTI2NDM2")), 3);
    QVERIFY(window != nullptr);
    QMessageBox* done = RunToTheEnd(window, 60000);
    QVERIFY(done != nullptr);
    QVERIFY2(done->informativeText().contains(QStringLiteral("[output] format: \"mkv\"")),
             qPrintable(done->informativeText()));
    const fs::path folder = fixture_.Home().Desktop() / "城市夜景延时摄影第一部";
    QCOMPARE(FilesIn(folder),
             (QStringList{QStringLiteral("城市夜景延时摄影第一部.flv"),
                          QStringLiteral("城市夜景延时摄影第一部.flvgrab-video")}));
}

// Each row is one stream case: `name` gives the desktop folder and file, `playlist` is what the
// single row shows, and `media` is the playlist ffmpeg copies for comparison.
void OneKeyRunTest::aStreamIsOneRowJoinedIntoOneMp4AndItsPiecesGo_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");      // the title without spaces
    QTest::addColumn<QString>("playlist");  // the row's, under the fixtures' hls/
    QTest::addColumn<QString>("media");     // the media playlist standard quality leads to
    // Pieces alone; AES-128 pieces and their key; fragmented MP4 after its initialization
    // section: all the stream's files on its one row.
    QTest::newRow("master") << "XNzkxNTM2NDgw"
                            << "城市夜景流媒体版"
                            << "master/master.m3u8"
                            << "master/v1.m3u8";
    QTest::newRow("aes") << "XNzk0NzI1ODM2"
                         << "加密流AES-128"
                         << "aes/index.m3u8"
                         << "aes/index.m3u8";
    QTest::newRow("fmp4") << "XNzk3ODE0NjI5"
                          << "fmp4stream"
                          << "fmp4/index.m3u8"
                          << "fmp4/index.m3u8";
}

// Shared checks for every data row: one row in, one MP4 out, the pieces gone, and the packet
// counts equal to ffmpeg's own copy.
void OneKeyRunTest::aStreamIsOneRowJoinedIntoOneMp4AndItsPiecesGo() {
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, playlist);
    QFETCH(QString, media);
    // The service's answer is one row: the stream's playlist.
    app::OneKeyDownloadWindow* window = Resolve(PageOf(id), 1);
    QVERIFY(window != nullptr);
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(list->topLevelItemCount(), 1);
    // The row's first column is the playlist address, which must end in the fixtures' hls path of
    // this case.
    QVERIFY2(list->topLevelItem(0)->text(0).endsWith(QStringLiteral("/hls/") + playlist),
             qPrintable(list->topLevelItem(0)->text(0)));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("0"));

    QMessageBox* done = RunToTheEnd(window, 60000);
    QVERIFY(done != nullptr);
    // Still one row, handled; the progress line counts one file, and the bar is full.
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("1"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(),
             QStringLiteral("共1个文件,正在下载第1个文件"));
    // The bar reaching 100 shows it measured the whole stream row.
    QCOMPARE(window->findChild<QProgressBar*>(QStringLiteral("进度条1"))->value(), 100);
    // No format was asked for: a stream becomes an MP4 without a note.
    QVERIFY2(!done->informativeText().contains(QStringLiteral("未能合并为")),
             qPrintable(done->informativeText()));
    bool offersPlay = false;
    for (QAbstractButton* button : done->buttons())
        offersPlay = offersPlay || button->text() == QStringLiteral("播放");
    QVERIFY(offersPlay);

    // One MP4 beside the record: pieces, keys, playlists and index went after the join. The
    // program joins streams itself, so no command file was written.
    const fs::path folder = fixture_.Home().Desktop() / name.toStdString();
    const fs::path joined = folder / (name + QStringLiteral(".mp4")).toStdString();
    QCOMPARE(FilesIn(folder),
             (QStringList{name + QStringLiteral(".flvgrab-video"), name + QStringLiteral(".mp4")}));
    // Streams are joined by the program itself, so no command file exists.
    QVERIFY(!fs::exists(DataBat()));
    // Every packet, as ffmpeg's own copy of the media playlist has them.
    const MediaProbe probe = ProbeMedia(joined);
    QVERIFY2(probe.format.contains(QStringLiteral("mp4")), qPrintable(probe.format));
    QVERIFY(probe.packetsByType.value(QStringLiteral("video")) > 0);
    QVERIFY(probe.packetsByType.value(QStringLiteral("audio")) > 0);
    // ffmpeg's copy goes into the home folder, not the desktop folder, so it cannot disturb the
    // FilesIn check above.
    const fs::path copy = fixture_.Home().Home() / "ffmpeg-copy.mp4";
    QString problem;
    QVERIFY2(FfmpegCopy(HlsFixtures() / media.toStdString(), copy, problem), qPrintable(problem));
    // Comparing per-type packet counts with ffmpeg's copy shows the join kept every video and
    // audio packet.
    QCOMPARE(probe.packetsByType, ProbeMedia(copy).packetsByType);
}

void OneKeyRunTest::aStreamRowsProgressCoversAllItsPieces() {
    // Pieces of some 130 KB at 150 KB/s a connection: the row takes a few seconds.
    Sitesim site(StreamManifest(QStringLiteral("desktop-slow-stream.json"), "XSlowStream01", "慢流",
                                "master/master.m3u8?rate=150000"));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XSlowStream01")), 1);
    QVERIFY(window != nullptr);
    // With "选择框2" unchecked, the pieces stay in the folder after the join, as the .ts check below
    // expects.
    window->findChild<QCheckBox*>(QStringLiteral("选择框2"))->setChecked(false);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("进度条1"));
    auto* row = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))->topLevelItem(0);

    // The bar, watched all along: it covers the whole row, so it never falls back between
    // pieces as it does between the files of segments.
    QList<int> positions;
    QTimer watch;
    // Every 20 ms the bar value is recorded, but only when it changed, so `positions` is the
    // sequence of distinct values seen.
    connect(&watch, &QTimer::timeout, [&] {
        if (positions.isEmpty() || positions.last() != bar->value()) positions << bar->value();
    });
    watch.start(20);
    QMessageBox* done = RunToTheEnd(window, 90000);
    watch.stop();
    QVERIFY(done != nullptr);
    // Any drop between consecutive recorded values fails, with both values in the message.
    for (int i = 1; i < positions.size(); ++i)
        QVERIFY2(positions[i] >= positions[i - 1],
                 qPrintable(QString::number(positions[i - 1]) + " then " +
                            QString::number(positions[i])));
    QCOMPARE(bar->value(), 100);
    // At least one value strictly between 0 and 100 shows the bar moved within the single row
    // rather than jumping to full.
    QVERIFY2(
        std::any_of(positions.begin(), positions.end(), [](int p) { return p > 0 && p < 100; }),
        "the bar never showed a share of the stream");

    // The pieces stay, as asked; the size column holds all their bytes.
    const fs::path folder = fixture_.Home().Desktop() / "慢流";
    // filter matches ".ts" anywhere in a name, and exactly three pieces are expected.
    QCOMPARE(FilesIn(folder).filter(QStringLiteral(".ts")),
             (QStringList{QStringLiteral("0.ts"), QStringLiteral("1.ts"), QStringLiteral("2.ts")}));
    QVERIFY(fs::exists(folder / "慢流.mp4"));
    // The size column must equal the pieces' summed bytes written the DisplayBytes way.
    QCOMPARE(row->text(2), DisplayBytes(BytesOf(folder, QStringLiteral(".ts"))));
    QCOMPARE(row->text(1), QStringLiteral("1"));
}

void OneKeyRunTest::aFailedPieceStopsTheStreamOnItsRowAndKeepsItsPieces() {
    // A stream whose second piece is not there (404).
    const fs::path broken = HlsFixtures() / "onekeygap";
    // The broken stream is built inside the fixtures' hls folder so sitesim can serve it under
    // "onekeygap/".
    fs::create_directories(broken);
    for (const char* file : {"v1.m3u8", "v1-0.ts", "v1-2.ts"})
        fs::copy_file(HlsFixtures() / "master" / file, broken / file,
                      fs::copy_options::overwrite_existing);
    // Removes a second piece that may be left over from an earlier run, so it is surely missing
    // (404) this time.
    fs::remove(broken / "v1-1.ts");
    Sitesim site(StreamManifest(QStringLiteral("desktop-gap-stream.json"), "XGapStream01", "断流",
                                "onekeygap/v1.m3u8"));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));

    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XGapStream01")), 1);
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QMessageBox* failed = WaitForMessage(QStringLiteral("下载失败！"), 60000);
    QVERIFY(failed != nullptr);
    QCOMPARE(failed->icon(), QMessageBox::Critical);

    // The run stops at the stream's row, as at a failed segment's: nothing joined, the window
    // stays, the piece that came and the kept playlist stay for a later run.
    auto* sequence = window->findChild<QTimer*>(QStringLiteral("时钟1"));
    // The sequence timer stopping marks the run as halted at the stream's row.
    QTRY_VERIFY_WITH_TIMEOUT(!sequence->isActive(), 10000);
    QVERIFY(alive);
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(list->topLevelItemCount(), 1);
    // The failed row still reads "1".
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("1"));
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(),
             QStringLiteral("共1个文件,正在下载第1个文件"));
    QVERIFY(WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 10) == nullptr);
    const fs::path folder = fixture_.Home().Desktop() / "断流";
    QVERIFY(fs::exists(folder / "0.ts"));
    QVERIFY(fs::exists(folder / "断流.m3u8"));
    // The third piece was never fetched, so the run stopped at the missing second piece.
    QVERIFY(!fs::exists(folder / "2.ts"));
    QVERIFY(!fs::exists(folder / "断流.mp4"));
    // The kept first piece is byte for byte the served piece.
    QCOMPARE(ReadFile(folder / "0.ts"), ReadFile(broken / "v1-0.ts"));
}

void OneKeyRunTest::aStreamThatCannotBeReadIsRefusedAndNothingIsMade() {
    // A live playlist: no end, so no file to make of it.
    Sitesim site(StreamManifest(QStringLiteral("desktop-live-stream.json"), "XLiveStream01", "直播",
                                "live/index.m3u8"));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    app::OneKeyDownloadWindow* window = Resolve(PageOf(QStringLiteral("XLiveStream01")), 1);
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QMessageBox* refused = nullptr;
    // Polls the open boxes for the refusal text, whose tail is not known in advance.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QMessageBox* box : MessageBoxes()) {
                if (box->text().startsWith(QStringLiteral("视频无法下载："))) refused = box;
            }
            return refused != nullptr;
        },
        30000));
    QCOMPARE(refused->icon(), QMessageBox::Warning);
    // The refusal names the reason; "live" is matched case-insensitively.
    QVERIFY2(refused->text().contains(QStringLiteral("live"), Qt::CaseInsensitive),
             qPrintable(refused->text()));
    QVERIFY(alive);
    QVERIFY(!window->findChild<QTimer*>(QStringLiteral("时钟1"))->isActive());
    // No desktop folder is made for a refused stream.
    QVERIFY(!fs::exists(fixture_.Home().Desktop() / "直播"));
    // The refusal replaces, rather than precedes, the download-failed message.
    QVERIFY(WaitForMessage(QStringLiteral("下载失败！"), 10) == nullptr);
}

void OneKeyRunTest::aStreamClosedHalfwayContinuesFromItsKeptPlaylists() {
    // Pieces of some 130 KB at 60 KB/s a connection: a second or two each.
    Sitesim site(StreamManifest(QStringLiteral("desktop-again-stream.json"), "XAgainStream01",
                                "再流", "master/master.m3u8?rate=60000"));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    const fs::path folder = fixture_.Home().Desktop() / "再流";

    app::OneKeyDownloadWindow* first = Resolve(PageOf(QStringLiteral("XAgainStream01")), 1);
    QVERIFY(first != nullptr);
    QTest::mouseClick(first->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    // The first piece is whole: close the window while the second comes in.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(folder / "0.ts"), 30000);
    first->close();
    // Gives a late piece or join time to appear before the absence checks.
    QTest::qWait(1500);
    QVERIFY(!fs::exists(folder / "2.ts"));
    QVERIFY(!fs::exists(folder / "再流.mp4"));
    QVERIFY(WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 10) == nullptr);
    // The first piece is read before the second run, because the join removes it afterwards.
    const QByteArray piece = ReadFile(folder / "0.ts");
    // Counts of playlist and first-piece requests before the second run; both must stay unchanged
    // after it.
    const int playlistsAsked = site.RangesFor(QStringLiteral("/hls/master/master.m3u8")).size() +
                               site.RangesFor(QStringLiteral("/hls/master/v1.m3u8")).size();
    const int firstPieceAsked = site.RangesFor(QStringLiteral("/hls/master/v1-0.ts")).size();
    QVERIFY(playlistsAsked > 0 && firstPieceAsked > 0);

    // The same page again: its kept playlists are read, not the server's, and the whole piece
    // is not fetched again; the stream ends as a run does.
    app::OneKeyDownloadWindow* second = Resolve(PageOf(QStringLiteral("XAgainStream01")), 1);
    QVERIFY(second != nullptr);
    QVERIFY(RunToTheEnd(second, 90000) != nullptr);
    // The same totals show the second run read the kept playlists instead of asking the server
    // again.
    QCOMPARE(site.RangesFor(QStringLiteral("/hls/master/master.m3u8")).size() +
                 site.RangesFor(QStringLiteral("/hls/master/v1.m3u8")).size(),
             playlistsAsked);
    // The first piece, already whole, was not fetched again.
    QCOMPARE(site.RangesFor(QStringLiteral("/hls/master/v1-0.ts")).size(), firstPieceAsked);
    QCOMPARE(FilesIn(folder),
             (QStringList{QStringLiteral("再流.flvgrab-video"), QStringLiteral("再流.mp4")}));
    // An empty first piece would make the resume checks above trivially true.
    QVERIFY(!piece.isEmpty());
    const fs::path copy = fixture_.Home().Home() / "ffmpeg-copy.mp4";
    QString problem;
    QVERIFY2(FfmpegCopy(HlsFixtures() / "master" / "v1.m3u8", copy, problem), qPrintable(problem));
    // The resumed MP4 must match ffmpeg's copy of the media playlist packet for packet by type.
    QCOMPARE(ProbeMedia(folder / "再流.mp4").packetsByType, ProbeMedia(copy).packetsByType);
}

// Creates the application object and runs every private slot in declaration order, with init and
// cleanup around each one.
QTEST_MAIN(OneKeyRunTest)

#include "onekey_run_test.moc"
