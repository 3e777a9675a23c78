#include "app/SteppedRun.h"

#include "app/DesktopSchedule.h"
#include "app/RunningWork.h"
#include "engine/ProgramProgress.h"
#include "ui/Layout.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>

namespace flvgrab::app {

namespace {

constexpr int kProgressPeriodMs = 100;

}  // namespace

SteppedRun::SteppedRun(Controls controls) : controls_(controls) {}

SteppedRun::~SteppedRun() = default;

void SteppedRun::Start(const std::vector<std::shared_ptr<VideoDownload>>& videos, int fileCount) {
    started_ = true;
    fileCount_ = fileCount;
    if (fileCount == 0) return;
    scheduler_ = std::make_shared<Scheduler>(DesktopSchedule());
    for (const auto& video : videos) scheduler_->Add(video);
    scheduler_->Close();
}

bool SteppedRun::Sequence() {
    if (!scheduler_ || controls_.progressTimer->isActive()) return false;
    const std::vector<HandedOutFile> handedOut = scheduler_->Step();
    for (const HandedOutFile& file : handedOut) {
        controls_.list->topLevelItem(file.row - 1)->setText(1, QStringLiteral("1"));
        currentRow_ = file.row;
        if (file.transfer) {
            job_ = file.transfer;
            controls_.progressTimer->start(kProgressPeriodMs);
        }
    }
    return handedOut.empty() && scheduler_->DownloadsSettled();
}

bool SteppedRun::End(const std::function<void()>& afterJoin, const std::function<bool()>& goOn) {
    const std::shared_ptr<Scheduler> scheduler = scheduler_;
    return !scheduler || scheduler->EndInOrder(afterJoin, goOn);
}

void SteppedRun::Progress() {
    if (!scheduler_) return;
    const ProgressStep step = TakeProgress(DownloadProgress(), StandingOf(job_.get()));
    controls_.bar->setValue(step.barPosition);
    controls_.progressLine->setText(ui::text::ProgressLine(fileCount_, currentRow_));
    if (step.stopTimer) controls_.progressTimer->stop();
    // The download's own report has told the user of a failure; the window stays open showing
    // where the run stopped.
    if (step.failed) controls_.sequenceTimer->stop();
}

void SteppedRun::Stop() {
    if (scheduler_) scheduler_->Stop();
    // Ended before the window goes, so its partial file and record are in place.
    StopTransfer(job_);
}

}  // namespace flvgrab::app
