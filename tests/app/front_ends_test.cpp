// The same rules in every front end: the one-key window, the batch window, `get` and `batch`,
// each run against sitesim over the same cases. Two videos of one title keep their own files;
// the same video again is done without a download; a failed segment is a failure in each; and a
// video that one front end joined is done for the other that shares its folder.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/BatchWindow.h"
#include "app/DownloadFailureMessage.h"
#include "app/MainWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/WorkerThreads.h"
#include "join/JoinerProcess.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;
namespace fs = std::filesystem;

namespace {

// The four ways a download can be started. Run drives OneKeyWindow and BatchWindow in-process
// through their widgets, and starts the command-line program for Get and Batch.
enum class FrontEnd { OneKeyWindow, BatchWindow, Get, Batch };

// Gives the data-row tag for each front end and the prefix of Run's warning. "?" is reached only
// by a value outside the four.
const char* NameOf(FrontEnd frontEnd) {
    switch (frontEnd) {
        case FrontEnd::OneKeyWindow:
            return "one-key window";
        case FrontEnd::BatchWindow:
            return "batch window";
        case FrontEnd::Get:
            return "get";
        case FrontEnd::Batch:
            return "batch";
    }
    return "?";
}

// Upper bound on waiting for a window's end message or for the command-line process. A run that
// hits it reports neither done nor failed.
constexpr int kRunMs = 90000;

// Two videos of one title ("同名 视频"), and one whose second segment always fails.
constexpr char kFirst[] = "XSameTitleA";
// kSecond is the only id with two segments; SegmentsOf gives 3 for kFirst and kBroken, matching
// their manifest entries.
constexpr char kSecond[] = "XSameTitleB";
constexpr char kBroken[] = "XBrokenSeg";
// Joined-file lookups use the manifest title with its space removed, so "同名 视频" is looked for as
// this name; the broken video's "坏 分段" is likewise looked for as "坏分段".
const QString kName = QStringLiteral("同名视频");

// Builds the page address that every front end is given, by filling the %1 placeholder with the
// id.
QString PageOf(const char* id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(QLatin1String(id));
}

// Converts to std::string so the ids are compared by content, not by pointer. For example,
// "XBrokenSeg" gives 3.
int SegmentsOf(const char* id) {
    return std::string(id) == kSecond ? 2 : 3;
}

// How a run ended, as its front end told it.
struct Outcome {
    bool done = false;    // the front end's own report of success
    bool failed = false;  // its own report of failure
    // The message box text, or the process's stdout followed by its stderr, shown by QVERIFY2 when
    // a check fails.
    QString report;
};

}  // namespace

// Lets QTest::addColumn<FrontEnd> and QFETCH carry the enum in data rows.
Q_DECLARE_METATYPE(FrontEnd)

class FrontEndsTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void twoVideosOfOneTitleKeepTheirOwnFiles_data();
    void twoVideosOfOneTitleKeepTheirOwnFiles();
    void theSameVideoAgainFetchesNothingAndIsDone_data();
    void theSameVideoAgainFetchesNothingAndIsDone();
    void aFailedSegmentIsAFailureInEach_data();
    void aFailedSegmentIsAFailureInEach();
    void aVideoJoinedByOneIsDoneForTheOther_data();
    void aVideoJoinedByOneIsDoneForTheOther();

  private:
    static void FrontEndColumn();
    Outcome Run(FrontEnd frontEnd, const char* id);
    Outcome RunWindow(FrontEnd frontEnd, const char* id);
    Outcome RunCommand(FrontEnd frontEnd, const char* id);
    // Where the front end puts the joined file of the video named `name`.
    fs::path Joined(FrontEnd frontEnd, const QString& name) const;
    // The program folder is the home path itself, so both batch forms write under Home()/down.
    fs::path Program() const { return fixture_.Home().Home(); }
    // Requests for segment files so far.
    int FileRequests() const;

    // The home is the desktop, the program folder and the current directory.
    WindowSuiteFixture fixture_{{.needsJoiner = true}};
    // Replaced by init before every data row, so no window state crosses rows. The one-key path
    // analyses pages from this window.
    app::MainWindow* main_ = nullptr;
};

