/*
 * Keeps the process-wide download state that the windows poll. StartDownload registers each
 * transfer by its target, so a later start into the same file stops the earlier one first. It also
 * wraps the caller's report handler so that ReportDownloadProgress sees every report. That handler
 * writes the atomic percentage and the packed end counter, which DownloadProgress and
 * LastDownloadEnd read without the mutex. The mutex guards only the target map, the last job, the
 * failure notifier and the shared limiter. StandingOf and TakeProgress turn a transfer's standing
 * into one progress-timer step.
 */
#include "engine/ProgramProgress.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace flvgrab {

namespace {

std::atomic<std::int32_t> gProgress{0};
// count << 1 | failed, so that both halves are read together.
std::atomic<std::uint64_t> gEnd{0};

struct Shared {
    std::mutex mutex;
    std::function<void()> failureNotifier;
    std::shared_ptr<FileTransfer> lastJob;
    std::map<std::filesystem::path, std::weak_ptr<FileTransfer>> byTarget;
    std::shared_ptr<RateLimiter> limiter;  // of the window downloads, for the settings' rate
};

// Never destroyed: transfer threads may still report while the process exits.
Shared& Globals() {
    // A function-local static, so the first caller creates it and initialization is thread-safe.
    static Shared* shared = new Shared;
    return *shared;
}

void CountEnd(bool failed) {
    std::uint64_t seen = gEnd.load();
    // Example: seen = 5 (count 2, last failed); a finished report stores ((5>>1)+1)<<1|0 = 6,
    // count 3, last finished. If another report changed gEnd first, compare_exchange_weak reloads
    // `seen` and the loop recomputes from it.
    while (!gEnd.compare_exchange_weak(seen, ((seen >> 1) + 1) << 1 | (failed ? 1 : 0))) {
    }
}

}  // namespace

TransferSettings StandardTransferSettings() {
    TransferSettings settings = WithNetworkSettings(TransferSettings{}, LoadNetworkSettings());
    // With no positive rate, no shared limiter is attached to these settings.
    if (settings.limitRate > 0) {
        std::lock_guard lock(Globals().mutex);
        std::shared_ptr<RateLimiter>& limiter = Globals().limiter;
        // The limiter is replaced only when the configured rate changes, so every download started
        // under one rate shares one limiter.
        if (!limiter || limiter->BytesPerSecond() != settings.limitRate)
            limiter = std::make_shared<RateLimiter>(settings.limitRate);
        settings.limiter = limiter;
    }
    return settings;
}

std::shared_ptr<FileTransfer> StartDownload(std::string address, std::filesystem::path target,
                                            TransferSettings settings, TransferObserver observer) {
    std::shared_ptr<FileTransfer> earlier;
    {
        std::lock_guard lock(Globals().mutex);
        auto& byTarget = Globals().byTarget;
        // Expired entries are pruned on every start, so the map does not keep one entry for each
        // finished target.
        for (auto it = byTarget.begin(); it != byTarget.end();) {
            if (it->second.expired()) {
                it = byTarget.erase(it);
            } else {
                ++it;
            }
        }
        if (auto it = byTarget.find(target); it != byTarget.end()) earlier = it->second.lock();
    }
    // This is done outside the lock: the earlier transfer's reports may take the mutex through the
    // failure path while this thread waits for it.
    if (earlier && !earlier->Ended()) {
        earlier->Stop();
        earlier->Wait();
    }

    DownloadReportHandler own = std::move(observer.report);
    // The caller's own handler runs first, then the program-wide one, on whatever thread reports.
    observer.report = [own = std::move(own)](int status, std::int64_t total,
                                             std::int64_t downloaded) {
        if (own) own(status, total, downloaded);
        ReportDownloadProgress(status, total, downloaded);
    };
    auto job =
        FileTransfer::Start(std::move(address), target, std::move(settings), std::move(observer));
    std::lock_guard lock(Globals().mutex);
    Globals().lastJob = job;
    Globals().byTarget[target] = job;
    return job;
}

std::shared_ptr<FileTransfer> LastDownloadJob() {
    std::lock_guard lock(Globals().mutex);
    return Globals().lastJob;
}

void ReportDownloadProgress(int status, std::int64_t totalLength, std::int64_t downloaded) {
    switch (status) {
        case kReportProgress:
            // An unknown or zero total leaves the percentage unchanged. Example: 999 of 1000 gives
            // 99.9, stored as 99.
            if (totalLength > 0) {
                double percent =
                    static_cast<double>(downloaded) / static_cast<double>(totalLength) * 100.0;
                gProgress = static_cast<std::int32_t>(std::clamp(percent, 0.0, 100.0));
            }
            break;
        case kReportFinished:
            // Only a finished report resets the bar, so a failed file leaves its percentage for
            // the window to show where it stopped.
            gProgress = 0;
            CountEnd(false);
            break;
        case kReportFailed: {
            CountEnd(true);
            std::function<void()> notifier;
            {
                std::lock_guard lock(Globals().mutex);
                // The notifier is copied under the lock and called outside it, so it may itself
                // call SetDownloadFailureNotifier without deadlocking.
                notifier = Globals().failureNotifier;
            }
            if (notifier) notifier();
            break;
        }
        default:
            break;
    }
}

std::int32_t DownloadProgress() {
    return gProgress.load();
}

DownloadEnd LastDownloadEnd() {
    std::uint64_t packed = gEnd.load();
    // The low bit picks the status and the rest is the count; both come from one load.
    return DownloadEnd{packed >> 1, (packed & 1) ? kReportFailed : kReportFinished};
}

void SetDownloadFailureNotifier(std::function<void()> notifier) {
    std::lock_guard lock(Globals().mutex);
    Globals().failureNotifier = std::move(notifier);
}

DownloadStanding StandingOf(const FileTransfer* job) {
    if (job == nullptr) return DownloadStanding::Failed;
    if (!job->Ended()) return DownloadStanding::Running;
    return job->Result().state == TransferState::Finished ? DownloadStanding::Finished
                                                          : DownloadStanding::Failed;
}

ProgressStep TakeProgress(int downloadProgress, DownloadStanding standing) {
    ProgressStep step;
    switch (standing) {
        case DownloadStanding::Running:
            // The percentage is clamped to 0..100 in case a caller passes a value outside it.
            step.barPosition = std::clamp(downloadProgress, 0, 100);
            break;
        case DownloadStanding::Finished:
            step.stopTimer = true;
            // A finished download leaves barPosition at its default 0.
            break;
        case DownloadStanding::Failed:
            step.barPosition = std::clamp(downloadProgress, 0, 100);
            step.stopTimer = true;
            step.failed = true;
            break;
    }
    return step;
}

}  // namespace flvgrab
