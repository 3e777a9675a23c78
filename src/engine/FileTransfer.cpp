#include "engine/FileTransfer.h"

#include "engine/ControlRecord.h"
#include "net/CurlSetup.h"
#include "net/HttpHead.h"
#include "net/Proxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bytes of the last whole block that are compared with the server's when it gives no
// validator.
constexpr std::int64_t kProbeBytes = 64 * 1024;
// A file that changes while it is fetched is started over this many times before giving up.
constexpr int kMostRestarts = 1;

void RemoveQuietly(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
}

std::optional<std::string> ReadAt(const fs::path& file, std::int64_t first, std::int64_t count) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(count), '\0');
    std::int64_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, bytes.data() + done, static_cast<size_t>(count - done),
                                static_cast<off_t>(first + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    close(fd);
    if (done != count) return std::nullopt;
    return bytes;
}

}  // namespace

fs::path PartFileFor(const fs::path& target) {
    fs::path part = target;
    part += ".part";
    return part;
}

bool IsEnded(TransferState state) {
    return state == TransferState::Finished || state == TransferState::Failed ||
           state == TransferState::Stopped;
}

std::optional<int> ParseRetries(std::string_view text, std::string* error) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 1000) {
        if (error) *error = "not a retry count: \"" + std::string(text) + "\" (0 to 1000)";
        return std::nullopt;
    }
    return value;
}

