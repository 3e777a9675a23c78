#include "net/StreamFetch.h"

#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "net/RangedDownloader.h"
#include "support/Sitesim.h"
#include "support/TestProxy.h"

#include "Generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace flvgrab {
namespace {

using test::Sitesim;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// What a fetch handed to its sink.
class Collector {
  public:
    StreamSink Sink() {
        StreamSink sink;
        sink.onHead = [this](const StreamHead& head) {
            std::lock_guard lock(mutex_);
            ++heads_;
            head_ = head;
            headBeforeData_ = bytes_.empty();
        };
        sink.onData = [this](const char* data, std::size_t size) {
            std::lock_guard lock(mutex_);
            bytes_.append(data, size);
            if (onData_) onData_();
            changed_.notify_all();
        };
        sink.onEnd = [this](StreamEnd end, const std::string& reason) {
            std::lock_guard lock(mutex_);
            ++ends_;
            end_ = end;
            reason_ = reason;
            changed_.notify_all();
        };
        return sink;
    }

    // Runs on the fetch's thread after each chunk.
    void OnData(std::function<void()> call) { onData_ = std::move(call); }

    bool WaitForBytes(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return bytes_.size() >= count || ends_ > 0; });
    }

    std::string Bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    StreamHead Head() const {
        std::lock_guard lock(mutex_);
        return head_;
    }
    int Heads() const {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    bool HeadBeforeData() const {
        std::lock_guard lock(mutex_);
        return headBeforeData_;
    }
    int Ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    StreamEnd End() const {
        std::lock_guard lock(mutex_);
        return end_;
    }
    std::string Reason() const {
        std::lock_guard lock(mutex_);
        return reason_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> onData_;
    std::string bytes_;
    StreamHead head_;
    int heads_ = 0;
    bool headBeforeData_ = false;
    int ends_ = 0;
    StreamEnd end_ = StreamEnd::Failed;
    std::string reason_;
};

std::string Generated(std::uint64_t seed, std::uint64_t first, std::uint64_t count) {
    std::string bytes(count, '\0');
    sim::GeneratedFill(seed, first, bytes.data(), count);
    return bytes;
}

StreamTuning Quick() {
    StreamTuning tuning;
    tuning.proxyMode = ProxyMode::Direct;
    tuning.firstBackOff = 1ms;
    tuning.retries = 2;
    return tuning;
}

class StreamFetchTest : public test::SitesimTest {
  protected:
    void SetUp() override {
        SitesimTest::SetUp();
        SetConnectToList({sim().ConnectTo()});
    }
    void TearDown() override {
        SetConnectToList({});
        SitesimTest::TearDown();
    }

    std::vector<test::LoggedRequest> FileRequests(const std::string& target) {
        std::vector<test::LoggedRequest> found;
        for (const test::LoggedRequest& r : sim().Requests()) {
            if (r.target.rfind(target, 0) == 0) found.push_back(r);
        }
        return found;
    }
};

// Ranges the player may ask for, against a server that honours them and one that ignores them:
// the sink always gets exactly the wanted bytes, after one head that tells their place.
TEST_F(StreamFetchTest, HandsOverExactlyTheWantedBytes) {
    constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 17;
    struct Case {
        const char* name;
        std::int64_t first;
        std::optional<std::int64_t> last;
        const char* query;
        const char* rangeSent;
    };
    const Case cases[] = {
        {"whole", 0, std::nullopt, "", ""},
        {"from an offset", 1000001, std::nullopt, "", "bytes=1000001-"},
        {"closed range", 5, 70004, "", "bytes=5-70004"},
        {"past the end clamped", 3000000, 9999999, "", "bytes=3000000-9999999"},
        {"ranges ignored", 2000000, std::nullopt, "?ignore_range=1", "bytes=2000000-"},
        {"ranges ignored, closed", 100, 199, "?ignore_range=1", "bytes=100-199"},
    };
    std::uint64_t seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        const std::string path =
            "/gen/" + std::to_string(kSize) + "/" + std::to_string(seed) + "/seg.flv";
        Collector collector;
        auto fetch =
            StreamFetch::Start(Sitesim::GeneratedAddress(kSize, seed) + "/seg.flv" + c.query,
                               c.first, c.last, collector.Sink(), Quick());
        fetch->Wait();
        ASSERT_EQ(collector.End(), StreamEnd::Complete) << collector.Reason();
        const std::int64_t end =
            c.last ? std::min<std::int64_t>(*c.last + 1, kSize) : static_cast<std::int64_t>(kSize);
        const std::string want = Generated(seed, c.first, end - c.first);
        EXPECT_TRUE(collector.Bytes() == want) << "got " << collector.Bytes().size() << " bytes";
        EXPECT_EQ(fetch->Delivered(), end - c.first);
        EXPECT_EQ(collector.Heads(), 1);
        EXPECT_TRUE(collector.HeadBeforeData());
        EXPECT_EQ(collector.Head().first, c.first);
        EXPECT_EQ(collector.Head().length, end - c.first);
        EXPECT_EQ(collector.Head().total, static_cast<std::int64_t>(kSize));
        EXPECT_EQ(collector.Ends(), 1);

        auto requests = FileRequests(path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].range, c.rangeSent);
    }
}

