#include "app/SteppedRun.h"

#include "app/DesktopSchedule.h"
#include "app/RunningWork.h"
#include "engine/ProgramProgress.h"
#include "ui/Layout.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>

namespace flvgrab::app {

namespace {

constexpr int kProgressPeriodMs = 100;

// Bytes as the parsing service writes its display sizes ("65.3K", "1.95M", "2.10G"), so a
// stream row's growing size reads like the sizes on the rows of segments.
QString DisplayBytes(std::int64_t bytes) {
    const double value = static_cast<double>(bytes);
    char text[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1fK", value / 1024.0);
    } else if (bytes < std::int64_t{1024} * 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.2fM", value / (1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.2fG", value / (1024.0 * 1024.0 * 1024.0));
    }
    return QString::fromLatin1(text);
}

// A file of the video that still has to be fetched: the stream's next one follows at once.
bool HasFileToFetch(const VideoDownload& video) {
    if (video.NextToHandOut() < 0) return false;
    for (int k = 0; k < video.FileCount(); ++k) {
        if (video.StateOf(k) == FileState::Pending) return true;
    }
    return false;
}

}  // namespace

SteppedRun::SteppedRun(Controls controls) : controls_(controls) {}

SteppedRun::~SteppedRun() = default;

void SteppedRun::Start(const std::vector<std::shared_ptr<VideoDownload>>& videos, int rowCount,
                       RowOfFile rowOf) {
    started_ = true;
    rowCount_ = rowCount;
    rowOf_ = std::move(rowOf);
    if (rowCount == 0) return;
    scheduler_ = std::make_shared<Scheduler>(DesktopSchedule());
    for (const auto& video : videos) scheduler_->Add(video);
    scheduler_->Close();
}

bool SteppedRun::Sequence() {
    if (!scheduler_ || controls_.progressTimer->isActive()) return false;
    const std::vector<HandedOutFile> handedOut = scheduler_->Step();
    TakeHandedOut(handedOut);
    return handedOut.empty() && scheduler_->DownloadsSettled();
}

void SteppedRun::TakeHandedOut(const std::vector<HandedOutFile>& handedOut) {
    for (const HandedOutFile& file : handedOut) {
        const int row = rowOf_(file.video, file.file);
        controls_.list->topLevelItem(row)->setText(1, QStringLiteral("1"));
        currentRow_ = row + 1;
        if (file.transfer) {
            job_ = file.transfer;
            jobVideo_ = file.video;
            jobFile_ = file.file;
            controls_.progressTimer->start(kProgressPeriodMs);
        }
        // Files whole from an earlier run count on their stream's row at once.
        if (scheduler_->VideoAt(file.video)->IsStream()) ShowStreamRow(file.video, file.file);
    }
}

int SteppedRun::ShowStreamRow(int videoIndex, int file) {
    const std::shared_ptr<VideoDownload> video = scheduler_->VideoAt(videoIndex);
    const int row = video->RowOfFile(file);
    const RowStanding standing = video->StandingOfRow(row);
    std::int64_t bytes = 0;
    for (int k = 0; k < video->FileCount(); ++k) {
        if (video->RowOfFile(k) == row && video->StateOf(k) == FileState::Whole)
            bytes += std::max<std::int64_t>(video->SizeOf(k), 0);
    }
    // The running file's share, until the scheduler has taken in its end.
    int share = 0;
    if (job_ && jobVideo_ == videoIndex && video->RowOfFile(jobFile_) == row &&
        video->StateOf(jobFile_) == FileState::Running) {
        const TransferProgress progress = job_->Progress();
        bytes += progress.done;
        if (StandingOf(job_.get()) == DownloadStanding::Finished) {
            share = 100;
        } else if (progress.total > 0) {
            share = static_cast<int>(
                std::clamp<std::int64_t>(progress.done * 100 / progress.total, 0, 100));
        }
    }
    if (bytes > 0)
        controls_.list->topLevelItem(rowOf_(videoIndex, file))->setText(2, DisplayBytes(bytes));
    if (standing.files == 0) return 0;
    return std::clamp((standing.wholeFiles * 100 + share) / standing.files, 0, 100);
}

bool SteppedRun::End(const std::function<void()>& afterJoin, const std::function<bool()>& goOn) {
    const std::shared_ptr<Scheduler> scheduler = scheduler_;
    return !scheduler || scheduler->EndInOrder(afterJoin, goOn);
}

void SteppedRun::Progress() {
    if (!scheduler_) return;
    const ProgressStep step = TakeProgress(DownloadProgress(), StandingOf(job_.get()));
    if (step.stopTimer) controls_.progressTimer->stop();
    int position = step.barPosition;
    const std::shared_ptr<VideoDownload> video =
        jobVideo_ >= 0 ? scheduler_->VideoAt(jobVideo_) : nullptr;
    if (video && video->IsStream()) {
        // A stream row is one download: its next file starts now, not at the next tick.
        const int videoIndex = jobVideo_;
        const int file = jobFile_;
        if (step.stopTimer && !step.failed && HasFileToFetch(*video))
            TakeHandedOut(scheduler_->Step());
        position = ShowStreamRow(videoIndex, file);
    }
    controls_.bar->setValue(position);
    controls_.progressLine->setText(ui::text::ProgressLine(rowCount_, currentRow_));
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