TransferSettings WithNetworkSettings(TransferSettings settings, const NetworkSettings& network,
                                     std::vector<std::string>* problems) {
    std::string why;
    if (!network.retries.empty()) {
        if (auto retries = ParseRetries(network.retries, &why)) {
            settings.retries = *retries;
        } else if (problems) {
            problems->push_back("[network] retries: " + why);
        }
    }
    if (!network.limitRate.empty()) {
        if (auto rate = ParseRate(network.limitRate, &why)) {
            settings.limitRate = *rate;
        } else if (problems) {
            problems->push_back("[network] limit_rate: " + why);
        }
    }
    return settings;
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

    struct Plan {
        bool keep = false;
        std::vector<bool> whole;
        bool stream = false;    // the file was started as a stream and goes on as one
        std::int64_t kept = 0;  // ... from this byte, the bytes before it kept
    };

    // The first request of a transfer that continues: the first run of missing blocks, with the
    // record's validator as If-Range, so nothing on disk comes again. The whole file
    // when there is nothing to continue (what is there is then judged by DecideContinue).
    FirstRequest ContinueRequest() const {
        std::error_code error;
        if (!settings.continuePartial || !fs::exists(part, error)) return {};
        const RecordReading reading = ReadControlRecord(record);
        if (reading.status != RecordReading::Valid) return {};
        const ControlRecord& rec = reading.record;
        if (rec.address != address || rec.blockSize != kDownloadBlockSize) return {};
        FirstRequest ask;
        ask.ifRange = IfRangeValue(rec.etag, rec.lastModified);
        if (rec.length == kUnknownLength) {
            if (rec.streamed > 0) ask.first = rec.streamed;
            return ask;
        }
        const auto missing = std::find(rec.whole.begin(), rec.whole.end(), false);
        if (missing == rec.whole.end()) return {};
        const auto end = std::find(missing, rec.whole.end(), true);
        ask.first = static_cast<std::int64_t>(missing - rec.whole.begin()) * rec.blockSize;
        // A run to the end of the file asks up to the length, as every run of the downloader.
        ask.last = end == rec.whole.end()
                       ? rec.length
                       : static_cast<std::int64_t>(end - rec.whole.begin()) * rec.blockSize - 1;
        return ask;
    }

    // Whether the partial work on disk can be continued against the server's file as it is now.
    // `length`: the server's, kUnknownLength when it gives none.
    Plan DecideContinue(const RemoteFile& remote, std::int64_t length,
                        std::vector<std::string>& notices) {
        Plan fresh;
        std::error_code error;
        if (!settings.continuePartial || !fs::exists(part, error)) return fresh;
        const std::string name = part.filename().string();
        auto over = [&](const std::string& why) {
            notices.push_back("cannot continue " + name + ": " + why + "; starting over");
            return fresh;
        };
        const RecordReading reading = ReadControlRecord(record);
        switch (reading.status) {
            case RecordReading::Missing:
                return over("its control record is missing");
            case RecordReading::Damaged:
                return over("its control record is damaged (" + reading.why + ")");
            case RecordReading::OtherVersion:
                return over("its control record " + reading.why);
            case RecordReading::Valid:
                break;
        }
        const ControlRecord& rec = reading.record;
        auto lengthText = [](std::int64_t n) {
            return n == kUnknownLength ? std::string("unknown") : std::to_string(n) + " bytes";
        };
        if (rec.address != address) return over("it was started from another address");
        if (rec.blockSize != kDownloadBlockSize)
            return over("it was written in blocks of " + std::to_string(rec.blockSize) + " bytes");
        const std::uintmax_t onDisk = fs::file_size(part, error);
        if (rec.length == kUnknownLength) {
            // A stream: its first `streamed` bytes, when the server sends the rest from there
            // and names the same version (a length the ranged answer may name now is only
            // checked by the end of the stream).
            if (rec.streamed == 0) return fresh;
            if (error || onDisk < static_cast<std::uintmax_t>(rec.streamed))
                return over("it is shorter than the " + std::to_string(rec.streamed) +
                            " bytes its record counts");
            if (remote.status != 206 || remote.bodyFirst != rec.streamed)
                return over("the server gives no length and did not send the rest from byte " +
                            std::to_string(rec.streamed));
            const bool same =
                (IsStrongETag(rec.etag) && rec.etag == remote.etag) ||
                (!rec.lastModified.empty() && rec.lastModified == remote.lastModified);
            if (!same)
                return over(
                    "the server gives no length and no validator that shows it is the same file");
            Plan plan;
            plan.keep = true;
            plan.stream = true;
            plan.kept = rec.streamed;
            return plan;
        }
        if (rec.length != length)
            return over("the file's length on the server changed from " + lengthText(rec.length) +
                        " to " + lengthText(length));
        if (error || onDisk != static_cast<std::uintmax_t>(length))
            return over("it is not " + std::to_string(length) + " bytes long");

        const bool recordNamesOne = !rec.etag.empty() || !rec.lastModified.empty();
        const bool serverNamesOne = !remote.etag.empty() || !remote.lastModified.empty();
        if (recordNamesOne || serverNamesOne) {
            if (IsStrongETag(rec.etag) && IsStrongETag(remote.etag)) {
                if (rec.etag != remote.etag)
                    return over("the file changed on the server (its ETag is now " + remote.etag +
                                ")");
            } else if (!rec.lastModified.empty() && !remote.lastModified.empty()) {
                if (rec.lastModified != remote.lastModified)
                    return over("the file changed on the server (modified " + remote.lastModified +
                                ")");
            } else {
                return over("the server's validators cannot tell whether it is the same file");
            }
        } else {
            // No validator on either side: compare the end of the last whole block.
            std::int64_t last = -1;
            for (std::int64_t k = static_cast<std::int64_t>(rec.whole.size()) - 1; k >= 0; --k) {
                if (rec.whole[static_cast<std::size_t>(k)]) {
                    last = k;
                    break;
                }
            }
            if (last < 0) return fresh;  // nothing on disk worth keeping
            if (remote.acceptRanges == "none")
                return over("the server gives no validator and takes no ranges");
            const std::int64_t blockEnd = std::min(length, (last + 1) * kDownloadBlockSize);
            const std::int64_t first = std::max(last * kDownloadBlockSize, blockEnd - kProbeBytes);
            const RequestLimits limits{settings.tuning.connectTimeoutMs,
                                       settings.tuning.silentLimit};
            const auto server = FetchBytes(address, first, blockEnd - first, limits, length);
            if (!server)
                return over(
                    "the server gives no validator and its bytes could not be compared "
                    "with those on disk");
            if (server != ReadAt(part, first, blockEnd - first))
                return over(
                    "the server gives no validator and its bytes differ from those on "
                    "disk");
        }
        Plan plan;
        plan.keep = true;
        plan.whole = rec.whole;
        return plan;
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

    for (int attempt = 0;; ++attempt) {
        auto stopped = [&] {
            result.state = TransferState::Stopped;
            return result;
        };
        if (StopAsked()) return stopped();
        // Kept open: its answer becomes the first bytes of the download (dropped on every
        // other way out, when `opened` goes). A transfer that continues asks for what it lacks.
        FirstRequest ask = attempt == 0 ? ContinueRequest() : FirstRequest{};
        std::shared_ptr<OpenedFile> opened;
        RemoteFile remote;
        Plan plan;
        bool judged = attempt > 0;  // what is on disk has been weighed (or is not wanted)
        while (true) {
            opened = OpenedFile::Open(
                address, limits,
                limiter ? limiter->ReceiveBuffer(kDownloadReceiveBuffer) : kDownloadReceiveBuffer,
                cancel, ask);
            remote = opened->Remote();
            if (StopAsked()) return stopped();
            if (!remote.reached) return Failed(result, remote.why);
            if (remote.status >= 400)
                return Failed(result, DescribeErrorStatus(remote.status, address));
            if (remote.length && *remote.length == 0)
                return Failed(result, "the server reports a length of 0 for " + address);
            if (judged) break;
            judged = true;
            const std::int64_t told = remote.length ? *remote.length : kUnknownLength;
            if (ask.first == kNoRange) {
                plan = DecideContinue(remote, told, result.notices);
            } else if (remote.status == 206) {
                plan = DecideContinue(remote, told, result.notices);
                if (!plan.keep) {
                    // Starting over needs the file from byte 0.
                    ask = {};
                    continue;
                }
            } else {
                // The whole file instead of the range: a changed file says so in its validators
                // or length; otherwise the server takes no ranges.
                std::vector<std::string> why;
                if (DecideContinue(remote, told, why).keep || why.empty())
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
                address, length, remote.etag, remote.lastModified, kDownloadBlockSize,
                plan.keep ? plan.whole
                          : std::vector<bool>(static_cast<std::size_t>(
                                (length + kDownloadBlockSize - 1) / kDownloadBlockSize)),
                0});
        } else {
            StartRecord(ControlRecord{address,
                                      kUnknownLength,
                                      remote.etag,
                                      remote.lastModified,
                                      kDownloadBlockSize,
                                      {},
                                      plan.kept});
        }

        DownloadSpec spec;
        spec.address = address;
        spec.target = part;
        spec.connections = settings.connections;
        spec.handler = [this](int status, std::int64_t total, std::int64_t downloaded) {
            Report(status, total, downloaded);
        };
        spec.tuning = tuning;
        spec.opened = std::move(opened);
        spec.keepTarget = plan.keep;
        spec.wholeBlocks = plan.whole;
        spec.keptBytes = plan.kept;
        spec.stream = plan.stream;
        spec.blockWhole = [this](std::int64_t block) { BlockWhole(block); };
        spec.limiter = limiter;
        std::string setupFailure;
        std::shared_ptr<DownloadJob> job = StartRangedDownload(std::move(spec), &setupFailure);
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