// Every request carries the downloader's header block, line for line, and nothing of curl's.
TEST_F(StreamFetchTest, RequestsCarryTheHeaderBlock) {
    Collector collector;
    auto fetch = StreamFetch::Start(Sitesim::FileAddress("lo-00.flv") + "?cut=20000", 0,
                                    std::nullopt, collector.Sink(), Quick());
    fetch->Wait();
    ASSERT_EQ(collector.End(), StreamEnd::Complete) << collector.Reason();
    auto requests = FileRequests("/f/lo-00.flv");
    ASSERT_GE(requests.size(), 2u);  // the cut answer is continued
    std::vector<std::pair<std::string, std::string>> block;
    std::string_view rest = RequestHeaderBlock;
    while (!rest.empty()) {
        std::size_t end = rest.find("\r\n");
        std::string_view line = rest.substr(0, end);
        std::size_t colon = line.find(':');
        block.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    }
    for (const test::LoggedRequest& request : requests) {
        for (const auto& [name, value] : block) {
            EXPECT_EQ(request.Header(name), value) << name;
        }
        // Host, the block and at most a Range: nothing else.
        EXPECT_EQ(request.headers.size(), block.size() + 1 + (request.range.empty() ? 0 : 1));
    }
}

// Answers that end early are continued from the first byte not yet handed over, as long as
// each try brings something.
TEST_F(StreamFetchTest, ContinuesAnswersThatEndEarly) {
    struct Case {
        const char* name;
        const char* query;
        std::vector<std::string> ranges;
    };
    constexpr std::uint64_t kSize = 4000;
    const Case cases[] = {
        {"cut", "?cut=1500", {"", "bytes=1500-", "bytes=3000-"}},
        {"length too long", "?wrong_length=50", {"", "bytes=4000-"}},
    };
    std::uint64_t seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++seed;
        Collector collector;
        auto fetch = StreamFetch::Start(Sitesim::GeneratedAddress(kSize, seed) + c.query, 0,
                                        std::nullopt, collector.Sink(), Quick());
        fetch->Wait();
        auto requests = FileRequests("/gen/" + std::to_string(kSize) + "/" + std::to_string(seed));
        std::vector<std::string> ranges;
        for (const auto& r : requests) ranges.push_back(r.range);
        if (std::string(c.name) == "length too long") {
            // The server promised more than the file holds: every byte came, the rest never
            // will, and the answer for what lies past the end says so.
            EXPECT_EQ(collector.End(), StreamEnd::Failed);
            EXPECT_THAT(collector.Reason(), HasSubstr("416"));
            EXPECT_TRUE(collector.Bytes() == Generated(seed, 0, kSize));
            EXPECT_EQ(ranges, c.ranges);
            continue;
        }
        ASSERT_EQ(collector.End(), StreamEnd::Complete) << collector.Reason();
        EXPECT_TRUE(collector.Bytes() == Generated(seed, 0, kSize));
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(collector.Heads(), 1);
    }
}

