/*
 * Implements the token-bucket limiter and the rate-text parser. Take refills the bucket for the
 * time since the last call, capped at the burst, then subtracts the bytes and turns any debt into
 * a wait for the caller. ReceiveBuffer sizes reads from the same rate. ParseRate stands apart from
 * any limiter.
 */
#include "net/RateLimiter.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace flvgrab {

namespace {

constexpr std::int64_t kLeastBurst = 16 * 1024;
constexpr std::int64_t kMostBurst = 1024 * 1024;

}  // namespace

// rate_ is declared before burst_, so burst_ is computed from the rate already raised to at least
// 1. For 500000 B/s the burst is 50000; for 100 B/s it is raised to 16384.
RateLimiter::RateLimiter(std::int64_t bytesPerSecond, Now now)
    : rate_(std::max<std::int64_t>(1, bytesPerSecond)),
      burst_(std::clamp(rate_ / 10, kLeastBurst, kMostBurst)),
      now_(std::move(now)),
      tokens_(0),
      last_(now_()) {}

std::chrono::nanoseconds RateLimiter::Take(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    // Only a clock that has moved forward refills; an equal or earlier reading leaves tokens_ and
    // last_ as they are.
    if (now > last_) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        tokens_ =
            std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(rate_));
        last_ = now;
    }
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return std::chrono::nanoseconds(0);
    // The debt stays in tokens_, so later takers wait it out too. At 1000 B/s, taking 1500 bytes
    // from an empty bucket gives -1500 tokens and a 1.5 s wait.
    const double wait = -tokens_ / static_cast<double>(rate_);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(wait * 1e9));
}

long RateLimiter::ReceiveBuffer(long unlimited) const {
    // Each connection reads up to one buffer before it waits; several connections together must
    // stay a small part of a second's worth. curl takes no less than 1 KiB.
    const std::int64_t fit = std::max<std::int64_t>(1024, rate_ / 64);
    // At 4194304 B/s the fit is 65536, below 262144, so 65536 is used.
    return static_cast<long>(std::min<std::int64_t>(unlimited, fit));
}

std::optional<std::int64_t> ParseRate(std::string_view text, std::string* error) {
    auto fail = [&](std::string why) -> std::optional<std::int64_t> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // Blank text gives 0, the value for no limit.
    if (text.empty()) return 0;
    const std::string shown(text);
    std::int64_t unit = 1;
    switch (text.back()) {
        case 'k':
        case 'K':
            unit = std::int64_t{1} << 10;
            break;
        case 'm':
        case 'M':
            unit = std::int64_t{1} << 20;
            break;
        case 'g':
        case 'G':
            unit = std::int64_t{1} << 30;
            break;
        case 'b':
        case 'B':
            break;
        default:
            if (text.back() < '0' || text.back() > '9')
                return fail("unsupported rate unit in \"" + shown + "\": use K, M, G or B");
            // Zero marks a final digit, so the suffix is left in place below.
            unit = 0;  // no letter
            break;
    }
    if (unit != 0) {
        text.remove_suffix(1);
    } else {
        unit = 1;
    }
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return fail("not a rate: \"" + shown + "\" (bytes per second, e.g. 500K or 4M)");
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc::result_out_of_range) return fail("rate too large: \"" + shown + "\"");
    if (ec != std::errc() || end != text.data() + text.size())
        return fail("not a rate: \"" + shown + "\" (bytes per second, e.g. 500K or 4M)");
    // Checked before multiplying: "9000000000G" is refused here rather than overflowing.
    if (number > std::numeric_limits<std::int64_t>::max() / unit)
        return fail("rate too large: \"" + shown + "\"");
    return number * unit;
}

}  // namespace flvgrab
