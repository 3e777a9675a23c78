#include "engine/FileTransfer.h"

#include "engine/ContinueDecision.h"
#include "engine/ControlRecord.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that changes while it is fetched is started over this many times before giving up.
constexpr int kMostRestarts = 1;

void RemoveQuietly(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
}

}  // namespace

bool IsEnded(TransferState state) {
    return state == TransferState::Finished || state == TransferState::Failed ||
           state == TransferState::Stopped;
}

struct FileTransfer::Internals {
    std::string address;
    fs::path target;
    fs::path part;
    fs::path record;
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
    Clock::time_point lastProgress{};
    // Cuts the length request short; shared with its thread, which may outlive the transfer.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

    // The record as it stands, apart from `mutex`: blocks are reported while the downloader
    // holds its own lock, and the transfer never calls into the job while holding this one.
    std::mutex recordMutex;
    ControlRecord rec;
    ControlRecordWriter recordWriter;
    bool recordKept = false;  // the record file is there and up to date
    std::string recordProblem;

    bool StopAsked() const {
        std::lock_guard lock(mutex);
        return stopAsked;
    }

    // Progress from the downloader passes on; its end reports are replaced by the transfer's
    // own, made once the final name is in place.
    void Report(int status, std::int64_t total, std::int64_t downloaded) {
        if (status != kReportProgress) return;
        {
            std::lock_guard lock(mutex);
            progress.total = total;
            progress.done = downloaded;
            lastProgress = Clock::now();
        }
        if (observer.report) observer.report(status, total, downloaded);
    }

    // Each block that becomes whole is in the record before the next one: a kill loses at most
    // the blocks in flight. One write of a few hundred bytes, on the downloader's thread.
    void BlockWhole(std::int64_t block) {
        std::lock_guard lock(recordMutex);
        if (rec.length == kUnknownLength) {
            // A stream passes its blocks in order: the bytes before this block's end are there.
            rec.streamed = std::max(rec.streamed, (block + 1) * rec.blockSize);
        } else if (block < static_cast<std::int64_t>(rec.whole.size())) {
            rec.whole[static_cast<std::size_t>(block)] = true;
        }
        if (recordKept && !recordWriter.Update(rec, &recordProblem)) recordKept = false;
    }

    // Starts the record of this transfer; a transfer without one still runs.
    void StartRecord(ControlRecord start) {
        std::lock_guard lock(recordMutex);
        rec = std::move(start);
        recordProblem.clear();
        recordKept = recordWriter.Create(record, rec, &recordProblem);
    }

    // After the job: what went wrong with the record, once, for the notices.
    void EndRecord(std::vector<std::string>& notices) {
        std::lock_guard lock(recordMutex);
        recordWriter.Close();
        if (!recordProblem.empty())
            notices.push_back("cannot keep the control record (" + recordProblem +
                              "): a stopped transfer will start over");
        recordProblem.clear();
    }

    void Finish(TransferResult result) {
        {
            std::lock_guard lock(mutex);
            progress.state = result.state;
            this->result = result;
        }
        if (observer.ended) observer.ended(result);
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    }

    void ReportEnd(int status, std::int64_t total) {
        if (!observer.report) return;
        if (status == kReportFinished) {
            Clock::time_point last;
            {
                std::lock_guard lock(mutex);
                last = lastProgress;
            }
            std::this_thread::sleep_until(last + settings.tuning.finishedReportGap);
            observer.report(kReportFinished, total, total);
        } else {
            observer.report(kReportFailed, 0, 0);
        }
    }

    TransferResult Failed(TransferResult result, std::string why) {
        result.state = TransferState::Failed;
        result.reason = std::move(why);
        ReportEnd(kReportFailed, 0);
        return result;
    }

    TransferResult Run();
};