// Tries that bring nothing count: a 500 or a silent server every time fails after the allowed
// retries, a 404 at once; each failure says what went wrong.
TEST_F(StreamFetchTest, FailsOnAnswersThatBringNothing) {
    struct Case {
        const char* name;
        std::string address;
        std::size_t requests;
        const char* reason;
    };
    const Case cases[] = {
        {"always 500", Sitesim::FileAddress("lo-01.flv") + "?fail_every=1", 3, "500"},
        {"not there", Sitesim::FileAddress("no-such.flv"), 1, "404"},
        {"silent", Sitesim::FileAddress("lo-01.flv") + "?stall=30&stall_after=0", 3, "silent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = sim().Requests().size();
        StreamTuning tuning = Quick();
        tuning.silentLimit = 300ms;
        Collector collector;
        auto fetch = StreamFetch::Start(c.address, 0, std::nullopt, collector.Sink(), tuning);
        fetch->Wait();
        EXPECT_EQ(collector.End(), StreamEnd::Failed);
        EXPECT_THAT(collector.Reason(), HasSubstr(c.reason));
        EXPECT_EQ(collector.Bytes(), "");
        EXPECT_EQ(collector.Heads(), 0);
        EXPECT_EQ(sim().Requests().size() - before, c.requests);
    }
}

// A fetch that waits for a silent server, or for an answer that has not come, ends as soon as
// it is stopped, long before the server would have gone on.
TEST_F(StreamFetchTest, StopEndsAWaitingFetchAtOnce) {
    for (const char* query : {"?stall=60&stall_after=1000", "?latency_ms=60000"}) {
        SCOPED_TRACE(query);
        Collector collector;
        auto fetch = StreamFetch::Start(Sitesim::FileAddress("lo-02.flv") + query, 0, std::nullopt,
                                        collector.Sink(), Quick());
        EXPECT_EQ(RunningStreamFetches(), 1);
        // Wait until the request is at the server.
        for (int i = 0; i < 200 && FileRequests("/f/lo-02.flv" + std::string(query)).empty(); ++i)
            std::this_thread::sleep_for(20ms);
        const auto stopped = std::chrono::steady_clock::now();
        fetch->Stop();
        fetch->Wait();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
        EXPECT_EQ(collector.End(), StreamEnd::Stopped);
        EXPECT_EQ(collector.Ends(), 1);
        fetch.reset();
        EXPECT_EQ(RunningStreamFetches(), 0);
    }
}

// A paused fetch takes no more bytes until it is resumed, and then hands over the rest intact.
TEST_F(StreamFetchTest, PauseHoldsTheTransfer) {
    constexpr std::uint64_t kSize = 8 * 1024 * 1024;
    Collector collector;
    StreamFetch* raw = nullptr;
    std::mutex started;  // raw is set before the first chunk is looked at
    bool pausedOnce = false;
    collector.OnData([&] {
        std::lock_guard lock(started);
        if (!pausedOnce) raw->Pause();
        pausedOnce = true;
    });
    std::unique_ptr<StreamFetch> fetch;
    {
        std::lock_guard lock(started);
        fetch = StreamFetch::Start(Sitesim::GeneratedAddress(kSize, 77), 0, std::nullopt,
                                   collector.Sink(), Quick());
        raw = fetch.get();
    }
    ASSERT_TRUE(collector.WaitForBytes(1, 20s));
    std::this_thread::sleep_for(500ms);  // unpaused, loopback takes 8 MiB in far less
    const std::size_t held = collector.Bytes().size();
    EXPECT_LT(held, kSize);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.Bytes().size(), held);
    fetch->Resume();
    fetch->Wait();
    ASSERT_EQ(collector.End(), StreamEnd::Complete) << collector.Reason();
    EXPECT_TRUE(collector.Bytes() == Generated(77, 0, kSize));
}

// The proxy the user names for the program carries the segments too, ranges and all.
TEST_F(StreamFetchTest, GoesThroughTheProgramsProxy) {
    test::TestProxy::Options options;
    options.kind = test::TestProxy::Kind::Http;
    options.upstreamPort = sim().Port();
    test::TestProxy proxy(options);
    SetConnectToList({});  // the proxy stands for the network that knows the site's names
    std::string error;
    ASSERT_TRUE(ChooseProgramProxy("http://" + proxy.HostPort(), std::nullopt, "f.ini", error))
        << error;
    Collector collector;
    auto fetch = StreamFetch::Start(Sitesim::GeneratedAddress(50000, 9), 100, std::nullopt,
                                    collector.Sink(), Quick());
    fetch->Wait();
    SetProgramProxy({});
    ASSERT_EQ(collector.End(), StreamEnd::Complete) << collector.Reason();
    EXPECT_TRUE(collector.Bytes() == Generated(9, 100, 50000 - 100));
    ASSERT_EQ(proxy.Accepted().size(), 1u);
    EXPECT_EQ(proxy.Accepted()[0].host, Sitesim::FileHost());
    auto requests = FileRequests("/gen/50000/9");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=100-");
}

}  // namespace
}  // namespace flvgrab
