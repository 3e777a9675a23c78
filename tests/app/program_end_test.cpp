// Closing the main window ends the program: other windows close with it; work that runs in a
// tool window (a download, a join) is named in a question first and, on yes, stopped cleanly.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/BatchWindow.h"
#include "app/DownloadFailureMessage.h"
#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/WorkerThreads.h"
#include "engine/ProgramProgress.h"

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <signal.h>

#include <cerrno>
#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 30000;

// One video whose only file trickles (about 100 KB/s over five connections, so about 40 s for
// the whole file): a download that is surely still running when the test closes the window.
constexpr const char* kSlowId = "XEndSlow";
constexpr const char* kSlowTitle = "慢 下载";
constexpr const char* kSlowFolder = "慢下载";

QByteArray SlowManifest() {
    return R"({
      "files": {"trickle.flv": {"generated": {"size": 4000000, "seed": 7}, "seconds": 30,
                                "faults": {"rate": 20000}}},
      "videos": [{"id": "XEndSlow", "title": "慢 下载", "segments": {"0": ["trickle.flv"]}}],
      "channels": [], "shows": []
    })";
}

QString PageOf(const char* id) {
    return QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(QString::fromUtf8(id));
}

bool ProgressShows(QWidget* window) {
    return QTest::qWaitFor(
        [&] { return window->findChild<QProgressBar*>(QStringLiteral("进度条1"))->value() > 0; },
        kWaitMs);
}

// What a stopped download leaves: its temporary file, and no file under the finished name.
void ExpectPartialWorkKept(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    QVERIFY2(fs::exists(part), part.c_str());
    QVERIFY2(!fs::exists(target), target.c_str());
}

}  // namespace

class ProgramEndTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void withNothingRunningEveryWindowClosesWithoutAQuestion();
    void aRunningDownloadIsNamedAndNoKeepsEverythingGoing();
    void yesStopsTheDownloadAndKeepsItsPartialFile();
    void aBatchIsStoppedWhileItDownloads();
    void aBatchIsStoppedWhileItResolves();
    void aRunningJoinIsStoppedWithoutOutput();
    void theEventLoopEndsThoughOtherWindowsWereOpen();

  private:
    app::OneKeyDownloadWindow* ResolveSlowVideo();
    // Closes the main window, answering its question (if any) with `answer`; returns the
    // question's text, empty when none was asked.
    QString CloseMain(QMessageBox::StandardButton answer);

    WindowSuiteFixture fixture_;
    app::MainWindow* main_ = nullptr;
    std::unique_ptr<QSignalSpy> ending_;
};

void ProgramEndTest::initTestCase() {
    fixture_.StartSuite(WriteManifest("program-end.json", SlowManifest()));
}

void ProgramEndTest::init() {
    fixture_.StartTest();
    main_ = fixture_.Keep(std::make_unique<app::MainWindow>());
    main_->show();
    ending_ = std::make_unique<QSignalSpy>(main_, &app::MainWindow::ProgramEnding);
}

void ProgramEndTest::cleanup() {
    ending_.reset();
    fixture_.EndTest();
}

void ProgramEndTest::cleanupTestCase() {
    fixture_.EndSuite();
}

app::OneKeyDownloadWindow* ProgramEndTest::ResolveSlowVideo() {
    return AnalyzeIntoOneKeyWindow(*main_, PageOf(kSlowId), 1, kWaitMs);
}

QString ProgramEndTest::CloseMain(QMessageBox::StandardButton answer) {
    ModalAnswer answering(answer);
    main_->close();
    return answering.Answered() ? answering.Text() : QString();
}

void ProgramEndTest::withNothingRunningEveryWindowClosesWithoutAQuestion() {
    auto* oneKey = new app::OneKeyDownloadWindow();
    oneKey->show();
    auto* merge = new app::MergeWindow();
    merge->setAttribute(Qt::WA_DeleteOnClose);
    merge->show();
    auto* batch = new app::BatchWindow(fixture_.Home().Home());
    batch->show();
    QMessageBox* about = main_->ShowAbout();
    QVERIFY(about->isVisible());

    QCOMPARE(CloseMain(QMessageBox::Yes), QString());
    QVERIFY(!main_->isVisible());
    QCOMPARE(ending_->count(), 1);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        QVERIFY2(!widget->isVisible(), qPrintable(widget->objectName()));
    }
}

void ProgramEndTest::aRunningDownloadIsNamedAndNoKeepsEverythingGoing() {
    app::OneKeyDownloadWindow* window = ResolveSlowVideo();
    QVERIFY(window != nullptr);
    QPointer<QWidget> alive(window);
    window->findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
    QVERIFY(ProgressShows(window));

    const QString question = CloseMain(QMessageBox::No);
    // Named by the video (the window's caption, which is its title) and the file.
    QVERIFY2(
        question.contains(
            QStringLiteral("一键下载“%1”：第1个文件，共1个").arg(QString::fromUtf8(kSlowTitle))),
        qPrintable(question));
    QVERIFY(main_->isVisible());
    QCOMPARE(ending_->count(), 0);
    QVERIFY(alive && window->isVisible());
    const std::shared_ptr<FileTransfer> job = LastDownloadJob();
    QVERIFY(job != nullptr);
    QVERIFY(!job->Ended());
    QVERIFY(window->findChild<QTimer*>(QStringLiteral("时钟1"))->isActive());
}

