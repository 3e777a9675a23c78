#include "net/RunTry.h"

#include "net/TargetFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flvgrab::ranged {

namespace {

using namespace std::chrono_literals;

// Received bytes wait at most this long for their write (and their progress report).
constexpr auto kLongestHold = 100ms;

}  // namespace

bool RunTry::Head(const HttpHead& head) {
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

bool RunTry::Body(const char* data, std::size_t size) {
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
        if (job_.singleConnection && job_.taker != worker_) return StopWith(Outcome::Superseded);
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
        if (!buffer_.empty() && bufferFirst_ + static_cast<std::int64_t>(buffer_.size()) != from &&
            !Flush())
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

bool RunTry::Flush() {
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

RunTry::~RunTry() {
    Flush();
    if (measuring_) {
        std::lock_guard lock(job_.mutex);
        job_.DecideSplit(true);
    }
}

bool RunTry::KeepGoing() {
    if (job_.leaving) return false;
    if (measuring_) Measure(0);
    if (Clock::now() - lastByte_ > job_.tuning.silentLimit) {
        silent_ = true;
        return false;
    }
    return true;
}

bool RunTry::StopWith(Outcome outcome, std::string why) {
    stop_ = outcome;
    stopped_ = true;
    why_ = std::move(why);
    return false;
}

void RunTry::Measure(std::int64_t size) {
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

}  // namespace flvgrab::ranged
