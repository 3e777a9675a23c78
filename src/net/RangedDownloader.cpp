#include "net/RangedDownloader.h"

#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "net/SegmentMap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace flvgrab {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A tail is taken over only when its owner would need longer for it than two round trips and
// this much more: the new request pays one round trip, and the owner loses its connection.
constexpr auto kTakeOverMargin = 20ms;

// How often a connection with nothing to do looks again for a tail worth taking.
constexpr auto kIdleLook = 100ms;
// Received bytes wait at most this long for their write (and their progress report).
constexpr auto kLongestHold = 100ms;

bool WriteAll(int fd, const char* data, std::int64_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t written = pwrite(fd, data, static_cast<size_t>(size), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

enum class Outcome { Complete, Retry, Leave, Superseded };

}  // namespace

// ---- the job ----------------------------------------------------------------------------------

struct DownloadJob::Internals {
    // Fixed before the threads start.
    std::string address;
    DownloadReportHandler handler;
    DownloadTuning tuning;
    std::function<void(std::int64_t)> blockWhole;
    std::shared_ptr<RateLimiter> limiter;
    Validators validators;
    std::string ifRange;
    int fd = -1;
    std::int64_t totalLength = 0;
    std::int64_t blockCount = 0;
    int connections = 0;
    std::int64_t resumed = 0;
    bool plainWorker = false;  // connection 0 is the length request's, adopted
    SegmentMap::RunId plainRun = -1;
    // The server gives no length: one connection takes the answer as a stream, in order.
    bool streaming = false;
    bool rangesTaken = false;  // ... and says it takes ranges, so a cut stream goes on from there
    std::thread plainThread;   // its thread, which the dispatcher joins

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;             // the state, the blocks, the runs
    mutable std::condition_variable endChanged;  // only `ended`, for those who wait for the end
    DownloadState state = DownloadState::Running;
    SegmentMap map{0, kDownloadBlockSize};
    std::int64_t downloaded = 0;
    bool singleConnection = false;  // the server ignored ranges; one connection takes the file
    int taker = -1;                 // the connection that does
    bool plainStreaming = false;    // ... and is reading the length request's answer
    std::int64_t takerPos = 0;      // how far the connection that took the file over has come
    bool takerDone = false;
    std::string failure;
    bool changedOnServer = false;
    bool ended = false;
    bool streamDone = false;  // the stream's answer ended complete
    std::string streamStop;   // why the stream's last try stopped, when it stopped itself
    // The first answer's run holds its whole stretch until its rate is seen; then it keeps its
    // share, and the others take the rest, only when a block takes longer than a connection
    // costs (SplitDecision).
    bool splitPending = false;
    // What a new connection costs before its first byte, from the first answer.
    std::chrono::duration<double> connectionCost{0.0};
    Clock::time_point lastReport{};
    // What a request costs before its first byte, as seen lately.
    std::chrono::duration<double> roundTrip{0.0};
    struct TryTiming {
        Clock::time_point start;      // the request went out
        Clock::time_point firstByte;  // its first byte arrived (when bytes > 0)
        std::int64_t bytes = 0;
    };
    std::vector<TryTiming> timing;  // by run

    // Mirror "state is Failed or StopRequested" and singleConnection for the paths that read
    // them without the lock (curl's progress callback, chunks inside a claimed block).
    std::atomic<bool> leaving{false};
    std::atomic<bool> single{false};
    std::atomic<bool> paused{false};

    // Under the lock.
    void FailLocked(std::string why, bool fileChanged = false) {
        if (state == DownloadState::Failed) return;
        if (state != DownloadState::StopRequested) {
            state = DownloadState::Failed;
            failure = std::move(why);
            changedOnServer = fileChanged;
        }
        leaving = true;
        changed.notify_all();
    }
    void Fail(std::string why, bool fileChanged = false) {
        std::lock_guard lock(mutex);
        FailLocked(std::move(why), fileChanged);
    }
    bool Going() const { return state == DownloadState::Running || state == DownloadState::Paused; }

    TryTiming& Timing(SegmentMap::RunId id) {
        if (timing.size() <= static_cast<std::size_t>(id)) timing.resize(id + 1);
        return timing[static_cast<std::size_t>(id)];
    }

    // Whether a dry connection should take over the tail of this run now: when its owner would
    // need longer for what it has left than a new request's round trip (twice, for safety) and
    // a margin. An owner still waiting for its first byte that long is taken over too.
    bool WorthTakingOver(SegmentMap::RunId id, const SegmentMap::Run& run, Clock::time_point now) {
        const TryTiming& t = Timing(id);
        const double margin =
            2 * roundTrip.count() + std::chrono::duration<double>(kTakeOverMargin).count();
        if (t.bytes == 0) return std::chrono::duration<double>(now - t.start).count() > margin;
        // Speed since the first byte; too soon after it, the owner has not shown one yet.
        const double flowing = std::chrono::duration<double>(now - t.firstByte).count();
        if (flowing < std::chrono::duration<double>(kTakeOverMargin).count()) return false;
        const double speed = static_cast<double>(t.bytes) / flowing;
        return static_cast<double>(run.end - run.claimed) / speed > margin;
    }

    void SeenRoundTrip(std::chrono::microseconds cost) {
        std::lock_guard lock(mutex);
        roundTrip = roundTrip.count() == 0 ? std::chrono::duration<double>(cost)
                                           : (roundTrip + std::chrono::duration<double>(cost)) / 2;
    }

    // Under the lock: the first answer has shown whether splitting pays. `split`: its run keeps
    // its share and the rest is free for the other connections.
    void DecideSplit(bool split) {
        if (!splitPending) return;
        splitPending = false;
        if (split && plainRun >= 0 && Going() && !singleConnection && map.Get(plainRun).active)
            map.Shorten(plainRun, std::max(1, connections - map.ActiveRuns() + 1));
        changed.notify_all();
    }
};

namespace {

using Internals = DownloadJob::Internals;
using RunId = SegmentMap::RunId;

std::string RangeText(std::int64_t first, std::int64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

// One request of a connection for the rest of its run (or, once it has taken the file over,
// for the rest of the file).
class RunTry : public RangeConnection::Receiver {
  public:
    // `plain`: the answer to the length request, the file from byte 0, or (`ranged`) from `pos`
    // when a transfer that continues asked for what it lacks.
    RunTry(Internals& job, int worker, RunId run, std::int64_t pos, std::int64_t last,
           bool wholeFile, bool plain = false, bool ranged = false)
        : job_(job),
          worker_(worker),
          run_(run),
          pos_(pos),
          last_(last),
          wholeFile_(wholeFile),
          plain_(plain),
          asked_(plain && !ranged ? kNoRange : pos),
          flushSize_(job.limiter ? 0 : kDownloadReceiveBuffer) {
        buffer_.reserve(static_cast<std::size_t>(flushSize_));
        if (plain_) measuring_ = true;
    }

    bool Head(const HttpHead& head) override {
        const AnswerVerdict verdict =
            JudgeAnswer(head, asked_, last_, job_.totalLength, job_.validators);
        switch (verdict.kind) {
            case AnswerVerdict::Partial:
                bodyOffset_ = verdict.bodyOffset;
                if (plain_) {
                    std::lock_guard lock(job_.mutex);
                    job_.plainStreaming = true;
                }
                return true;
            case AnswerVerdict::Whole: {
                // The whole file, whatever range was asked for. The first connection to see
                // this takes the file over; the others leave their runs to it.
                std::lock_guard lock(job_.mutex);
                if (!job_.singleConnection) {
                    job_.singleConnection = true;
                    job_.single = true;
                    if (job_.plainStreaming && worker_ != 0) {
                        // The length request's answer is the whole file already flowing from
                        // byte 0: its connection goes on with it.
                        job_.taker = 0;
                        job_.takerPos = job_.map.Get(job_.plainRun).written;
                    } else {
                        job_.taker = worker_;
                        job_.takerPos = 0;
                    }
                    job_.downloaded = job_.takerPos;
                    job_.map.ReleaseAll();
                    job_.changed.notify_all();
                }
                if (job_.taker != worker_) return StopWith(Outcome::Superseded);
                if (!wholeFile_) {
                    wholeFile_ = true;
                    pos_ = 0;
                }
                bodyOffset_ = 0;
                return true;
            }
            case AnswerVerdict::Changed:
                job_.Fail(verdict.why, true);
                return StopWith(Outcome::Leave);
            case AnswerVerdict::Retry:
                return StopWith(Outcome::Retry, verdict.why);
            case AnswerVerdict::Fail:
                job_.Fail(verdict.why);
                return StopWith(Outcome::Leave);
        }
        return false;
    }

    bool Body(const char* data, std::size_t size) override {
        if (measuring_) Measure(static_cast<std::int64_t>(size));
        const std::int64_t chunkFirst = bodyOffset_;
        const std::int64_t chunkEnd = bodyOffset_ + static_cast<std::int64_t>(size);
        bodyOffset_ = chunkEnd;
        // Skip what lies before pos (a repeated whole-file answer); keep nothing past the end
        // of the run as it stands now.
        const std::int64_t from = std::max(chunkFirst, pos_);
        std::int64_t to = 0;
        if (!wholeFile_ && chunkEnd <= claimedEnd_ && !job_.leaving && !job_.single) {
            to = chunkEnd;  // inside what this connection has claimed already
        } else {
            std::lock_guard lock(job_.mutex);
            if (job_.singleConnection && job_.taker != worker_)
                return StopWith(Outcome::Superseded);
            if (!job_.Going()) return StopWith(Outcome::Leave);
            if (job_.singleConnection && !wholeFile_) wholeFile_ = true;  // chosen as the taker
            if (wholeFile_) {
                to = std::min(chunkEnd, job_.totalLength);
            } else {
                // Through the end of the block the chunk ends in (never past the run's end):
                // a take-over starts past that block anyway, and the chunks up to there need
                // no lock.
                const std::int64_t last = std::max(from, chunkEnd) - 1;
                claimedEnd_ = job_.map.Claim(run_, job_.map.BlockEnd(job_.map.BlockOf(last)));
                to = std::min(chunkEnd, claimedEnd_);
            }
        }
        if (to > from) {
            // Gathered into one write of up to kDownloadReceiveBuffer bytes: curl hands the
            // body over in pieces of 16 KiB, and writes that small, from several connections
            // into one file, cost the system more than the copy.
            if (!buffer_.empty() &&
                bufferFirst_ + static_cast<std::int64_t>(buffer_.size()) != from && !Flush())
                return false;
            const Clock::time_point now = Clock::now();
            if (buffer_.empty()) {
                bufferFirst_ = from;
                bufferSince_ = now;
            }
            buffer_.append(data + (from - chunkFirst), static_cast<std::size_t>(to - from));
            pos_ = to;
            const std::int64_t blockEnd = job_.map.BlockEnd(job_.map.BlockOf(bufferFirst_));
            // A slow connection still shows its progress (and records its blocks) promptly.
            if (static_cast<std::int64_t>(buffer_.size()) >= flushSize_ || pos_ >= blockEnd ||
                now - bufferSince_ >= kLongestHold) {
                if (!Flush()) return false;
            }
        }
        if (job_.limiter || job_.paused) {
            if (!Flush()) return false;
            std::unique_lock lock(job_.mutex);
            if (job_.limiter) {
                const auto wait = job_.limiter->Take(static_cast<std::int64_t>(size));
                if (wait.count() > 0)
                    job_.changed.wait_for(lock, wait, [this] { return !job_.Going(); });
            }
            job_.changed.wait(lock, [this] { return job_.state != DownloadState::Paused; });
        }
        if (job_.leaving) {
            Flush();
            return StopWith(Outcome::Leave);
        }
        lastByte_ = Clock::now();  // a pause or a wait for the rate is not silence

        if (chunkEnd > to) {
            if (!Flush()) return false;
            if (wholeFile_ && chunkEnd > job_.totalLength) {
                job_.Fail("the server sent more than the " + std::to_string(job_.totalLength) +
                          " bytes it announced");
                return StopWith(Outcome::Leave);
            }
            if (!wholeFile_) return StopWith(Outcome::Complete);  // the run's end is reached
        }
        return true;
    }

    // Writes what has been gathered, then counts it: progress, blocks that became whole. False
    // (the try stops) when the write fails.
    bool Flush() {
        if (buffer_.empty()) return true;
        const std::int64_t first = bufferFirst_;
        const std::int64_t written = static_cast<std::int64_t>(buffer_.size());
        if (!WriteAll(job_.fd, buffer_.data(), written, first)) {
            job_.Fail(std::string("cannot write the target file: ") + std::strerror(errno));
            buffer_.clear();
            return StopWith(Outcome::Leave);
        }
        buffer_.clear();
        const std::int64_t end = first + written;
        gained_ += written;
        std::vector<std::int64_t> became;
        {
            std::lock_guard lock(job_.mutex);
            if (wholeFile_) job_.takerPos = end;
            became = wholeFile_ ? job_.map.WholeUpTo(end) : job_.map.Written(run_, end);
            job_.downloaded += written;
            job_.handler(kReportProgress, job_.totalLength, job_.downloaded);
            job_.lastReport = Clock::now();
            if (!wholeFile_) {
                Internals::TryTiming& timing = job_.Timing(run_);
                if (timing.bytes == 0) timing.firstByte = Clock::now();
                timing.bytes += written;
            }
            if (!became.empty()) job_.changed.notify_all();
        }
        if (job_.blockWhole)
            for (std::int64_t block : became) job_.blockWhole(block);
        return true;
    }

    // At the end of the try: what is gathered goes to the file. A first answer cut before its
    // rate showed leaves the rest of its stretch to the others.
    ~RunTry() override {
        Flush();
        if (measuring_) {
            std::lock_guard lock(job_.mutex);
            job_.DecideSplit(true);
        }
    }

    bool KeepGoing() override {
        if (job_.leaving) return false;
        if (measuring_) Measure(0);
        if (Clock::now() - lastByte_ > job_.tuning.silentLimit) {
            silent_ = true;
            return false;
        }
        return true;
    }

    bool StopWith(Outcome outcome, std::string why = {}) {
        stop_ = outcome;
        stopped_ = true;
        why_ = std::move(why);
        return false;
    }

    // The first answer against what a new connection costs: a block that does not arrive
    // within the time a new connection needs for its first byte is worth a connection of its
    // own. Timed from the first body byte by the clock, not by a rate from the first pieces
    // (those may have waited in the socket, and arrive at once).
    void Measure(std::int64_t size) {
        const Clock::time_point now = Clock::now();
        if (size > 0 && !sawBody_) {
            sawBody_ = true;
            firstBodyAt_ = now;
        }
        sampled_ += size;
        if (!sawBody_) return;
        std::lock_guard lock(job_.mutex);
        if (!job_.splitPending) {
            measuring_ = false;
            return;
        }
        const double elapsed = std::chrono::duration<double>(now - firstBodyAt_).count();
        if (sampled_ >= job_.map.BlockSize()) {
            job_.DecideSplit(false);  // a whole block came quicker than a connection costs
        } else if (elapsed > job_.connectionCost.count()) {
            job_.DecideSplit(true);
        } else {
            return;
        }
        measuring_ = false;
    }

    std::int64_t Pos() const { return pos_; }
    std::int64_t Gained() const { return gained_; }
    bool WholeFile() const { return wholeFile_; }
    bool Silent() const { return silent_; }
    bool Stopped() const { return stopped_; }
    Outcome Stop() const { return stop_; }
    const std::string& Why() const { return why_; }

  private:
    Internals& job_;
    int worker_;
    RunId run_;
    std::int64_t pos_;   // next byte to write
    std::int64_t last_;  // last byte asked for, for messages
    bool wholeFile_;
    bool plain_;
    std::int64_t asked_;  // the first byte asked for, kNoRange for the whole file
    bool measuring_ = false;
    bool sawBody_ = false;
    Clock::time_point firstBodyAt_{};
    std::int64_t sampled_ = 0;
    std::int64_t claimedEnd_ = 0;      // this connection may write up to here without asking
    std::string buffer_;               // received, not yet written
    std::int64_t bufferFirst_ = 0;     // file offset of buffer_[0]
    Clock::time_point bufferSince_{};  // when buffer_[0] arrived
    std::int64_t flushSize_;
    std::int64_t bodyOffset_ = 0;  // file offset of the next body byte
    std::int64_t gained_ = 0;      // bytes written by this try
    Clock::time_point lastByte_ = Clock::now();
    bool silent_ = false;
    bool stopped_ = false;
    Outcome stop_ = Outcome::Retry;
    std::string why_;
};

// Fetches the rest of a run over the connection, asking again from where a try stopped.
// `wholeFile` is set when the connection took the whole file over.
Outcome FetchRun(RangeConnection& connection, Internals& job, int worker, RunId run,
                 bool& wholeFile) {
    std::int64_t pos = 0;
    {
        std::lock_guard lock(job.mutex);
        pos = wholeFile ? job.takerPos : job.map.Get(run).written;
    }
    int idleTries = 0;  // tries in a row that brought nothing
    while (true) {
        std::int64_t end = 0;
        {
            std::lock_guard lock(job.mutex);
            if (!job.Going()) return Outcome::Leave;
            end = wholeFile ? job.totalLength : job.map.Get(run).end;
            if (pos >= end) return Outcome::Complete;
            if (!wholeFile) job.Timing(run) = {Clock::now(), {}, 0};
        }
        // A range that runs to the end of the file asks up to the length itself, one past
        // the last byte, as the servers this was written for expect; the server clips it.
        const std::int64_t last = end == job.totalLength ? job.totalLength : end - 1;
        RunTry t(job, worker, run, pos, last, wholeFile);
        const RangeConnection::Outcome answer = connection.Fetch(pos, last, job.ifRange, t);
        t.Flush();
        if (answer.headSeen && answer.cost.count() > 0) job.SeenRoundTrip(answer.cost);
        if (t.Stopped() && (t.Stop() == Outcome::Superseded || t.Stop() == Outcome::Leave))
            return t.Stop();
        wholeFile = t.WholeFile();
        pos = t.Pos();
        if (t.Stopped() && t.Stop() == Outcome::Complete) continue;
        if (job.leaving) return Outcome::Leave;
        {
            std::lock_guard lock(job.mutex);
            end = wholeFile ? job.totalLength : job.map.Get(run).end;
        }
        if (pos >= end) return Outcome::Complete;

        // The try ended early: the body was short, the connection dropped or went silent, or
        // the answer was one worth asking again for.
        std::string why;
        if (t.Stopped() && !t.Why().empty()) {
            why = t.Why();
        } else if (t.Silent()) {
            why = "nothing arrived for " + std::to_string(job.tuning.silentLimit.count()) +
                  " ms during " + RangeText(pos, last);
        } else if (answer.code != CURLE_OK) {
            why = answer.why + " during " + RangeText(pos, last);
        } else {
            why = "the answer to " + RangeText(pos, last) + " ended " + std::to_string(end - pos) +
                  " bytes short";
        }
        if (t.Gained() > 0) {
            idleTries = 0;  // progress: ask again at once
            continue;
        }
        if (idleTries >= job.tuning.retries) {
            job.Fail(why + " (" + std::to_string(idleTries + 1) +
                     " tries in a row brought nothing)");
            return Outcome::Leave;
        }
        ++idleTries;
        const auto pause = std::min<std::chrono::milliseconds>(
            job.tuning.firstBackOff * (std::int64_t{1} << std::min(idleTries - 1, 20)),
            job.tuning.maxBackOff);
        std::unique_lock lock(job.mutex);
        job.changed.wait_for(lock, pause, [&] {
            return job.state == DownloadState::Failed || job.state == DownloadState::StopRequested;
        });
        if (job.state == DownloadState::Failed || job.state == DownloadState::StopRequested)
            return Outcome::Leave;
    }
}

// ---- an answer without a length -------------------------------------------------------------

// One request of a stream: the body is written in order from `pos`. A 206 must start there; a
// 200 is the file from byte 0 again (the server takes no ranges), and the stream starts over.
class StreamTry : public RangeConnection::Receiver {
  public:
    StreamTry(Internals& job, std::int64_t pos, bool askedRange)
        : job_(job), pos_(pos), askedRange_(askedRange) {}

    bool Head(const HttpHead& head) override {
        if ((head.status == 200 || head.status == 206) && !head.contentEncoding.empty() &&
            head.contentEncoding != "identity") {
            job_.Fail("the server sent the file encoded (" + head.contentEncoding + ")");
            return false;
        }
        const bool otherVersion =
            (!job_.validators.etag.empty() && !head.etag.empty() &&
             head.etag != job_.validators.etag) ||
            (!job_.validators.lastModified.empty() && !head.lastModified.empty() &&
             head.lastModified != job_.validators.lastModified);
        if (head.status == 206) {
            const auto range = ParseContentRange(head.contentRange);
            if (otherVersion) {
                job_.Fail("the file changed on the server while it was fetched", true);
                return false;
            }
            if (!range || range->first != pos_)
                return Stop("the server answered bytes " + std::to_string(pos_) +
                            "- with the range \"" + head.contentRange + "\"");
            return true;
        }
        if (head.status == 200) {
            if (askedRange_ && (otherVersion || (job_.validators.ifRangeSent && head.etag.empty() &&
                                                 head.lastModified.empty()))) {
                job_.Fail("the file changed on the server while it was fetched", true);
                return false;
            }
            if (pos_ > 0) {
                // The whole file again: what is on disk is overwritten from byte 0.
                std::lock_guard lock(job_.mutex);
                job_.downloaded = 0;
                pos_ = 0;
            }
            return true;
        }
        const std::string why = "the server answered " + std::to_string(head.status);
        if (!(head.status >= 500 || head.status == 408 || head.status == 429))
            job_.Fail(why + " for " + job_.address);
        return Stop(why);
    }

    // Why the try stopped, kept in the job too: an adopted try is gone when its end is looked at.
    bool Stop(std::string why) {
        why_ = std::move(why);
        std::lock_guard lock(job_.mutex);
        job_.streamStop = why_;
        return false;
    }

    bool Body(const char* data, std::size_t size) override {
        if (!WriteAll(job_.fd, data, static_cast<std::int64_t>(size), pos_)) {
            job_.Fail(std::string("cannot write the target file: ") + std::strerror(errno));
            return false;
        }
        const std::int64_t before = pos_;
        pos_ += static_cast<std::int64_t>(size);
        gained_ += static_cast<std::int64_t>(size);
        lastByte_ = Clock::now();
        const std::int64_t block = job_.map.BlockSize();
        {
            std::unique_lock lock(job_.mutex);
            job_.downloaded = pos_;
            // Progress with no total: the length is not known until the end.
            job_.handler(kReportProgress, 0, pos_);
            job_.lastReport = lastByte_;
            if (job_.limiter) {
                const auto wait = job_.limiter->Take(static_cast<std::int64_t>(size));
                if (wait.count() > 0)
                    job_.changed.wait_for(lock, wait, [this] { return !job_.Going(); });
            }
            job_.changed.wait(lock, [this] { return job_.state != DownloadState::Paused; });
        }
        // Blocks that the stream has passed: the record can note them as on disk.
        if (job_.blockWhole)
            for (std::int64_t k = before / block; (k + 1) * block <= pos_; ++k) job_.blockWhole(k);
        lastByte_ = Clock::now();
        return !job_.leaving;
    }

    bool KeepGoing() override {
        if (job_.leaving) return false;
        if (Clock::now() - lastByte_ > job_.tuning.silentLimit) {
            silent_ = true;
            return false;
        }
        return true;
    }

    std::int64_t Pos() const { return pos_; }
    std::int64_t Gained() const { return gained_; }
    bool Silent() const { return silent_; }
    const std::string& Why() const { return why_; }

  private:
    Internals& job_;
    std::int64_t pos_;
    bool askedRange_;
    std::int64_t gained_ = 0;
    Clock::time_point lastByte_ = Clock::now();
    bool silent_ = false;
    std::string why_;
};

// Ends a stream that arrived whole: its length is now known.
void StreamEnded(Internals& job, std::int64_t length) {
    if (ftruncate(job.fd, static_cast<off_t>(length)) != 0) {
        job.Fail(std::string("cannot end the target file: ") + std::strerror(errno));
        return;
    }
    std::lock_guard lock(job.mutex);
    job.totalLength = length;
    job.downloaded = length;
    job.streamDone = true;
    job.handler(kReportProgress, length, length);
    job.lastReport = Clock::now();
}

// After a stream's try: whether it ended complete; otherwise asks again, from where it stopped
// when the server takes ranges, else from byte 0, until tries in a row bring nothing.
// Only a try that gets further than any before counts as progress: a server without ranges that
// cuts every answer at the same place would otherwise be asked forever.
void StreamWorker(Internals& job, std::unique_ptr<RangeConnection> connection, std::int64_t pos,
                  bool complete, const std::string& firstWhy, bool gained) {
    int idleTries = 0;
    std::string why = firstWhy;
    std::int64_t furthest = pos;
    while (!complete) {
        if (job.leaving) return;
        if (!gained) {
            if (idleTries >= job.tuning.retries) {
                job.Fail(why + " (" + std::to_string(idleTries + 1) +
                         " tries in a row brought nothing)");
                return;
            }
            ++idleTries;
            const auto pause = std::min<std::chrono::milliseconds>(
                job.tuning.firstBackOff * (std::int64_t{1} << std::min(idleTries - 1, 20)),
                job.tuning.maxBackOff);
            std::unique_lock lock(job.mutex);
            job.changed.wait_for(lock, pause, [&] { return !job.Going(); });
            if (!job.Going()) return;
        } else {
            idleTries = 0;
        }
        if (!job.rangesTaken) pos = 0;
        const bool ranged = pos > 0;
        {
            std::lock_guard lock(job.mutex);
            job.streamStop.clear();
        }
        StreamTry t(job, pos, ranged);
        const RangeConnection::Outcome answer =
            ranged ? connection->Fetch(pos, kNoRange, job.ifRange, t)
                   : connection->Fetch(kNoRange, 0, {}, t);
        if (job.leaving) return;
        pos = t.Pos();
        gained = pos > furthest;
        furthest = std::max(furthest, pos);
        complete = answer.code == CURLE_OK && t.Why().empty() && answer.headSeen;
        why = !t.Why().empty() ? t.Why()
              : t.Silent()
                  ? "nothing arrived for " + std::to_string(job.tuning.silentLimit.count()) + " ms"
              : answer.code != CURLE_OK ? answer.why
                                        : "the answer ended early";
    }
    StreamEnded(job, pos);
}

std::unique_ptr<RangeConnection> MakeConnection(const Internals& job) {
    const long buffer =
        job.limiter ? job.limiter->ReceiveBuffer(kDownloadReceiveBuffer) : kDownloadReceiveBuffer;
    return std::make_unique<RangeConnection>(job.address, job.tuning.connectTimeoutMs, buffer);
}

// Ends the run a connection held: its blocks that are not whole are free again.
bool EndRun(Internals& job, RunId run, Outcome outcome, bool wholeFile) {
    std::lock_guard lock(job.mutex);
    if (run == job.plainRun) job.DecideSplit(false);
    if (!job.singleConnection) job.map.Release(run);
    job.changed.notify_all();
    if (wholeFile) {
        job.takerDone = outcome == Outcome::Complete;
        return false;
    }
    return outcome != Outcome::Leave && outcome != Outcome::Superseded;
}

// One connection: fetches `first` (a run it holds already) to its end, then takes runs until
// nothing is left that it could do.
void Worker(Internals& job, int self, std::unique_ptr<RangeConnection> connection,
            std::optional<RunId> first, bool firstWholeFile = false) {
    if (!connection->Usable()) {
        job.Fail("cannot make a connection handle");
        return;
    }
    if (first) {
        bool wholeFile = firstWholeFile;
        const Outcome outcome = FetchRun(*connection, job, self, *first, wholeFile);
        if (!EndRun(job, *first, outcome, wholeFile)) return;
    }
    while (true) {
        RunId run = 0;
        {
            std::unique_lock lock(job.mutex);
            while (true) {
                job.changed.wait(lock, [&] { return job.state != DownloadState::Paused; });
                if (job.state != DownloadState::Running || job.singleConnection ||
                    job.map.AllWhole())
                    return;
                std::optional<RunId> taken =
                    job.map.TakeFree(job.connections - job.map.ActiveRuns());
                if (!taken) {
                    const auto now = Clock::now();
                    // The first answer's run is not taken over before its rate has shown.
                    taken = job.map.TakeTail([&](RunId id, const SegmentMap::Run& r) {
                        return !(job.splitPending && id == job.plainRun) &&
                               job.WorthTakingOver(id, r, now);
                    });
                }
                if (taken) {
                    run = *taken;
                    job.Timing(run) = {Clock::now(), {}, 0};
                    break;
                }
                if (job.map.ActiveRuns() == 0) return;  // nothing left that anyone could do
                job.changed.wait_for(lock, kIdleLook);
            }
        }
        bool wholeFile = false;
        const Outcome outcome = FetchRun(*connection, job, self, run, wholeFile);
        if (!EndRun(job, run, outcome, wholeFile)) return;
    }
}

void Dispatcher(std::shared_ptr<DownloadJob> keep) {
    Internals& job = keep->internals();
    std::vector<std::thread> workers;
    // The length request's connection, when adopted, is connection 0 and runs on its own thread.
    if (job.streaming && !job.plainWorker) {
        const std::int64_t from = job.resumed;
        workers.emplace_back([&job, from] {
            StreamWorker(job, MakeConnection(job), from, false, "the answer ended early", true);
        });
    }
    for (int i = job.plainWorker ? 1 : 0; !job.streaming && i < job.connections; ++i) {
        try {
            workers.emplace_back([&job, i] { Worker(job, i, MakeConnection(job), std::nullopt); });
        } catch (const std::system_error& e) {
            job.Fail(std::string("cannot start a connection: ") + e.what());
            break;
        }
    }
    for (std::thread& worker : workers) worker.join();
    if (job.plainThread.joinable()) job.plainThread.join();

    DownloadState state;
    std::int64_t downloaded;
    Clock::time_point lastReport;
    {
        std::lock_guard lock(job.mutex);
        if (job.Going()) {
            const bool complete = job.streaming          ? job.streamDone
                                  : job.singleConnection ? job.takerDone
                                                         : job.map.AllWhole();
            if (!complete || job.downloaded != job.totalLength)
                job.FailLocked("not every byte of the file arrived");
        }
        state = job.state;
        downloaded = job.downloaded;
        lastReport = job.lastReport;
    }
    if (state == DownloadState::Failed) {
        job.handler(kReportFailed, 0, 0);
    } else if (state != DownloadState::StopRequested) {
        std::this_thread::sleep_until(lastReport + job.tuning.finishedReportGap);
        job.handler(kReportFinished, job.totalLength, downloaded);
    }
    close(job.fd);
    std::lock_guard lock(job.mutex);
    job.fd = -1;
    job.ended = true;
    job.changed.notify_all();
    job.endChanged.notify_all();
}

}  // namespace

// ---- DownloadJob ------------------------------------------------------------------------------

DownloadJob::DownloadJob(std::unique_ptr<Internals> internals) : internals_(std::move(internals)) {}

DownloadJob::~DownloadJob() {
    if (internals_ && internals_->fd >= 0) close(internals_->fd);
}

DownloadState DownloadJob::State() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->state;
}

void DownloadJob::Pause() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->state == DownloadState::Running && !internals_->ended) {
        internals_->state = DownloadState::Paused;
        internals_->paused = true;
    }
    internals_->changed.notify_all();
}