void ProgramEndTest::yesStopsTheDownloadAndKeepsItsPartialFile() {
    app::OneKeyDownloadWindow* window = ResolveSlowVideo();
    QVERIFY(window != nullptr);
    window->findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
    QVERIFY(ProgressShows(window));
    const std::shared_ptr<FileTransfer> job = LastDownloadJob();

    const QString question = CloseMain(QMessageBox::Yes);
    QVERIFY2(question.contains(QString::fromUtf8(kSlowTitle)), qPrintable(question));
    QCOMPARE(ending_->count(), 1);
    QVERIFY(TopLevels(QStringLiteral("OneKeyDownloadWindow")).isEmpty());
    // Stopped, not failed: no failure message, and the partial work stays for a later run.
    QVERIFY(job->Ended());
    QCOMPARE(job->Result().state, TransferState::Stopped);
    ExpectPartialWorkKept(fixture_.Home().Desktop() / kSlowFolder / "0.flv");
    QTest::qWait(300);
    QVERIFY(MessageBoxes().isEmpty());
}

void ProgramEndTest::aBatchIsStoppedWhileItDownloads() {
    auto* batch = new app::BatchWindow(fixture_.Home().Home());
    batch->show();
    batch->findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"))->setPlainText(PageOf(kSlowId));
    batch->StartBatch();
    QVERIFY(ProgressShows(batch));
    const std::shared_ptr<FileTransfer> job = LastDownloadJob();

    const QString question = CloseMain(QMessageBox::Yes);
    QVERIFY2(question.contains(QStringLiteral("批量下载：第1个文件，共1个")), qPrintable(question));
    QCOMPARE(ending_->count(), 1);
    QVERIFY(TopLevels(QStringLiteral("BatchWindow")).isEmpty());
    QVERIFY(job->Ended());
    QCOMPARE(job->Result().state, TransferState::Stopped);
    ExpectPartialWorkKept(fixture_.Home().Home() / "down" / (std::string(kSlowFolder) + "0.flv"));
}

void ProgramEndTest::aBatchIsStoppedWhileItResolves() {
    auto* batch = new app::BatchWindow(fixture_.Home().Home());
    batch->show();
    batch->findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"))->setPlainText(PageOf(kSlowId));
    const std::shared_ptr<FileTransfer> before = LastDownloadJob();
    // The main window is closed during the pause after the line's answer.
    QString question;
    QTimer::singleShot(300, this, [&] { question = CloseMain(QMessageBox::Yes); });
    batch->StartBatch();  // returns once the batch has ended
    QVERIFY2(question.contains(QStringLiteral("批量下载：正在解析第1行地址")),
             qPrintable(question));
    QCOMPARE(ending_->count(), 1);
    QTest::qWait(1500);  // a sequencing tick, had the batch gone on
    QCOMPARE(LastDownloadJob(), before);
    QVERIFY(
        !fs::exists(fixture_.Home().Home() / "down" / (std::string(kSlowFolder) + "0.flv.part")));
}

void ProgramEndTest::aRunningJoinIsStoppedWithoutOutput() {
    // A joiner that never finishes by itself, found first on PATH.
    const fs::path tools = fixture_.Home().Home() / "tools";
    fs::create_directories(tools);
    const fs::path pidFile = fixture_.Home().Home() / "joiner.pid";
    QFile script(FromNative(tools / "flvbind"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho $$ > \"$FAKE_PID\"\nexec sleep 120\n");
    script.close();
    fs::permissions(tools / "flvbind", fs::perms::owner_all);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", FromNative(tools).toLocal8Bit() + ":" + path);
    qputenv("FAKE_PID", FromNative(pidFile).toLocal8Bit());

    auto* merge = new app::MergeWindow();
    merge->setAttribute(Qt::WA_DeleteOnClose);
    merge->show();
    const fs::path output = fixture_.Home().Home() / "joined.flv";
    merge->findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(FromNative(output));
    merge->StartJoin();
    const bool started = QTest::qWaitFor([&] { return fs::exists(pidFile); }, kWaitMs);
    qputenv("PATH", path);
    qunsetenv("FAKE_PID");
    QVERIFY(started);
    QVERIFY(QTest::qWaitFor([&] { return ReadFile(pidFile).trimmed().toInt() > 0; }, kWaitMs));
    const pid_t joiner = ReadFile(pidFile).trimmed().toInt();
    QVERIFY(merge->Joining());

    const QString question = CloseMain(QMessageBox::Yes);
    QVERIFY2(question.contains(QStringLiteral("视频合并：") + FromNative(output)),
             qPrintable(question));
    QCOMPARE(ending_->count(), 1);
    // The joiner has ended (and been reaped) before the program goes on to end.
    QVERIFY(::kill(joiner, 0) != 0 && errno == ESRCH);
    QVERIFY(!fs::exists(output));
    QVERIFY(TopLevels(QStringLiteral("MergeWindow")).isEmpty());
    QVERIFY(MessageBoxes().isEmpty());
}

void ProgramEndTest::theEventLoopEndsThoughOtherWindowsWereOpen() {
    auto* merge = new app::MergeWindow();
    merge->setAttribute(Qt::WA_DeleteOnClose);
    merge->show();
    QPointer<QWidget> mergeAlive(merge);
    app::EndProgramWhenClosed(*main_);
    QTimer::singleShot(200, main_, [this] { main_->close(); });
    // Should the loop not end, this ends it with a code the test refuses.
    QTimer failSafe;
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    failSafe.start(kWaitMs);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!main_->isVisible());
    QVERIFY(!mergeAlive || !merge->isVisible());
}

QTEST_MAIN(ProgramEndTest)
#include "program_end_test.moc"
