// One request of a download's connection for the rest of its run (or, once it has taken the
// file over, for the rest of the file): the receiver that judges the answer's head, writes its
// body where it belongs, counts the blocks that become whole, and times the first answer to
// decide whether splitting its run pays.
#pragma once

#include "net/JobState.h"
#include "net/RangeConnection.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace flvgrab::ranged {

// How a try, or a connection's work on a run, ended.
enum class Outcome { Complete, Retry, Leave, Superseded };

class RunTry : public RangeConnection::Receiver {
  public:
    using Clock = std::chrono::steady_clock;
    using Internals = DownloadJob::Internals;
    using RunId = SegmentMap::RunId;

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

    bool Head(const HttpHead& head) override;
    bool Body(const char* data, std::size_t size) override;
    // Writes what has been gathered, then counts it: progress, blocks that became whole. False
    // (the try stops) when the write fails.
    bool Flush();
    // At the end of the try: what is gathered goes to the file. A first answer cut before its
    // rate showed leaves the rest of its stretch to the others.
    ~RunTry() override;
    bool KeepGoing() override;

    bool StopWith(Outcome outcome, std::string why = {});

    std::int64_t Pos() const { return pos_; }
    std::int64_t Gained() const { return gained_; }
    bool WholeFile() const { return wholeFile_; }
    bool Silent() const { return silent_; }
    bool Stopped() const { return stopped_; }
    Outcome Stop() const { return stop_; }
    const std::string& Why() const { return why_; }

  private:
    // The first answer against what a new connection costs: a block that does not arrive
    // within the time a new connection needs for its first byte is worth a connection of its
    // own. Timed from the first body byte by the clock, not by a rate from the first pieces
    // (those may have waited in the socket, and arrive at once).
    void Measure(std::int64_t size);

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

}  // namespace flvgrab::ranged
