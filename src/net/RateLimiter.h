// A byte rate shared by every connection that holds the limiter: all connections of one
// transfer, or (when the caller shares it) every transfer of a run together.
//
// A token bucket: bytes are taken as they arrive and the taker waits out any debt, so the rate
// holds from the first second, not only on average. The bucket starts empty and refills while
// nobody takes, up to a small burst (a tenth of a second's worth, at least 16 KiB, at most
// 1 MiB).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace flvgrab {

class RateLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // bytesPerSecond > 0. `now` lets tests drive the clock.
    explicit RateLimiter(std::int64_t bytesPerSecond, Now now = Clock::now);

    std::int64_t BytesPerSecond() const { return rate_; }
    std::int64_t Burst() const { return burst_; }

    // Takes `bytes` that have arrived; returns how long the taker must wait before it reads
    // more (zero while the burst lasts). Never blocks: callers wait in a way they can cut short.
    std::chrono::nanoseconds Take(std::int64_t bytes);

    // The receive buffer a connection under this limit should use: a 64th of a second's worth
    // (at least 1 KiB), so that what several connections read before they wait stays small.
    long ReceiveBuffer(long unlimited) const;

  private:
    const std::int64_t rate_;
    const std::int64_t burst_;
    const Now now_;
    std::mutex mutex_;
    double tokens_;  // may go negative: the debt the next takers wait out
    Clock::time_point last_;
};

// A rate in curl's --limit-rate form: a whole number of bytes per second, optionally followed by
// one of K, M, G (powers of 1024, any letter case) or B. Blanks around it are allowed. "" and
// "0" mean no limit (0 is returned). Anything else gives nullopt and, when error is given, why.
std::optional<std::int64_t> ParseRate(std::string_view text, std::string* error = nullptr);

}  // namespace flvgrab
