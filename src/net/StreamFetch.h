// StreamFetch: the bytes of one address, or of one byte range of it, handed over in order as
// they arrive, for a consumer that plays them rather than stores them (the play window's
// segments). One connection on a thread of its own; stoppable at once; pausable, so that a slow
// reader holds the transfer instead of piling bytes up in memory.
//
// Every request carries the downloader's RequestHeaderBlock (plus "Range:bytes=FIRST-[LAST]"
// when not from the start) and goes through the one libcurl set-up (connect-to list, proxy).
// A try that ends early (dropped connection, short body, silence, a 5xx answer) is asked for
// again from the first byte not yet handed over; a try that brings bytes resets the count of
// tries, so only tries in a row that bring nothing make the fetch fail. A server that ignores
// the range (200 with the whole file) is read from its start and the bytes before the wanted
// ones are passed over. An answer for another version of the file (other length, ETag or
// Last-Modified than the first answer) fails the fetch: bytes of two versions are never mixed.
#pragma once

#include "net/CurlSetup.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace flvgrab {

struct StreamHead {
    std::int64_t first = 0;    // offset of the first byte handed over
    std::int64_t length = -1;  // bytes this fetch hands over in all; -1 when unknown
    std::int64_t total = -1;   // the whole file's length; -1 when unknown
};

enum class StreamEnd {
    Complete,  // every byte of the range was handed over
    Failed,    // see the reason
    Stopped,   // Stop() was called
};

// Called on the fetch's own thread, one call at a time, never after Wait() has returned or the
// StreamFetch is destroyed. onHead comes once, before the first onData; a fetch that fails
// before any answer has told the length ends without it.
struct StreamSink {
    std::function<void(const StreamHead& head)> onHead;
    std::function<void(const char* data, std::size_t size)> onData;
    std::function<void(StreamEnd end, const std::string& reason)> onEnd;  // once, last
};

struct StreamTuning {
    ProxyMode proxyMode = ProxyMode::Environment;
    std::string proxy;  // for ProxyMode::Given
    long connectTimeoutMs = 18000;
    // A connection that brings nothing this long (and is not paused) is dropped and asked again.
    std::chrono::milliseconds silentLimit{18000};
    // Tries in a row that bring nothing before the fetch fails.
    int retries = 5;
    // Wait before asking again after a try that brought nothing; doubled each time.
    std::chrono::milliseconds firstBackOff{100};
};

class StreamFetch {
  public:
    struct Internals;
    explicit StreamFetch(std::unique_ptr<Internals> internals);
    // Stops the fetch and waits for its thread.
    ~StreamFetch();
    StreamFetch(const StreamFetch&) = delete;
    StreamFetch& operator=(const StreamFetch&) = delete;

    // Starts fetching `address` (UTF-8, "http://" or "https://") from byte `first` up to and
    // including `last` (absent: to the end).
    static std::unique_ptr<StreamFetch> Start(std::string address, std::int64_t first,
                                              std::optional<std::int64_t> last, StreamSink sink,
                                              StreamTuning tuning = {});

    // Thread-safe; each takes effect at once, also while the fetch waits for an answer.
    void Pause();
    void Resume();
    void Stop();

    bool Ended() const;
    void Wait() const;

    // Bytes handed over so far.
    std::int64_t Delivered() const;

  private:
    std::unique_ptr<Internals> internals_;
};

// Fetches whose thread is still running, in the whole process: what a window that has closed
// must bring to 0.
int RunningStreamFetches();

}  // namespace flvgrab