void DownloadJob::Resume() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->state == DownloadState::Paused) internals_->state = DownloadState::Running;
    internals_->paused = false;
    internals_->changed.notify_all();
}

void DownloadJob::Stop() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->ended) return;
    if (internals_->Going()) {
        internals_->state = DownloadState::StopRequested;
        internals_->leaving = true;
        internals_->paused = false;
    }
    internals_->changed.notify_all();
}

bool DownloadJob::Ended() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->ended;
}

void DownloadJob::Wait() const {
    std::unique_lock lock(internals_->mutex);
    internals_->endChanged.wait(lock, [this] { return internals_->ended; });
}

bool DownloadJob::WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(internals_->mutex);
    return internals_->endChanged.wait_for(lock, limit, [this] { return internals_->ended; });
}

std::int64_t DownloadJob::TotalLength() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->totalLength;
}
std::int64_t DownloadJob::BlockCount() const {
    return internals_->blockCount;
}
int DownloadJob::Connections() const {
    return internals_->connections;
}
std::int64_t DownloadJob::Resumed() const {
    return internals_->resumed;
}

std::int64_t DownloadJob::Downloaded() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->downloaded;
}

bool DownloadJob::SingleConnection() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->singleConnection;
}

std::string DownloadJob::FailureReason() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->failure;
}

