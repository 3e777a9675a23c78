// The batch window against sitesim: every address line resolved, every segment downloaded in
// turn into "down" of a temporary program folder, each video joined by its own command file
// "L.bat", and the segments of a successful join deleted.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/BatchWindow.h"
#include "app/DownloadFailureMessage.h"
#include "app/MainWindow.h"
#include "app/ToolWindows.h"
#include "engine/FileTransfer.h"
#include "engine/ProgramProgress.h"
#include "join/JoinerProcess.h"
#include "support/WholeBlocks.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;
namespace fs = std::filesystem;

namespace {

// The single-video page address for an ASCII id.
QString PageOf(const char* id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(QLatin1String(id));
}

// The names ending in ".bat" among a folder's files, in the sorted order FilesIn gives; these are
// the command files the batch writes into the program folder.
QStringList BatFilesIn(const fs::path& folder) {
    QStringList names = FilesIn(folder).filter(QRegularExpression(QStringLiteral("\\.bat$")));
    return names;
}

// Returns the child of the window with this UTF-8 object name and type T, or nullptr when there is
// none.
template <typename T>
T* Control(QWidget* window, const char* name) {
    return window->findChild<T*>(QString::fromUtf8(name));
}

// The files of a folder but the videos' records, which stay beside their files.
QStringList VideosIn(const fs::path& folder) {
    // The negative lookahead keeps each name that does not end in ".flvgrab-video": "a.flv" stays
    // and "a.flvgrab-video" is dropped.
    return FilesIn(folder).filter(QRegularExpression(QStringLiteral("^(?!.*\\.flvgrab-video$)")));
}

// The batch window's row list: column 0 holds the hidden address, column 1 the state ("0" not yet
// started, "1" started or done), column 2 the size and column 3 the path.
QTreeWidget* ListOf(QWidget* window) {
    return Control<QTreeWidget>(window, "超级列表框1");
}

// Polls the visible message boxes for one whose text starts with "批量下载完成", keeping the last such
// box in the list, or nullptr at time-out. The wait's own result is dropped because `found` tells
// the same thing. A 10 ms time-out checks that no such box is showing now.
QMessageBox* WaitForClosingMessage(int timeoutMs) {
    QMessageBox* found = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            for (QMessageBox* box : MessageBoxes()) {
                if (box->text().startsWith(QStringLiteral("批量下载完成"))) found = box;
            }
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

}  // namespace

// Each test gets its own home, which serves as both the program folder and the current directory.
// Windows are created with new and left to EndTest, which closes every visible one.
class BatchWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void layoutAsDesigned();
    void menuOpensTheBatchWindow();
    void defaultTwoAddressesJoinIntoTwoFiles();
    void blankLineKeepsTheLaterCommandFileNumbers();
    void singleSegmentIsKeptAsTitleAndZero();
    void labelWhileTheThirdOfTwelveDownloads();
    void failingSegmentStopsTheBatchAtItsRow();
    void equalTitlesGetTheirOwnFiles();
    void failedJoinKeepsItsSegments();
    void highQualityAsksForDigitTwo();
    void closedMidDownloadThenStartedAgainContinues();
    void eachLineIsReadAsTheBoxShowsItThen();
    void mp4SettingJoinsEachVideoIntoMp4();
    void aStreamLineIsOneRowJoinedIntoMp4BesideAnFlvLine();
    void aStreamThatCannotBeReadIsNamedInTheClosingMessage();

  private:
    app::BatchWindow* Open(const QString& addresses);
    // Presses "一键批量下载"; resolution runs inside the click.
    void Start(app::BatchWindow* window) {
        QTest::mouseClick(Control<QPushButton>(window, "按钮1"), Qt::LeftButton);
    }
    // The program folder that each batch window is given.
    fs::path Program() const { return fixture_.Home().Home(); }
    // Where a batch puts its segments and joined files; the folder does not exist until a batch
    // starts.
    fs::path Down() const { return fixture_.Home().Home() / "down"; }

    // The home is the program folder and the current directory.
    WindowSuiteFixture fixture_{{.needsJoiner = true}};
};

void BatchWindowTest::initTestCase() {
    fixture_.StartSuite();
}

void BatchWindowTest::init() {
    fixture_.StartTest();
}

