// The shared rate: token-bucket arithmetic under a clock the test drives, curl's rate form, and
// one loopback download under a limit.
#include "net/RateLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace flvgrab {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

struct FakeClock {
    Clock::time_point now{};
    RateLimiter::Now Function() {
        return [this] { return now; };
    }
};

TEST(RateLimiter, DebtIsWaitedOutAtTheRate) {
    FakeClock clock;
    RateLimiter limiter(1000000, clock.Function());
    EXPECT_EQ(limiter.Burst(), 100000);
    // Starts empty: the first bytes already cost their time.
    EXPECT_EQ(limiter.Take(500000), 500ms);
    // Another taker at the same instant queues behind the first.
    EXPECT_EQ(limiter.Take(250000), 750ms);
    // Time passing pays the debt off.
    clock.now += 750ms;
    EXPECT_EQ(limiter.Take(0), 0ms);
    EXPECT_EQ(limiter.Take(100000), 100ms);
}

TEST(RateLimiter, IdleTimeBuildsAtMostTheBurst) {
    FakeClock clock;
    RateLimiter limiter(1000000, clock.Function());
    clock.now += 60s;  // a long pause saves up no more than the burst
    EXPECT_EQ(limiter.Take(100000), 0ms);
    EXPECT_EQ(limiter.Take(1000), 1ms);
}

TEST(RateLimiter, AnySecondCarriesAtMostRateAndBurst) {
    // Takers that read 64 KiB and then wait as told: over ten seconds of the fake clock, the
    // bytes let through by the end of each second never exceed rate * seconds + burst.
    FakeClock clock;
    const std::int64_t rate = 4 << 20;
    RateLimiter limiter(rate, clock.Function());
    const std::int64_t chunk = limiter.ReceiveBuffer(256 * 1024);
    EXPECT_EQ(chunk, rate / 64);
    Clock::time_point ready[5] = {};  // five connections, each free again at its time
    std::int64_t passed = 0;
    for (int step = 0; step < 100000; ++step) {
        int next = 0;
        for (int i = 1; i < 5; ++i)
            if (ready[i] < ready[next]) next = i;
        clock.now = ready[next];
        if (clock.now >= Clock::time_point{} + 10s) break;
        passed += chunk;
        const double seconds =
            std::chrono::duration<double>(clock.now - Clock::time_point{}).count();
        ASSERT_LE(passed, static_cast<std::int64_t>(seconds * rate) + limiter.Burst() + 5 * chunk)
            << "at " << seconds << " s";
        ready[next] = clock.now + limiter.Take(chunk);
    }
    // And it does not hold back much either: close to ten seconds' worth went through.
    EXPECT_GE(passed, 10 * rate - 5 * chunk);
}

TEST(RateLimiter, SmallRatesUseSmallReads) {
    RateLimiter slow(1000);
    EXPECT_EQ(slow.ReceiveBuffer(256 * 1024), 1024);
    EXPECT_EQ(slow.Burst(), 16 * 1024);
    RateLimiter fast(std::int64_t{1} << 40);
    EXPECT_EQ(fast.ReceiveBuffer(256 * 1024), 256 * 1024);
    EXPECT_EQ(fast.Burst(), 1 << 20);
}

TEST(ParseRate, CurlsForm) {
    struct Case {
        const char* text;
        std::int64_t bytes;  // -1: refused
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"  0  ", 0},
        {"1000", 1000},
        {"4M", 4 << 20},
        {"4m", 4 << 20},
        {"500K", 500 * 1024},
        {"500k", 500 * 1024},
        {"2G", std::int64_t{2} << 30},
        {"123B", 123},
        {"1.5M", -1},
        {"4MB", -1},
        {"M", -1},
        {"-1", -1},
        {"4T", -1},
        {"abc", -1},
        {"99999999999999999999", -1},
        {"9999999999999G", -1},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = ParseRate(c.text, &error);
        if (c.bytes < 0) {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
        } else {
            ASSERT_TRUE(parsed) << c.text << ": " << error;
            EXPECT_EQ(*parsed, c.bytes) << c.text;
        }
    }
}

}  // namespace
}  // namespace flvgrab