// XSameTitleA and XSameTitleB share a title but are built from different segment files.
// XBrokenSeg's second segment is bad.flv, which carries a fault setting.
void FrontEndsTest::initTestCase() {
    const QByteArray manifest = R"({
      "files": {
        "a0.flv": {"path": "media/lo-00.flv", "seconds": 2},
        "a1.flv": {"path": "media/lo-01.flv", "seconds": 2},
        "a2.flv": {"path": "media/lo-02.flv", "seconds": 2},
        "b0.flv": {"path": "media/lo-03.flv", "seconds": 2},
        "b1.flv": {"path": "media/lo-04.flv", "seconds": 2},
        "bad.flv": {"path": "media/lo-05.flv", "seconds": 2, "faults": {"fail_every": 1}}
      },
      "videos": [
        {"id": "XSameTitleA", "title": "同名 视频", "segments": {"0": ["a0.flv", "a1.flv", "a2.flv"]}},
        {"id": "XSameTitleB", "title": "同名 视频", "segments": {"0": ["b0.flv", "b1.flv"]}},
        {"id": "XBrokenSeg", "title": "坏 分段", "segments": {"0": ["a0.flv", "bad.flv", "a2.flv"]}}
      ],
      "channels": [], "shows": []
    })";
    // Started once for the whole suite; each data row then calls StartTest and EndTest around it.
    fixture_.StartSuite(WriteManifest(QStringLiteral("front-ends.json"), manifest));
}

void FrontEndsTest::init() {
    fixture_.StartTest();
    main_ = fixture_.Keep(std::make_unique<app::MainWindow>());
    main_->show();
}

void FrontEndsTest::cleanup() {
    fixture_.EndTest();
}

void FrontEndsTest::cleanupTestCase() {
    fixture_.EndSuite();
}

// Shared by three _data functions. It adds one row per front end, named by NameOf, so each of
// those tests runs four times.
void FrontEndsTest::FrontEndColumn() {
    QTest::addColumn<FrontEnd>("frontEnd");
    for (FrontEnd frontEnd :
         {FrontEnd::OneKeyWindow, FrontEnd::BatchWindow, FrontEnd::Get, FrontEnd::Batch})
        QTest::newRow(NameOf(frontEnd)) << frontEnd;
}

fs::path FrontEndsTest::Joined(FrontEnd frontEnd, const QString& name) const {
    const std::string file = (name + QStringLiteral(".flv")).toStdString();
    if (frontEnd == FrontEnd::OneKeyWindow || frontEnd == FrontEnd::Get)
        return fixture_.Home().Desktop() / name.toStdString() / file;
    return Program() / "down" / file;
}

// Counts logged sitesim requests whose path starts with "/f/". Tests read this before and after a
// repeat run, so an unchanged count means no segment was fetched.
int FrontEndsTest::FileRequests() const {
    int count = 0;
    for (const QJsonObject& request : fixture_.Site().Requests())
        count += request.value(QStringLiteral("path")).toString().startsWith("/f/") ? 1 : 0;
    return count;
}

// Only warns; whether the run passes is decided by each test's own QVERIFY2 on done or failed.
Outcome FrontEndsTest::Run(FrontEnd frontEnd, const char* id) {
    const Outcome outcome = frontEnd == FrontEnd::Get || frontEnd == FrontEnd::Batch
                                ? RunCommand(frontEnd, id)
                                : RunWindow(frontEnd, id);
    // Whatever the front end, it said exactly one of the two.
    if (outcome.done == outcome.failed)
        qWarning("%s gave no clear end: %s", NameOf(frontEnd), qPrintable(outcome.report));
    return outcome;
}

Outcome FrontEndsTest::RunWindow(FrontEnd frontEnd, const char* id) {
    Outcome outcome;
    QWidget* window = nullptr;
    if (frontEnd == FrontEnd::OneKeyWindow) {
        // The page is first analysed in the main window, with a 20000 ms limit. A null result
        // leaves both flags false.
        window = AnalyzeIntoOneKeyWindow(*main_, PageOf(id), SegmentsOf(id), 20000);
        if (window == nullptr) {
            outcome.report = QStringLiteral("the resolution did not fill the window");
            return outcome;
        }
    } else {
        // The batch window gets the program folder as its output folder. Its edit box 编辑框1
        // receives the single page address.
        auto* batch = new app::BatchWindow(Program());
        batch->show();
        batch->findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"))->setPlainText(PageOf(id));
        window = batch;
    }
    // 按钮1 starts the download in either window.
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    // The end each window shows: its closing message, or the download's failure message.
    const QString closing = frontEnd == FrontEnd::OneKeyWindow
                                ? QStringLiteral("完成,文件已下载到桌面")
                                : QStringLiteral("批量下载完成");
    QMessageBox* end = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            // Every poll scans all open boxes; if several match, the last one found is taken.
            for (QMessageBox* box : MessageBoxes()) {
                if (box->text().startsWith(closing) || box->text() == QStringLiteral("下载失败！"))
                    end = box;
            }
            return end != nullptr;
        },
        kRunMs);
    if (end != nullptr) {
        outcome.report = end->text();
        // Any icon marks a failure. Done needs no icon and the closing prefix, so a "下载失败！" box
        // without an icon gives neither flag.
        outcome.failed = end->icon() != QMessageBox::NoIcon;
        outcome.done = !outcome.failed && end->text().startsWith(closing);
    } else {
        outcome.report = QStringLiteral("no end was shown");
    }
    // alive turns null if the window was deleted, so close() is never called on a destroyed
    // widget.
    QPointer<QWidget> alive(window);  // the closing message's OK closes the window
    CloseAllMessageBoxes();
    if (alive) alive->close();
    // Lets pending close and delete events run before the next run starts.
    QCoreApplication::processEvents();
    return outcome;
}