void BatchWindowTest::cleanup() {
    fixture_.EndTest();
}

void BatchWindowTest::cleanupTestCase() {
    fixture_.EndSuite();
}

// The window is not handed to Keep. The given addresses replace the example addresses the box
// starts with.
app::BatchWindow* BatchWindowTest::Open(const QString& addresses) {
    auto* window = new app::BatchWindow(Program());
    window->show();
    Control<QPlainTextEdit>(window, "编辑框1")->setPlainText(addresses);
    return window;
}

// Checks the window's fixed geometry, texts, example addresses, quality choices, list columns,
// idle timers and empty progress bar, without starting anything.
void BatchWindowTest::layoutAsDesigned() {
    app::BatchWindow window(Program());
    // The window lives on the stack here, so its deletion on close has to be turned off.
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    QCOMPARE(window.windowTitle(), QStringLiteral("批量视频一键下载+合并"));
    QCOMPARE(window.geometry(), QRect(50, 50, 821, 293));
    struct Place {
        const char* name;
        QRect rect;
        QString text;
    };
    // Each entry gives an object name, the geometry every widget must have and, when the text is
    // not empty, the text a label or button must show.
    const Place places[] = {
        {"标签1", {16, 8, 176, 18}, QStringLiteral("请输入优酷视频地址,一行一个")},
        {"编辑框1", {13, 32, 339, 128}, {}},
        {"超级列表框1", {359, 30, 449, 130}, {}},
        {"组合框1", {45, 176, 64, 20}, {}},
        {"进度条1", {118, 177, 408, 18}, {}},
        {"透明标签1", {132, 177, 385, 18}, QStringLiteral("0")},
        {"按钮1", {530, 171, 96, 28}, QStringLiteral("一键批量下载")},
        {"标签2", {112, 208, 680, 54}, {}},
    };
    for (const Place& place : places) {
        auto* widget = Control<QWidget>(&window, place.name);
        QVERIFY2(widget != nullptr, place.name);
        QCOMPARE(widget->geometry(), place.rect);
        if (place.text.isEmpty()) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), place.text);
        if (auto* button = qobject_cast<QPushButton*>(widget)) QCOMPARE(button->text(), place.text);
    }
    // Two example addresses, no line end after the second.
    QCOMPARE(Control<QPlainTextEdit>(&window, "编辑框1")->toPlainText(),
             QStringLiteral("http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
                            "http://v.youku.com/v_show/id_XNzM3MzY0MjM2.html"));
    QCOMPARE(
        Control<QLabel>(&window, "标签2")->text(),
        QStringLiteral(
            "说明：\n"
            "1.本批量下载可能有时会出错,若出现某些错误。请关闭本窗口,在程序的主窗口逐个视频解析。\n"
            "2.点击下载后程序会自动下载+合并视频+删除原文件。下载目录为程序目录的down文件夹,"
            "建议每次下载文件时把旧的文件删除"));
    auto* quality = Control<QComboBox>(&window, "组合框1");
    // Two qualities are offered, and the first is chosen.
    QCOMPARE(quality->count(), 2);
    QCOMPARE(quality->itemText(0), QStringLiteral("标清"));
    QCOMPARE(quality->itemText(1), QStringLiteral("超清"));
    QCOMPARE(quality->currentIndex(), 0);
    auto* list = ListOf(&window);
    const QStringList headers = {QStringLiteral("单击右键复制地址"), QStringLiteral("下载状态"),
                                 QStringLiteral("文件大小"), QStringLiteral("下载路径")};
    QCOMPARE(list->columnCount(), 4);
    for (int c = 0; c < 4; ++c) QCOMPARE(list->headerItem()->text(c), headers[c]);
    // Column 0 holds each row's address but is hidden; the other three widths are fixed.
    QVERIFY(list->isColumnHidden(0));
    QCOMPARE(list->columnWidth(1), 60);
    QCOMPARE(list->columnWidth(2), 60);
    QCOMPARE(list->columnWidth(3), 300);
    // Both timers exist but are idle until a batch runs.
    for (const char* timer : {"时钟1", "进度时钟"}) {
        QVERIFY(Control<QTimer>(&window, timer) != nullptr);
        QVERIFY(!Control<QTimer>(&window, timer)->isActive());
    }
    auto* bar = Control<QProgressBar>(&window, "进度条1");
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
}