bool DownloadJob::Changed() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->changedOnServer;
}

// ---- start --------------------------------------------------------------------------------

std::shared_ptr<DownloadJob> StartRangedDownload(DownloadSpec spec, std::string* setupFailure) {
    auto fail = [&](std::string why) -> std::shared_ptr<DownloadJob> {
        if (setupFailure) *setupFailure = std::move(why);
        if (spec.handler) spec.handler(kReportFailed, 0, 0);
        return nullptr;
    };

    const RequestLimits limits{spec.tuning.connectTimeoutMs, spec.tuning.silentLimit};
    std::shared_ptr<OpenedFile> opened = std::move(spec.opened);
    if (!opened) {
        opened = OpenedFile::Open(spec.address, limits,
                                  spec.limiter ? spec.limiter->ReceiveBuffer(kDownloadReceiveBuffer)
                                               : kDownloadReceiveBuffer);
    }
    const RemoteFile remote = opened->Remote();
    if (!remote.reached) return fail(remote.why);
    if (remote.status >= 400) {
        // An error page is not the file: leave whatever is at the target alone.
        return fail(DescribeErrorStatus(remote.status, spec.address));
    }
    if (remote.length && *remote.length == 0)
        return fail("the server reports a length of 0 for " + spec.address);
    // Without a length, the answer is taken as a stream; a kept start must be where it begins.
    const bool streaming = !remote.length || spec.stream;
    if (streaming && spec.keepTarget && remote.bodyFirst != spec.keptBytes)
        return fail("the server's answer does not start at byte " + std::to_string(spec.keptBytes));
    const std::int64_t length = streaming ? 0 : *remote.length;
    const std::string& target = spec.target.native();

    int fd = -1;
    if (spec.keepTarget && streaming) {
        fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("cannot open " + target + ": " + std::strerror(errno));
        if (ftruncate(fd, static_cast<off_t>(spec.keptBytes)) != 0) {
            close(fd);
            return fail("cannot cut " + target + " to its kept bytes: " + std::strerror(errno));
        }
    } else if (streaming) {
        fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail("cannot create " + target + ": " + std::strerror(errno));
    } else if (spec.keepTarget) {
        fd = open(target.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return fail("cannot open " + target + ": " + std::strerror(errno));
        struct stat info {};
        if (fstat(fd, &info) != 0 || info.st_size != length) {
            close(fd);
            return fail(target + " is not " + std::to_string(length) + " bytes long");
        }
    } else {
        struct stat before {};
        const bool existed = stat(target.c_str(), &before) == 0;
        fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fail("cannot create " + target + ": " + std::strerror(errno));
        // Set-up failures from here on take back what this start made.
        auto undo = [&](std::string why) {
            if (!existed) {
                unlink(target.c_str());
            } else if (ftruncate(fd, 0) != 0) {
                // Nothing more to do: the start fails either way.
            }
            close(fd);
            return fail(std::move(why));
        };
        // The whole length at once, so blocks can be written in any order; reserving the space
        // now turns a full disk into a failed start rather than a failure half-way.
        if (ftruncate(fd, static_cast<off_t>(length)) != 0)
            return undo("cannot make " + target + " " + std::to_string(length) +
                        " bytes long: " + std::strerror(errno));
        const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(length));
        if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL)
            return undo("cannot reserve " + std::to_string(length) + " bytes for " + target + ": " +
                        std::strerror(reserved));
    }

    auto internals = std::make_unique<DownloadJob::Internals>();
    Internals& job = *internals;
    job.address = spec.address;
    job.handler = spec.handler ? std::move(spec.handler) : [](int, std::int64_t, std::int64_t) {};
    job.tuning = spec.tuning;
    job.tuning.retries = std::max(0, spec.tuning.retries);
    job.blockWhole = std::move(spec.blockWhole);
    job.limiter = std::move(spec.limiter);
    job.validators.etag = remote.etag;
    job.validators.lastModified = remote.lastModified;
    if (spec.useIfRange) job.ifRange = IfRangeValue(remote.etag, remote.lastModified);
    job.validators.ifRangeSent = !job.ifRange.empty();
    job.fd = fd;
    job.totalLength = length;
    job.streaming = streaming;
    job.rangesTaken = remote.acceptRanges == "bytes";
    job.connectionCost = std::chrono::duration<double>(
        remote.cost.count() > 0 ? std::chrono::duration<double>(remote.cost)
                                : std::chrono::duration<double>(remote.toHead));
    job.map = SegmentMap(length, kDownloadBlockSize,
                         spec.keepTarget ? std::move(spec.wholeBlocks) : std::vector<bool>{});
    job.blockCount = job.map.BlockCount();
    job.resumed = job.map.WholeBytes();
    job.downloaded = job.resumed;
    job.roundTrip = job.connectionCost;
    const std::int64_t left = job.blockCount - job.map.WholeCount();
    job.connections = static_cast<int>(std::min<std::int64_t>(std::max(1, spec.connections), left));
    if (streaming) {
        job.connections = 1;
        job.downloaded = spec.keepTarget ? spec.keptBytes : 0;
        job.resumed = job.downloaded;
    }
    // The first answer is the first run when it starts on a block that is still missing. It
    // holds the whole free stretch from there until its rate shows whether splitting pays.
    RunId plainRun = -1;
    const bool ranged = remote.status == 206;
    if (!streaming && job.connections > 0 && remote.bodyFirst % kDownloadBlockSize == 0) {
        if (const std::optional<RunId> run = job.map.TakeAt(job.map.BlockOf(remote.bodyFirst)))
            plainRun = *run;
    }
    auto handle = std::make_shared<DownloadJob>(std::move(internals));
    if (streaming) {
        job.plainWorker = true;
        const std::int64_t from = job.downloaded;
        auto receiver = std::make_unique<StreamTry>(job, from, ranged);
        const bool taken = opened->Adopt(
            std::move(receiver), [handle, from](std::unique_ptr<RangeConnection> connection,
                                                const RangeConnection::Outcome& outcome) {
                Internals& job = handle->internals();
                std::int64_t pos = 0;
                std::string stop;
                {
                    std::lock_guard lock(job.mutex);
                    pos = job.downloaded;
                    stop = job.streamStop;
                }
                const bool complete = outcome.code == CURLE_OK && outcome.headSeen && stop.empty();
                StreamWorker(job, std::move(connection), pos, complete,
                             !stop.empty()              ? stop
                             : outcome.code != CURLE_OK ? outcome.why
                                                        : "the answer ended early",
                             pos > from);
            });
        if (taken) {
            job.plainThread = opened->HandOverThread();
        } else {
            job.plainWorker = false;
            job.connections = 1;
        }
    } else if (plainRun >= 0) {
        const std::int64_t end = job.map.Get(plainRun).end;
        job.Timing(plainRun) = {Clock::now(), {}, 0};
        job.plainWorker = true;
        job.plainRun = plainRun;
        job.splitPending = job.connections > 1 && job.map.Untouched(job.map.Get(plainRun)) > 0;
        auto receiver = std::make_unique<RunTry>(job, 0, plainRun, job.map.Get(plainRun).start,
                                                 end - 1, false, true, ranged);
        const bool taken = opened->Adopt(
            std::move(receiver), [handle, plainRun](std::unique_ptr<RangeConnection> connection,
                                                    const RangeConnection::Outcome&) {
                Internals& job = handle->internals();
                bool wholeFile = false;
                {
                    std::lock_guard lock(job.mutex);
                    job.plainStreaming = false;
                    wholeFile = job.singleConnection && job.taker == 0;
                }
                Worker(job, 0, std::move(connection), plainRun, wholeFile);
            });
        if (taken) {
            job.plainThread = opened->HandOverThread();
        } else {
            // No other thread knows the job yet.
            job.plainWorker = false;
            job.splitPending = false;
            job.plainRun = -1;
            job.map.Release(plainRun);
        }
    }
    opened->Drop();  // when not adopted

    try {
        std::thread(Dispatcher, handle).detach();
    } catch (const std::system_error& e) {
        // Stopped at once, the job (and with it the file) is released once no connection uses it.
        handle->Stop();
        if (job.plainThread.joinable()) job.plainThread.join();
        DownloadReportHandler report = handle->internals().handler;
        if (setupFailure) *setupFailure = std::string("cannot start the download: ") + e.what();
        report(kReportFailed, 0, 0);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<DownloadJob> BeginRangedDownload(const std::string& address,
                                                 const std::filesystem::path& target,
                                                 int connections, DownloadReportHandler handler,
                                                 const DownloadTuning& tuning,
                                                 std::string* setupFailure) {
    DownloadSpec spec;
    spec.address = address;
    spec.target = target;
    spec.connections = connections;
    spec.handler = std::move(handler);
    spec.tuning = tuning;
    return StartRangedDownload(std::move(spec), setupFailure);
}

}  // namespace flvgrab