TransferResult FileTransfer::Internals::Run() {
    TransferResult result;
    result.target = target;
    DownloadTuning tuning = settings.tuning;
    tuning.retries = settings.retries;
    tuning.finishedReportGap = 0ms;  // the transfer makes the finished report itself
    const RequestLimits limits{tuning.connectTimeoutMs, tuning.silentLimit};
    std::shared_ptr<RateLimiter> limiter = settings.limiter;
    if (!limiter && settings.limitRate > 0)
        limiter = std::make_shared<RateLimiter>(settings.limitRate);
    const PartialWork work{address, settings.window,          part,
                           record,  settings.continuePartial, limits};
    const std::string recordAddress = WindowedAddress(address, settings.window);

    for (int attempt = 0;; ++attempt) {
        auto stopped = [&] {
            result.state = TransferState::Stopped;
            return result;
        };
        if (StopAsked()) return stopped();
        // Kept open: its answer becomes the first bytes of the download (dropped on every
        // other way out, when `opened` goes). A transfer that continues asks for what it lacks.
        FirstRequest ask = attempt == 0 ? ContinueRequest(work) : FirstRequest{};
        std::shared_ptr<OpenedFile> opened;
        RemoteFile remote;
        ContinuePlan plan;
        bool judged = attempt > 0;  // what is on disk has been weighed (or is not wanted)
        while (true) {
            opened = OpenedFile::Open(address, limits, DownloadReceiveBuffer(limiter.get()), cancel,
                                      ask, settings.window);
            remote = opened->Remote();
            if (StopAsked()) return stopped();
            if (std::string why = UnusableLengthAnswer(remote, address); !why.empty())
                return Failed(result, std::move(why));
            if (judged) break;
            judged = true;
            const std::int64_t told = remote.length ? *remote.length : kUnknownLength;
            if (ask.first == kNoRange) {
                plan = DecideContinue(work, remote, told, result.notices);
            } else if (remote.status == 206) {
                plan = DecideContinue(work, remote, told, result.notices);
                if (!plan.keep) {
                    // Starting over needs the file from byte 0.
                    ask = {};
                    continue;
                }
            } else {
                // The whole file instead of the range: a changed file says so in its validators
                // or length; otherwise the server takes no ranges.
                std::vector<std::string> why;
                if (DecideContinue(work, remote, told, why).keep || why.empty())
                    why = {"cannot continue " + part.filename().string() +
                           ": the server sent the whole file again (it takes no ranges); "
                           "starting over"};
                result.notices.insert(result.notices.end(), why.begin(), why.end());
            }
            break;
        }
        const bool lengthKnown = remote.length.has_value() && !plan.stream;
        const std::int64_t length = lengthKnown ? *remote.length : 0;
        result.total = length;
        {
            std::lock_guard lock(mutex);
            progress.total = length;  // 0: the server gives no length
        }

        std::error_code error;
        if (attempt == 0 && lengthKnown && !fs::exists(part, error) &&
            fs::is_regular_file(target, error) &&
            fs::file_size(target, error) == static_cast<std::uintmax_t>(length) && !error) {
            RemoveQuietly(record);  // left by a run killed just after its rename
            result.alreadyWhole = true;
            result.notices.push_back(target.filename().string() + " is already whole (" +
                                     std::to_string(length) + " bytes); nothing was fetched");
            Report(kReportProgress, length, length);
            ReportEnd(kReportFinished, length);
            result.state = TransferState::Finished;
            return result;
        }

        if (!plan.keep) {
            RemoveQuietly(part);
            RemoveQuietly(record);
        }
        if (lengthKnown) {
            StartRecord(ControlRecord{
                recordAddress, length, remote.etag, remote.lastModified, kDownloadBlockSize,
                plan.keep ? plan.whole
                          : std::vector<bool>(static_cast<std::size_t>(
                                (length + kDownloadBlockSize - 1) / kDownloadBlockSize)),
                0});
        } else {
            StartRecord(ControlRecord{recordAddress,
                                      kUnknownLength,
                                      remote.etag,
                                      remote.lastModified,
                                      kDownloadBlockSize,
                                      {},
                                      plan.kept});
        }

        DownloadRequest request;
        request.address = address;
        request.window = settings.window;
        request.target = part;
        request.connections = settings.connections;
        request.handler = [this](int status, std::int64_t total, std::int64_t downloaded) {
            Report(status, total, downloaded);
        };
        request.tuning = tuning;
        request.opened = std::move(opened);
        request.keepTarget = plan.keep;
        request.wholeBlocks = plan.whole;
        request.keptBytes = plan.kept;
        request.stream = plan.stream;
        request.blockWhole = [this](std::int64_t block) { BlockWhole(block); };
        request.limiter = limiter;
        std::string setupFailure;
        std::shared_ptr<DownloadJob> job = StartRangedDownload(std::move(request), &setupFailure);
        if (!job) {
            EndRecord(result.notices);
            if (!plan.keep) RemoveQuietly(record);
            return Failed(result,
                          setupFailure.empty() ? "the download could not start" : setupFailure);
        }
        result.resumed = job->Resumed();
        if (result.resumed > 0)
            result.notices.push_back("continued " + part.filename().string() + " from " +
                                     std::to_string(result.resumed) +
                                     (lengthKnown ? " of " + std::to_string(length) + " bytes"
                                                  : " bytes (the server gives no length)"));
        bool pause = false;
        bool stop = false;
        {
            std::lock_guard lock(mutex);
            this->job = job;
            progress.resumed = result.resumed;
            progress.done = std::max(progress.done, result.resumed);
            progress.state = pauseAsked ? TransferState::Paused : TransferState::Running;
            pause = pauseAsked;
            stop = stopAsked;
        }
        if (pause) job->Pause();
        if (stop) job->Stop();

        job->Wait();
        EndRecord(result.notices);
        const bool single = job->SingleConnection();  // never under `mutex`: see Pause
        {
            std::lock_guard lock(mutex);
            progress.singleConnection = single;
        }
        switch (job->State()) {
            case DownloadState::StopRequested:
                result.state = TransferState::Stopped;
                return result;
            case DownloadState::Failed:
                if (job->Changed() && attempt < kMostRestarts && !StopAsked()) {
                    result.notices.push_back(job->FailureReason() + "; starting over");
                    result.restarted = true;
                    result.resumed = 0;
                    continue;
                }
                return Failed(result, job->FailureReason().empty() ? "the download failed"
                                                                   : job->FailureReason());
            default:
                break;
        }
        fs::rename(part, target, error);
        if (error)
            return Failed(result, "cannot rename " + part.string() + " to " + target.string() +
                                      ": " + error.message());
        RemoveQuietly(record);
        result.total = job->TotalLength();
        {
            std::lock_guard lock(mutex);
            progress.total = result.total;
            progress.done = result.total;
        }
        ReportEnd(kReportFinished, result.total);
        result.state = TransferState::Finished;
        return result;
    }
}

