#include "WindowSuiteFixture.h"

#include "app/CommandLine.h"
#include "app/DownloadFailureMessage.h"
#include "app/WorkerThreads.h"
#include "engine/ProgramProgress.h"
#include "join/JoinerProcess.h"
#include "net/StreamFetch.h"

#include <QApplication>
#include <QTest>

#include <algorithm>
#include <chrono>

namespace flvgrab::apptest {

namespace {

// A download or a play window's segment fetch that has not ended by then is a fault of its own.
constexpr int kEndMs = 60000;

}  // namespace

WindowSuiteFixture::WindowSuiteFixture() : WindowSuiteFixture(Setup{}) {}

WindowSuiteFixture::WindowSuiteFixture(Setup setup) : setup_(std::move(setup)) {}

WindowSuiteFixture::~WindowSuiteFixture() = default;

void WindowSuiteFixture::StartSuite(const QString& manifest) {
    if (!setup_.homeForEachTest) home_ = std::make_unique<IsolatedHome>();
    app::InstallDownloadFailureMessage();
    if (setup_.sitesim) {
        sitesim_ = std::make_unique<Sitesim>(manifest);
        QVERIFY2(sitesim_->Running(), qPrintable(sitesim_->Problem()));
        if (setup_.routeBrowser) {
            // Set before the browser engine's first view, which reads it once.
            ProgramOptions options;
            options.connectTo = {sitesim_->ConnectTo().toStdString()};
            app::ApplyOptions(options);
        }
    }
    if (setup_.needsJoiner)
        QVERIFY2(!FindMergeTool().empty(), "flvbind is neither beside the test nor on PATH");
}

void WindowSuiteFixture::StartTest() {
    // The program folder, the desktop and the current directory of this test alone.
    if (setup_.homeForEachTest) home_ = std::make_unique<IsolatedHome>();
}

void WindowSuiteFixture::EndTest() {
    CloseAllMessageBoxes();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        const bool kept = std::any_of(kept_.begin(), kept_.end(),
                                      [widget](const auto& own) { return own.get() == widget; });
        if (!kept && widget->isVisible()) widget->close();
    }
    // The last download ends before its folder goes; a stopped one may still say it failed.
    bool downloadEnded = true;
    if (std::shared_ptr<FileTransfer> job = LastDownloadJob()) {
        job->Stop();
        downloadEnded = job->WaitFor(std::chrono::milliseconds(kEndMs));
    }
    app::JoinWorkers();
    QCoreApplication::processEvents();
    kept_.clear();
    QCoreApplication::processEvents();
    CloseAllMessageBoxes();
    // A play window's segment fetches end with their window.
    const bool fetchesEnded = QTest::qWaitFor([] { return RunningStreamFetches() == 0; }, kEndMs);
    if (setup_.homeForEachTest) home_.reset();
    QVERIFY2(downloadEnded, "the last download did not end once stopped");
    QVERIFY2(fetchesEnded, "a play window's segment fetch did not end with its window");
}

void WindowSuiteFixture::EndSuite() {
    app::JoinWorkers();
    app::RemoveDownloadFailureMessage();
    sitesim_.reset();
    home_.reset();
}

}  // namespace flvgrab::apptest