Outcome FrontEndsTest::RunCommand(FrontEnd frontEnd, const char* id) {
    // Points the program at sitesim for every request.
    QStringList arguments = {QStringLiteral("--connect-to"), fixture_.Site().ConnectTo()};
    if (frontEnd == FrontEnd::Get) {
        arguments << QStringLiteral("get") << QStringLiteral("--dir")
                  << FromNative(fixture_.Home().Desktop()) << PageOf(id);
    } else {
        const fs::path list = fixture_.Home().Home() / "list.txt";
        QFile file(FromNative(list));
        // If the list cannot be written, the default Outcome is returned, with neither flag set.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
        file.write(PageOf(id).toUtf8() + "\n");
        file.close();
        arguments << QStringLiteral("batch") << QStringLiteral("--folder") << FromNative(Program())
                  << FromNative(list);
    }
    QProcess cli;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Both spellings are set so that no system proxy stands between the program and sitesim.
    environment.insert(QStringLiteral("no_proxy"), QStringLiteral("*"));
    environment.insert(QStringLiteral("NO_PROXY"), QStringLiteral("*"));
    cli.setProcessEnvironment(environment);
    cli.start(QStringLiteral(FLVGRAB_CLI), arguments);
    Outcome outcome;
    // On timeout the process is killed and reaped, so it cannot outlive the run.
    if (!cli.waitForFinished(kRunMs)) {
        cli.kill();
        cli.waitForFinished();
        outcome.report = QStringLiteral("did not end");
        return outcome;
    }
    const QString out = QString::fromUtf8(cli.readAllStandardOutput());
    outcome.report = out + QString::fromUtf8(cli.readAllStandardError());
    // The exit status and the summary say the same.
    const bool summaryDone = frontEnd == FrontEnd::Get ? out.startsWith("1 of 1 video done\ndone\t")
                                                       : out.contains("1 video done, 0 failed");
    const bool summaryFailed = frontEnd == FrontEnd::Get ? out.contains("failed\t")
                                                         : out.contains("0 videos done, 1 failed");
    outcome.done = cli.exitCode() == 0 && summaryDone && !summaryFailed;
    outcome.failed = cli.exitCode() == 2 && summaryFailed && !summaryDone;
    return outcome;
}

void FrontEndsTest::twoVideosOfOneTitleKeepTheirOwnFiles_data() {
    FrontEndColumn();
}

void FrontEndsTest::twoVideosOfOneTitleKeepTheirOwnFiles() {
    QFETCH(FrontEnd, frontEnd);
    const Outcome first = Run(frontEnd, kFirst);
    QVERIFY2(first.done, qPrintable(first.report));
    // Captured before the second run so that any overwrite of the first video's file would show.
    const fs::path firstFile = Joined(frontEnd, kName);
    const QByteArray firstBytes = ReadFile(firstFile);
    QVERIFY(firstBytes.startsWith("FLV"));

    const Outcome second = Run(frontEnd, kSecond);
    QVERIFY2(second.done, qPrintable(second.report));
    // The first video's joined file is as it was; the second has a name of its own.
    QCOMPARE(ReadFile(firstFile), firstBytes);
    const fs::path secondFile = Joined(frontEnd, kName + QStringLiteral("(2)"));
    QVERIFY2(fs::exists(secondFile), qPrintable(second.report));
    // The second file is joined from b0 and b1, so its bytes differ from the first.
    QVERIFY(ReadFile(secondFile) != firstBytes);
    for (const fs::path& file : {firstFile, secondFile}) {
        const QString verdict = FlvmetaCheck(file);
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    }
}

void FrontEndsTest::theSameVideoAgainFetchesNothingAndIsDone_data() {
    FrontEndColumn();
}