FileTransfer::FileTransfer(std::unique_ptr<Internals> internals)
    : internals_(std::move(internals)) {}

FileTransfer::~FileTransfer() = default;

std::shared_ptr<FileTransfer> FileTransfer::Start(std::string address, fs::path target,
                                                  TransferSettings settings,
                                                  TransferObserver observer) {
    auto internals = std::make_unique<Internals>();
    internals->address = std::move(address);
    internals->target = std::move(target);
    internals->part = PartFileFor(internals->target);
    internals->record = ControlRecordFor(internals->target);
    internals->settings = std::move(settings);
    internals->observer = std::move(observer);
    internals->result.target = internals->target;
    internals->progress.state = TransferState::Starting;
    auto transfer = std::make_shared<FileTransfer>(std::move(internals));
    Internals* in = transfer->internals_.get();

    // The thread holds the handle, so the transfer lives until its end even when the caller
    // lets go of it.
    try {
        std::thread([transfer, in] { in->Finish(in->Run()); }).detach();
    } catch (const std::system_error& e) {
        TransferResult result;
        result.target = in->target;
        in->Finish(in->Failed(result, std::string("cannot start the transfer: ") + e.what()));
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

// The job is called outside the transfer's lock: the downloader reports to the transfer while
// it holds its own.
void FileTransfer::Pause() {
    std::shared_ptr<DownloadJob> job;
    {
        std::lock_guard lock(internals_->mutex);
        internals_->pauseAsked = true;
        job = internals_->job;
        if (internals_->progress.state == TransferState::Running)
            internals_->progress.state = TransferState::Paused;
    }
    if (job) job->Pause();
}

void FileTransfer::Resume() {
    std::shared_ptr<DownloadJob> job;
    {
        std::lock_guard lock(internals_->mutex);
        internals_->pauseAsked = false;
        job = internals_->job;
        if (internals_->progress.state == TransferState::Paused)
            internals_->progress.state = TransferState::Running;
    }
    if (job) job->Resume();
}

void FileTransfer::Stop() {
    std::shared_ptr<DownloadJob> job;
    {
        std::lock_guard lock(internals_->mutex);
        internals_->stopAsked = true;
        job = internals_->job;
    }
    *internals_->cancel = true;
    if (job) job->Stop();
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