// After RegisterBatchWindow, the 工具 menu's 一键批量下载 action opens a batch window; the opened windows
// are left for EndTest to close.
void BatchWindowTest::menuOpensTheBatchWindow() {
    app::RegisterBatchWindow();
    app::MainWindow main;
    main.show();
    QAction* item = nullptr;
    // The last action with that text is the one taken; if none matches, the check below fails.
    for (QAction* action : main.findChild<QMenu*>(QStringLiteral("工具"))->actions()) {
        if (action->text() == QStringLiteral("一键批量下载")) item = action;
    }
    QVERIFY(item != nullptr);
    item->trigger();
    QTRY_COMPARE(TopLevels(QStringLiteral("BatchWindow")).size(), 1);
    item->trigger();  // not modal: a second one opens beside the first
    QTRY_COMPARE(TopLevels(QStringLiteral("BatchWindow")).size(), 2);
}

// Runs the window's own two example addresses to the end: resolution, three then twelve downloads
// one after another, two joins, removal of the segments and command files, and the window deleted
// after OK.
void BatchWindowTest::defaultTwoAddressesJoinIntoTwoFiles() {
    auto* window = new app::BatchWindow(Program());
    window->show();
    QPointer<QWidget> alive(window);
    // The down folder must be absent beforehand, so the check after the click shows the start
    // created it.
    QVERIFY(!fs::exists(Down()));
    Start(window);

    // Resolution is over when the click returns: 3 rows, then 12, with their paths.
    auto* button = Control<QPushButton>(window, "按钮1");
    QVERIFY(!button->isEnabled());
    QVERIFY(fs::is_directory(Down()));
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItemCount(), 15);
    const QString first = QStringLiteral("城市夜景延时摄影第一部");
    const QString second = QStringLiteral("纪录片《长江》全集高清版");
    for (int r = 0; r < 15; ++r) {
        // Row paths count from 0 within each video: rows 0 to 2 give first0 to first2, row 3 gives
        // second0 and row 14 gives second11.
        const QString name = r < 3 ? first + QString::number(r) : second + QString::number(r - 3);
        QCOMPARE(list->topLevelItem(r)->text(3), FromNative(Down()) + "/" + name + ".flv");
        QCOMPARE(list->topLevelItem(r)->text(1), QStringLiteral("0"));
        QVERIFY(list->topLevelItem(r)->text(0).startsWith(QStringLiteral("http://")));
        QVERIFY(!list->topLevelItem(r)->text(2).isEmpty());
    }
    QCOMPARE(BatFilesIn(Program()),
             (QStringList{QStringLiteral("1.bat"), QStringLiteral("2.bat")}));
    // 1.bat belongs to the first line. It names files in the encoding Utf8ToAnsi gives, so the
    // expected names are converted the same way before the bytes are searched.
    const QByteArray command = ReadFile(Program() / "1.bat");
    QVERIFY(command.startsWith("flvbind \""));
    QVERIFY(command.contains(QByteArray(Utf8ToAnsi(first.toStdString() + ".flv\"").c_str())));
    // The last segment, first2.flv, ends the command, followed by one space.
    QVERIFY(command.endsWith(QByteArray(Utf8ToAnsi(first.toStdString() + "2.flv\" ").c_str())));
    QVERIFY(Control<QTimer>(window, "时钟1")->isActive());
    QCOMPARE(Control<QTimer>(window, "时钟1")->interval(), 1000);

    // 180 s covers fifteen segments fetched one at a time plus two joins.
    QMessageBox* done = WaitForClosingMessage(180000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->windowTitle(), QStringLiteral("信息："));
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    // A fully successful batch closes with the title 信息：, no icon, and the down folder named in
    // the text.
    QVERIFY(done->text().contains(FromNative(Down())));
    QCOMPARE(Control<QLabel>(window, "透明标签1")->text(),
             QStringLiteral("文件已下载完成，正在合并视频。"));
    // Every row has been started, so each shows state "1".
    for (int r = 0; r < 15; ++r) QCOMPARE(list->topLevelItem(r)->text(1), QStringLiteral("1"));

    // Two joined files that flvmeta accepts, each beside its record; segments and command
    // files are gone.
    QCOMPARE(VideosIn(Down()), (QStringList{first + ".flv", second + ".flv"}));
    // FilesIn is sorted, so each joined file comes right before its ".flvgrab-video" record.
    QCOMPARE(FilesIn(Down()), (QStringList{first + ".flv", first + ".flvgrab-video",
                                           second + ".flv", second + ".flvgrab-video"}));
    for (const QString& name : VideosIn(Down())) {
        const QString verdict = FlvmetaCheck(Down() / name.toStdString());
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    }
    QVERIFY(BatFilesIn(Program()).isEmpty());

    // OK closes the message, then the window.
    QTest::mouseClick(done->button(QMessageBox::Ok), Qt::LeftButton);
    QTRY_VERIFY(!alive);
}

