#include "engine/FileTransfer.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace flvgrab {

namespace fs = std::filesystem;

fs::path PartFileFor(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

bool IsEnded(TransferState state) {
    return state == TransferState::Finished || state == TransferState::Failed ||
           state == TransferState::Stopped;
}

struct FileTransfer::Internals {
    std::string address;
    fs::path target;
    TransferSettings settings;
    TransferObserver observer;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    TransferProgress progress;
    TransferResult result;
    bool stopAsked = false;
    bool pauseAsked = false;
    std::shared_ptr<DownloadJob> job;
    bool ended = false;
};

FileTransfer::FileTransfer(std::unique_ptr<Internals> internals)
    : internals_(std::move(internals)) {}

FileTransfer::~FileTransfer() = default;

std::shared_ptr<FileTransfer> FileTransfer::Start(std::string address, fs::path target,
                                                  TransferSettings settings,
                                                  TransferObserver observer) {
    auto internals = std::make_unique<Internals>();
    internals->address = std::move(address);
    internals->target = std::move(target);
    internals->settings = settings;
    internals->observer = std::move(observer);
    internals->result.target = internals->target;
    auto transfer = std::make_shared<FileTransfer>(std::move(internals));
    Internals* in = transfer->internals_.get();

    auto finish = [in](TransferResult result) {
        {
            std::lock_guard lock(in->mutex);
            in->progress.state = result.state;
            in->result = result;
        }
        if (in->observer.ended) in->observer.ended(result);
        std::lock_guard lock(in->mutex);
        in->ended = true;
        in->changed.notify_all();
    };

    // The thread holds the handle, so the transfer lives until its end even when the caller
    // lets go of it.
    auto body = [transfer, in, finish] {
        const fs::path part = PartFileFor(in->target);
        auto report = [in](int status, std::int64_t total, std::int64_t downloaded) {
            if (status == kReportProgress) {
                std::lock_guard lock(in->mutex);
                in->progress.total = total;
                in->progress.done = downloaded;
            }
            if (in->observer.report) in->observer.report(status, total, downloaded);
        };
        DownloadTuning tuning = in->settings.tuning;
        tuning.retriesPerBlock = in->settings.retries;
        std::string setupFailure;
        bool stopped = false;
        {
            std::lock_guard lock(in->mutex);
            stopped = in->stopAsked;
        }
        if (stopped) {
            TransferResult result;
            result.state = TransferState::Stopped;
            result.target = in->target;
            finish(result);
            return;
        }
        auto job = BeginRangedDownload(in->address, part, in->settings.connections, report, tuning,
                                       &setupFailure);
        TransferResult result;
        result.target = in->target;
        if (!job) {
            result.state = TransferState::Failed;
            result.reason = setupFailure.empty() ? "the download could not start" : setupFailure;
            finish(result);
            return;
        }
        {
            std::lock_guard lock(in->mutex);
            in->job = job;
            in->progress.total = job->TotalLength();
            in->progress.state = in->pauseAsked ? TransferState::Paused : TransferState::Running;
            if (in->pauseAsked) job->Pause();
            if (in->stopAsked) job->Stop();
        }
        job->Wait();
        result.total = job->TotalLength();
        {
            std::lock_guard lock(in->mutex);
            in->progress.singleConnection = job->SingleConnection();
        }
        switch (job->State()) {
            case DownloadState::Failed:
                result.state = TransferState::Failed;
                result.reason = job->FailureReason();
                if (result.reason.empty()) result.reason = "the download failed";
                break;
            case DownloadState::StopRequested:
                result.state = TransferState::Stopped;
                break;
            default: {
                std::error_code error;
                fs::rename(part, in->target, error);
                if (error) {
                    result.state = TransferState::Failed;
                    result.reason = "cannot rename " + part.string() + " to " +
                                    in->target.string() + ": " + error.message();
                } else {
                    result.state = TransferState::Finished;
                }
                break;
            }
        }
        finish(result);
    };

    {
        std::lock_guard lock(in->mutex);
        in->progress.state = TransferState::Starting;
    }
    try {
        std::thread(body).detach();
    } catch (const std::system_error& e) {
        TransferResult result;
        result.state = TransferState::Failed;
        result.reason = std::string("cannot start the transfer: ") + e.what();
        result.target = in->target;
        finish(result);
    }
    return transfer;
}

TransferProgress FileTransfer::Progress() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->progress;
}

const std::string& FileTransfer::Address() const {
    return internals_->address;
}

const fs::path& FileTransfer::Target() const {
    return internals_->target;
}

void FileTransfer::Pause() {
    std::lock_guard lock(internals_->mutex);
    internals_->pauseAsked = true;
    if (internals_->job) internals_->job->Pause();
    if (internals_->progress.state == TransferState::Running)
        internals_->progress.state = TransferState::Paused;
}

void FileTransfer::Resume() {
    std::lock_guard lock(internals_->mutex);
    internals_->pauseAsked = false;
    if (internals_->job) internals_->job->Resume();
    if (internals_->progress.state == TransferState::Paused)
        internals_->progress.state = TransferState::Running;
}

void FileTransfer::Stop() {
    std::lock_guard lock(internals_->mutex);
    internals_->stopAsked = true;
    if (internals_->job) internals_->job->Stop();
}

bool FileTransfer::Ended() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->ended;
}

void FileTransfer::Wait() const {
    std::unique_lock lock(internals_->mutex);
    internals_->changed.wait(lock, [this] { return internals_->ended; });
}

bool FileTransfer::WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(internals_->mutex);
    return internals_->changed.wait_for(lock, limit, [this] { return internals_->ended; });
}

TransferResult FileTransfer::Result() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->result;
}

}  // namespace flvgrab
