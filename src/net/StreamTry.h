// One request of a download whose answer has no length: the receiver that writes the stream in
// order, and the end of a stream that arrived whole.
#pragma once

#include "net/JobState.h"
#include "net/RangeConnection.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace flvgrab::ranged {

// One request of a stream: the body is written in order from `pos`. A 206 must start there; a
// 200 is the file from byte 0 again (the server takes no ranges), and the stream starts over.
class StreamTry : public RangeConnection::Receiver {
  public:
    using Clock = std::chrono::steady_clock;
    using Internals = DownloadJob::Internals;

    StreamTry(Internals& job, std::int64_t pos, bool askedRange)
        : job_(job), pos_(pos), askedRange_(askedRange) {}

    bool Head(const HttpHead& head) override;

    // Why the try stopped, kept in the job too: an adopted try is gone when its end is looked at.
    bool Stop(std::string why);

    bool Body(const char* data, std::size_t size) override;

    bool KeepGoing() override;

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
void StreamEnded(DownloadJob::Internals& job, std::int64_t length);

}  // namespace flvgrab::ranged