// Three lines, the second blank and the text ending in a line end, give four rows (two segments
// per video). Command files are numbered by line, so they are 1.bat and 3.bat, with no 2.bat.
void BatchWindowTest::blankLineKeepsTheLaterCommandFileNumbers() {
    app::BatchWindow* window =
        Open(PageOf("XNzU2NDgyOTEw") + "\n\n" + PageOf("XNzYxMDI5Mzg0") + "\n");
    Start(window);
    QCOMPARE(ListOf(window)->topLevelItemCount(), 4);
    QCOMPARE(BatFilesIn(Program()),
             (QStringList{QStringLiteral("1.bat"), QStringLiteral("3.bat")}));
    // The blank line is passed over without asking the service; it keeps its number.
    QVERIFY(WaitForClosingMessage(60000) != nullptr);
    QCOMPARE(VideosIn(Down()), (QStringList{QStringLiteral("美食探店第三期.flv"),
                                            QStringLiteral("都市情缘第1集.flv")}));
    QVERIFY(BatFilesIn(Program()).isEmpty());
}

// A one-segment video writes no command file; its segment stays as the title plus "0.flv", and
// flvmeta accepts it as it is.
void BatchWindowTest::singleSegmentIsKeptAsTitleAndZero() {
    app::BatchWindow* window = Open(PageOf("XNzQxMjM0NTY4"));
    Start(window);
    QCOMPARE(ListOf(window)->topLevelItemCount(), 1);
    QVERIFY(BatFilesIn(Program()).isEmpty());
    QMessageBox* done = WaitForClosingMessage(60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    QCOMPARE(VideosIn(Down()), QStringList{QStringLiteral("一分钟短片0.flv")});
    const QString verdict = FlvmetaCheck(Down() / "一分钟短片0.flv");
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
}

// One video of twelve segments. The label counts from 1, so its third file is row index 2.
void BatchWindowTest::labelWhileTheThirdOfTwelveDownloads() {
    app::BatchWindow* window = Open(PageOf("XNzM3MzY0MjM2"));
    Start(window);
    auto* label = Control<QLabel>(window, "透明标签1");
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItemCount(), 12);
    // Waits up to 30 s for the label to name file 3 of 12.
    QVERIFY(QTest::qWaitFor(
        [&] { return label->text() == QStringLiteral("共12个文件,正在下载第3个文件"); }, 30000));
    // Rows 1 to 3 are started, the rest wait; one download at a time.
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("1"));
    QCOMPARE(list->topLevelItem(3)->text(1), QStringLiteral("0"));
    QCOMPARE(list->topLevelItem(11)->text(1), QStringLiteral("0"));
    const int position = Control<QProgressBar>(window, "进度条1")->value();
    // Only the range is checked, because the value moves with the download.
    QVERIFY(position >= 0 && position <= 100);
    // Closing the window ends the batch: no further row starts.
    window->close();
    // Allows 1.5 s for a further row to start, or for the batch to end, in case closing did not
    // stop it.
    QTest::qWait(1500);
    QVERIFY(WaitForClosingMessage(10) == nullptr);
}