void FrontEndsTest::theSameVideoAgainFetchesNothingAndIsDone() {
    QFETCH(FrontEnd, frontEnd);
    const Outcome first = Run(frontEnd, kFirst);
    QVERIFY2(first.done, qPrintable(first.report));
    const QByteArray joined = ReadFile(Joined(frontEnd, kName));
    // The request count after the first run; the repeat must leave it unchanged.
    const int requests = FileRequests();

    const Outcome again = Run(frontEnd, kFirst);
    QVERIFY2(again.done, qPrintable(again.report));
    QCOMPARE(FileRequests(), requests);
    QCOMPARE(ReadFile(Joined(frontEnd, kName)), joined);
    // For the one-key window this looks in Desktop/同名视频(2), and for batch in down. If no "(2)"
    // record exists, the repeat was not taken for a new video.
    QVERIFY(!fs::exists(Joined(frontEnd, kName + QStringLiteral("(2)")).parent_path() /
                        (kName + QStringLiteral("(2).flvgrab-video")).toStdString()));
}

void FrontEndsTest::aFailedSegmentIsAFailureInEach_data() {
    FrontEndColumn();
}

void FrontEndsTest::aFailedSegmentIsAFailureInEach() {
    QFETCH(FrontEnd, frontEnd);
    const Outcome outcome = Run(frontEnd, kBroken);
    QVERIFY2(outcome.failed, qPrintable(outcome.report));
    QVERIFY2(!outcome.done, qPrintable(outcome.report));
    // Nothing joined; the whole first segment stays for the next run.
    const fs::path joined = Joined(frontEnd, QStringLiteral("坏分段"));
    // No joined file may exist after a failed segment.
    QVERIFY(!fs::exists(joined));
    const bool ownFolder = frontEnd == FrontEnd::OneKeyWindow || frontEnd == FrontEnd::Get;
    // The first segment's file stays: as 0.flv inside the video's own folder, or in down prefixed
    // with the title, for example Home/down/坏分段0.flv.
    QVERIFY(fs::exists(joined.parent_path() / (ownFolder ? "0.flv" : "坏分段0.flv")));
}

// Pairs only front ends that share an output place: the one-key window with get on the desktop,
// and the batch window with batch in down. Each pair runs in both orders.
void FrontEndsTest::aVideoJoinedByOneIsDoneForTheOther_data() {
    QTest::addColumn<FrontEnd>("first");
    QTest::addColumn<FrontEnd>("second");
    const std::pair<FrontEnd, FrontEnd> pairs[] = {
        {FrontEnd::OneKeyWindow, FrontEnd::Get},
        {FrontEnd::Get, FrontEnd::OneKeyWindow},
        {FrontEnd::BatchWindow, FrontEnd::Batch},
        {FrontEnd::Batch, FrontEnd::BatchWindow},
    };
    for (const auto& [first, second] : pairs) {
        const QByteArray name = QByteArray(NameOf(first)) + " then " + NameOf(second);
        QTest::newRow(name.constData()) << first << second;
    }
}

void FrontEndsTest::aVideoJoinedByOneIsDoneForTheOther() {
    QFETCH(FrontEnd, first);
    QFETCH(FrontEnd, second);
    const Outcome joined = Run(first, kFirst);
    QVERIFY2(joined.done, qPrintable(joined.report));
    const fs::path file = Joined(first, kName);
    // Confirms that both front ends of the pair resolve to the same file before the second run.
    QCOMPARE(Joined(second, kName), file);
    const QByteArray bytes = ReadFile(file);
    const int requests = FileRequests();

    const Outcome again = Run(second, kFirst);
    QVERIFY2(again.done, qPrintable(again.report));
    QCOMPARE(FileRequests(), requests);
    QCOMPARE(ReadFile(file), bytes);
    // No second name: the folder (or down) holds the one video's file and record.
    const QStringList expected = {kName + QStringLiteral(".flv"),
                                  kName + QStringLiteral(".flvgrab-video")};
    // The folder must hold exactly the joined file and its .flvgrab-video record.
    QCOMPARE(FilesIn(file.parent_path()), expected);
    if (first == FrontEnd::OneKeyWindow || first == FrontEnd::Get)
        QCOMPARE(FilesIn(fixture_.Home().Desktop()), QStringList{kName});
}

// Builds the application and runs every private slot. The .moc include supplies the Q_OBJECT code
// for a class declared in a .cpp file.
QTEST_MAIN(FrontEndsTest)

#include "front_ends_test.moc"