// The middle segment's file is served with a fault, so its download fails. This sitesim's manifest
// sits beside the default media so its relative paths hold, and the program's requests are routed
// to it while it lives, which is the rest of this test.
void BatchWindowTest::failingSegmentStopsTheBatchAtItsRow() {
    const QByteArray manifest = R"({
      "files": {
        "ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2},
        "bad-1.flv": {"path": "media/lo-01.flv", "seconds": 2, "faults": {"fail_every": 1}},
        "ok-2.flv": {"path": "media/lo-02.flv", "seconds": 2}
      },
      "videos": [{"id": "XBatchFail01", "title": "batch fail", "segments": {"0": ["ok-0.flv", "bad-1.flv", "ok-2.flv"], "2": ["ok-0.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim failing(WriteManifest(QStringLiteral("batch-fail-run.json"), manifest));
    QVERIFY2(failing.Running(), qPrintable(failing.Problem()));

    app::BatchWindow* window = Open(PageOf("XBatchFail01"));
    QPointer<QWidget> alive(window);
    Start(window);
    QCOMPARE(ListOf(window)->topLevelItemCount(), 3);
    // The program's 下载失败！ message, with the critical icon, when the second download fails.
    QMessageBox* failed = WaitForMessage(QStringLiteral("下载失败！"), 60000);
    QVERIFY(failed != nullptr);
    QCOMPARE(failed->icon(), QMessageBox::Critical);

    // The batch stops at row 2: row 3 never starts, nothing is joined or deleted, the window
    // stays with its button disabled.
    QTest::qWait(2500);
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItem(1)->text(1), QStringLiteral("1"));
    QCOMPARE(list->topLevelItem(2)->text(1), QStringLiteral("0"));
    QVERIFY(alive);
    QVERIFY(!Control<QPushButton>(window, "按钮1")->isEnabled());
    QCOMPARE(Control<QLabel>(window, "透明标签1")->text(),
             QStringLiteral("共3个文件,正在下载第2个文件"));
    QVERIFY(!Control<QTimer>(window, "时钟1")->isActive());
    QVERIFY(WaitForClosingMessage(10) == nullptr);
    // The first segment stays on disk, named after the title without its space plus "0", and no
    // joined file was made.
    QVERIFY(fs::exists(Down() / "batchfail0.flv"));
    QVERIFY(!fs::exists(Down() / "batchfail.flv"));
}

void BatchWindowTest::equalTitlesGetTheirOwnFiles() {
    // The same video twice: two videos of one title.
    app::BatchWindow* window = Open(PageOf("XNzU2NDgyOTEw") + "\n" + PageOf("XNzU2NDgyOTEw"));
    Start(window);
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItemCount(), 4);
    // The second video with the same title gets "(2)" before its segment index, so row 2, its
    // first segment, ends in "美食探店第三期(2)0.flv".
    QVERIFY(list->topLevelItem(2)->text(3).endsWith(QStringLiteral("/美食探店第三期(2)0.flv")));
    QVERIFY(WaitForClosingMessage(60000) != nullptr);
    // In sorted order "(2).flv" comes before ".flv".
    QCOMPARE(VideosIn(Down()), (QStringList{QStringLiteral("美食探店第三期(2).flv"),
                                            QStringLiteral("美食探店第三期.flv")}));
    for (const QString& name : VideosIn(Down())) {
        const QString verdict = FlvmetaCheck(Down() / name.toStdString());
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    }
}

// One video's two segments are both a 4096-byte file of 'x' bytes, and a good two-segment video
// follows it. Only the good video is joined, and the closing message warns, naming 合并失败 and the
// failed title.
void BatchWindowTest::failedJoinKeepsItsSegments() {
    // Two "segments" that are not FLV files: the joiner refuses them.
    QFile notFlv(QFileInfo(DefaultManifest()).absolutePath() +
                 QStringLiteral("/batch-not-flv.bin"));
    // Truncate replaces whatever an earlier run left at this path.
    QVERIFY(notFlv.open(QIODevice::WriteOnly | QIODevice::Truncate));
    notFlv.write(QByteArray(4096, 'x'));
    notFlv.close();
    const QByteArray manifest = R"({
      "files": {"junk.flv": {"path": "batch-not-flv.bin", "seconds": 1},
                "ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2},
                "ok-1.flv": {"path": "media/lo-01.flv", "seconds": 2}},
      "videos": [{"id": "XBatchJunk01", "title": "junk", "segments": {"0": ["junk.flv", "junk.flv"]}},
                 {"id": "XBatchGood01", "title": "good", "segments": {"0": ["ok-0.flv", "ok-1.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim junk(WriteManifest(QStringLiteral("batch-junk-join.json"), manifest));
    QVERIFY2(junk.Running(), qPrintable(junk.Problem()));

    app::BatchWindow* window = Open(PageOf("XBatchJunk01") + "\n" + PageOf("XBatchGood01"));
    Start(window);
    QMessageBox* done = WaitForClosingMessage(60000);
    QVERIFY(done != nullptr);
    // The icon is Warning rather than none because one join failed.
    QCOMPARE(done->icon(), QMessageBox::Warning);
    QVERIFY(done->text().contains(QStringLiteral("合并失败")));
    QVERIFY(done->text().contains(QStringLiteral("junk")));
    // The failed video keeps its segments; the good one is joined and its segments go. As
    // something failed, the videos' records stay, so the same list started again goes on.
    QCOMPARE(FilesIn(Down()),
             (QStringList{QStringLiteral("good.flv"), QStringLiteral("good.flvgrab-video"),
                          QStringLiteral("junk.flvgrab-video"), QStringLiteral("junk0.flv"),
                          QStringLiteral("junk1.flv")}));
    QVERIFY(BatFilesIn(Program()).isEmpty());
}

void BatchWindowTest::highQualityAsksForDigitTwo() {
    // 都市情缘 第1集 has two segments in standard quality and one in high.
    app::BatchWindow* window = Open(PageOf("XNzYxMDI5Mzg0"));
    // Index 1 is set before the click. The manifest's high-quality list for this video has one
    // segment, so there is one row and one file kept with "0".
    Control<QComboBox>(window, "组合框1")->setCurrentIndex(1);
    Start(window);
    QCOMPARE(ListOf(window)->topLevelItemCount(), 1);
    QVERIFY(WaitForClosingMessage(60000) != nullptr);
    QCOMPARE(VideosIn(Down()), QStringList{QStringLiteral("都市情缘第1集0.flv")});
}

// Closing a batch window during a slow segment leaves that segment's part file. The same addresses
// started in a new window reuse the names, skip the first, already whole segment and ask only for
// blocks not yet whole.
void BatchWindowTest::closedMidDownloadThenStartedAgainContinues() {
    // The second segment trickles: some five seconds.
    const QByteArray manifest = R"({
      "files": {
        "first-0.flv": {"path": "media/lo-03.flv", "seconds": 2},
        "ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2},
        "slow-1.flv": {"path": "media/hi-00.flv", "seconds": 3, "faults": {"rate": 200000}},
        "ok-2.flv": {"path": "media/lo-02.flv", "seconds": 2}
      },
      "videos": [{"id": "XBatchAgain01", "title": "再来 一次", "segments": {"0": ["first-0.flv", "slow-1.flv", "ok-2.flv"]}},
                 {"id": "XBatchAgain02", "title": "第二", "segments": {"0": ["ok-2.flv", "ok-0.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim site(WriteManifest(QStringLiteral("batch-close-again.json"), manifest));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));
    const QString addresses = PageOf("XBatchAgain01") + "\n" + PageOf("XBatchAgain02");

    app::BatchWindow* first = Open(addresses);
    Start(first);
    // Some of the second segment is whole: close the window in the middle of it.
    QTRY_VERIFY_WITH_TIMEOUT(!test::WholeBlockStarts(Down() / "再来一次1.flv").empty(), 30000);
    first->close();
    // After the close, the segment's part file must appear within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(PartFileFor(Down() / "再来一次1.flv")), 10000);
    QVERIFY(fs::exists(Down() / "再来一次0.flv"));
    QTest::qWait(1500);
    QVERIFY(WaitForClosingMessage(10) == nullptr);
    // Request counts and whole blocks are taken before the restart, so the second run's requests
    // can be told apart from the first run's.
    const int firstAsked = site.RangesFor(QStringLiteral("/f/first-0.flv")).size();
    const int slowAsked = site.RangesFor(QStringLiteral("/f/slow-1.flv")).size();
    const std::vector<std::int64_t> whole = test::WholeBlockStarts(Down() / "再来一次1.flv");

    // The same list again: the first video keeps its name and continues; the batch ends.
    app::BatchWindow* second = Open(addresses);
    Start(second);
    // Row 0 is compared with the first run's path, not a name with "(2)" as a second video of the
    // same title would get.
    QCOMPARE(ListOf(second)->topLevelItem(0)->text(3), FromNative(Down() / "再来一次0.flv"));
    QMessageBox* done = WaitForClosingMessage(60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    // The first video's whole segment was not fetched again, nor the whole blocks of the second.
    QCOMPARE(site.RangesFor(QStringLiteral("/f/first-0.flv")).size(), firstAsked);
    // RangesFor lists requests in arrival order, so mid(slowAsked) keeps only those of the second
    // run.
    const QStringList slow = site.RangesFor(QStringLiteral("/f/slow-1.flv")).mid(slowAsked);
    QVERIFY(!slow.isEmpty());
    // No Range from the second run may ask for bytes of a block that was already whole.
    for (const QString& range : slow)
        QVERIFY2(!test::RangeAsksForAny(range.toStdString(), whole), qPrintable(range));
    QCOMPARE(VideosIn(Down()),
             (QStringList{QStringLiteral("再来一次.flv"), QStringLiteral("第二.flv")}));
    const QString verdict = FlvmetaCheck(Down() / "再来一次.flv");
    QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    QVERIFY(BatFilesIn(Program()).isEmpty());
}

void BatchWindowTest::eachLineIsReadAsTheBoxShowsItThen() {
    // Two lines; during the pause after the first answer the second line is edited (and a
    // third added, which does not count: the number of lines was taken at the start).
    app::BatchWindow* window = Open(PageOf("XNzQxMjM0NTY4") + "\n" + PageOf("XNzQ5ODc2NTQw"));
    auto* box = Control<QPlainTextEdit>(window, "编辑框1");
    // Fires at 300 ms, while the click's resolution is still running, and replaces the box's text.
    QTimer::singleShot(300, box, [box] {
        box->setPlainText(PageOf("XNzQxMjM0NTY4") + "\n" + PageOf("XNzU2NDgyOTEw") + "\n" +
                          PageOf("XNzM0MTI2NDM2"));
    });
    // The click returns only after resolution ends, so the edit above lands in the middle of it.
    Start(window);
    // The paid video the box first named gives no row; the edited line's video does.
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItemCount(), 3);
    QCOMPARE(list->topLevelItem(1)->text(3), FromNative(Down() / "美食探店第三期0.flv"));
    QVERIFY(WaitForClosingMessage(60000) != nullptr);
    QCOMPARE(VideosIn(Down()), (QStringList{QStringLiteral("一分钟短片0.flv"),
                                            QStringLiteral("美食探店第三期.flv")}));
}

// With the settings file asking for MP4, a joined video is written as MP4, while its segments and
// a lone segment stay FLV.
void BatchWindowTest::mp4SettingJoinsEachVideoIntoMp4() {
    QVERIFY(fixture_.Home().WriteSettings("[output]\nformat = mp4\n"));
    app::BatchWindow* window =
        Open(PageOf("XNzU2NDgyOTEw") + QStringLiteral("\r\n") + PageOf("XNzQxMjM0NTY4"));
    Start(window);
    // The command file names the MP4 file while the batch runs.
    const QByteArray command = ReadFile(Program() / "1.bat");
    QVERIFY(command.startsWith(QByteArray::fromStdString(
        "flvbind \"" + Utf8ToAnsi((Down() / "美食探店第三期.mp4").string()) + "\" ")));
    QMessageBox* done = WaitForClosingMessage(60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    // Segments stay FLV files; a single one is kept as it is.
    QCOMPARE(VideosIn(Down()), (QStringList{QStringLiteral("一分钟短片0.flv"),
                                            QStringLiteral("美食探店第三期.mp4")}));
    const MediaProbe probe = ProbeMedia(Down() / "美食探店第三期.mp4");
    QVERIFY2(probe.format.contains(QStringLiteral("mp4")), qPrintable(probe.format));
    const fs::path media =
        (QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media")).toStdString();
    // The packet count must equal the sum over the fixtures' lo-21.flv and lo-22.flv, so the join
    // into MP4 neither lost nor added a packet.
    QCOMPARE(probe.packets,
             ProbeMedia(media / "lo-21.flv").packets + ProbeMedia(media / "lo-22.flv").packets);
}

void BatchWindowTest::aStreamLineIsOneRowJoinedIntoMp4BesideAnFlvLine() {
    // Two segments, then a video the service answers with one row: its stream's playlist.
    app::BatchWindow* window = Open(PageOf("XNzU2NDgyOTEw") + "\n" + PageOf("XNzkxNTM2NDgw"));
    Start(window);
    auto* list = ListOf(window);
    QCOMPARE(list->topLevelItemCount(), 3);
    const QString stream = QStringLiteral("城市夜景流媒体版");
    // Column 0 of the stream's row holds its master playlist address.
    QVERIFY2(list->topLevelItem(2)->text(0).endsWith(QStringLiteral("/hls/master/master.m3u8")),
             qPrintable(list->topLevelItem(2)->text(0)));
    QCOMPARE(list->topLevelItem(2)->text(3), FromNative(Down()) + "/" + stream + ".mp4");
    // The program joins the stream itself: the segments' line alone has a command file.
    QCOMPARE(BatFilesIn(Program()), QStringList{QStringLiteral("1.bat")});

    // 120 s covers two segments and one stream.
    QMessageBox* done = WaitForClosingMessage(120000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::NoIcon);
    for (int r = 0; r < 3; ++r) QCOMPARE(list->topLevelItem(r)->text(1), QStringLiteral("1"));
    // No format was asked for: a stream becomes an MP4 without a note.
    QVERIFY2(!done->text().contains(QStringLiteral("未能合并为")), qPrintable(done->text()));
    // Each line joined; the stream's pieces, playlist and index went with the segments.
    QCOMPARE(VideosIn(Down()), (QStringList{QStringLiteral("城市夜景流媒体版.mp4"),
                                            QStringLiteral("美食探店第三期.flv")}));
    QVERIFY(BatFilesIn(Program()).isEmpty());
    const MediaProbe probe = ProbeMedia(Down() / (stream.toStdString() + ".mp4"));
    QVERIFY2(probe.format.contains(QStringLiteral("mp4")), qPrintable(probe.format));
    // The MP4 must hold both video and audio packets.
    QVERIFY(probe.packetsByType.value(QStringLiteral("video")) > 0);
    QVERIFY(probe.packetsByType.value(QStringLiteral("audio")) > 0);
    // ffmpeg's own copy of the fixtures' v1.m3u8, written into the home, gives the per-type packet
    // counts that the program's MP4 must match.
    const fs::path copy = Program() / "ffmpeg-copy.mp4";
    QString problem;
    QVERIFY2(FfmpegCopy(HlsFixtures() / "master" / "v1.m3u8", copy, problem), qPrintable(problem));
    QCOMPARE(probe.packetsByType, ProbeMedia(copy).packetsByType);
}

// A video whose "stream" playlist cannot be read gets no row. The batch goes on with the next line
// and at the end warns, naming the line that could not be downloaded.
void BatchWindowTest::aStreamThatCannotBeReadIsNamedInTheClosingMessage() {
    const QByteArray manifest = R"({
      "files": {"ok-0.flv": {"path": "media/lo-00.flv", "seconds": 2}},
      "videos": [{"id": "XBatchLive01", "title": "直播", "stream": "live/index.m3u8"},
                 {"id": "XBatchOne01", "title": "一段", "segments": {"0": ["ok-0.flv"]}}],
      "channels": [], "shows": []
    })";
    Sitesim site(WriteManifest(QStringLiteral("batch-live-stream.json"), manifest));
    QVERIFY2(site.Running(), qPrintable(site.Problem()));

    app::BatchWindow* window = Open(PageOf("XBatchLive01") + "\n" + PageOf("XBatchOne01"));
    Start(window);
    // The live stream's line gets no row; the other line goes on.
    QCOMPARE(ListOf(window)->topLevelItemCount(), 1);
    QMessageBox* done = WaitForClosingMessage(60000);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::Warning);
    // The message lists the failed line as its number, ": ", the address and ": ", followed by
    // further text.
    QVERIFY2(done->text().contains(QStringLiteral("以下地址的视频无法下载：\n1: ") +
                                   PageOf("XBatchLive01") + ": "),
             qPrintable(done->text()));
    QCOMPARE(VideosIn(Down()), QStringList{QStringLiteral("一段0.flv")});
}

// Creates the application object and runs BatchWindowTest's slots.
QTEST_MAIN(BatchWindowTest)

#include "batch_window_test.moc"
