// Downloads of many small files from one server share a few kept-alive connections.
#include "net/CurlSetup.h"
#include "net/HandlePool.h"
#include "net/RangedDownloader.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include "Generated.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace flvgrab {
namespace {

using test::Sitesim;
using test::TempDir;
using namespace std::chrono_literals;

class NoProxyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { test::ClearProxyEnvironment(); }
};
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

std::string Generated(std::uint64_t seed, std::uint64_t size) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(seed, 0, bytes.data(), size);
    return bytes;
}

class ConnectionReuseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        CloseIdleCurlHandles();
        SetConnectToList({sim_.ConnectTo()});
    }
    void TearDown() override {
        SetConnectToList({});
        CloseIdleCurlHandles();
    }

    // One download to its end; true when it finished.
    static bool Fetch(const std::string& address, const std::filesystem::path& target,
                      DownloadTuning tuning = {}) {
        tuning.finishedReportGap = 0ms;
        bool finished = false;
        auto job = BeginRangedDownload(
            address, target, kStandardConnections,
            [&finished](int status, std::int64_t, std::int64_t) {
                if (status == kReportFinished) finished = true;
            },
            tuning);
        if (!job) return false;
        if (!job->WaitFor(120s)) {
            job->Stop();
            job->Wait();
            return false;
        }
        return finished;
    }

    std::set<int> PortsOf(const std::vector<std::string>& paths) const {
        std::set<int> ports;
        for (const std::string& path : paths)
            for (const auto& r : sim_.RequestsFor(path)) ports.insert(r.remotePort);
        return ports;
    }

    Sitesim sim_;
    TempDir dir_;
};

TEST_F(ConnectionReuseTest, TwentySmallFilesTwoAtATimeUseAFewConnections) {
    constexpr int kFiles = 20;
    constexpr std::uint64_t kSize = 300000;  // one block: one connection a file
    std::vector<std::string> paths;
    for (int k = 0; k < kFiles; ++k)
        paths.push_back("/gen/" + std::to_string(kSize) + "/" + std::to_string(100 + k));
    std::vector<int> finished(kFiles, 0);
    // Two lanes, as a scheduler running two files at once.
    auto lane = [&](int first) {
        for (int k = first; k < kFiles; k += 2) {
            const auto target = dir_ / ("p" + std::to_string(k));
            finished[k] = Fetch(Sitesim::GeneratedAddress(kSize, 100 + k), target) ? 1 : 0;
        }
    };
    std::thread a(lane, 0), b(lane, 1);
    a.join();
    b.join();
    for (int k = 0; k < kFiles; ++k) {
        ASSERT_TRUE(finished[k]) << "file " << k;
        EXPECT_TRUE(test::ReadFileBytes(dir_ / ("p" + std::to_string(k))) ==
                    Generated(100 + k, kSize))
            << "bytes of file " << k << " differ";
    }
    // Two lanes need two connections; a lane may find the other's handle in between.
    const std::set<int> ports = PortsOf(paths);
    EXPECT_LE(ports.size(), 4u);
    EXPECT_GE(IdleCurlHandles(), 1u);
}

TEST_F(ConnectionReuseTest, AConnectionLeftInTheMiddleOfAnAnswerIsNotReused) {
    constexpr std::uint64_t kSize = 600000;
    // A slow answer, stopped once bytes flow: the server still has bytes of it to send on that
    // connection, which must not carry the next request.
    DownloadTuning tuning;
    tuning.finishedReportGap = 0ms;
    std::atomic<bool> flowing = false;
    auto job = BeginRangedDownload(
        Sitesim::GeneratedAddress(kSize, 7) + "?rate=200000", dir_ / "stopped", 1,
        [&flowing](int status, std::int64_t, std::int64_t done) {
            if (status == kReportProgress && done > 0) flowing = true;
        },
        tuning);
    ASSERT_TRUE(job);
    for (int k = 0; k < 1000 && !flowing; ++k) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(flowing);
    job->Stop();
    job->Wait();
    const std::set<int> left = PortsOf({"/gen/600000/7"});
    ASSERT_EQ(left.size(), 1u);

    const auto next = dir_ / "next";
    ASSERT_TRUE(Fetch(Sitesim::GeneratedAddress(kSize, 8), next));
    EXPECT_TRUE(test::ReadFileBytes(next) == Generated(8, kSize));
    const std::set<int> used = PortsOf({"/gen/600000/8"});
    ASSERT_FALSE(used.empty());
    for (int port : used)
        EXPECT_EQ(left.count(port), 0u) << "a connection left mid-answer was reused";

    // A clean answer's connection is reused.
    ASSERT_TRUE(Fetch(Sitesim::GeneratedAddress(kSize, 9), dir_ / "third"));
    const std::set<int> third = PortsOf({"/gen/600000/9"});
    EXPECT_EQ(third, used);
}

TEST_F(ConnectionReuseTest, OriginIsSchemeHostAndPort) {
    EXPECT_EQ(ConnectionOrigin("http://a.example/x/y?z=1"), "http://a.example:80");
    EXPECT_EQ(ConnectionOrigin("https://a.example:8443/x"), "https://a.example:8443");
    EXPECT_EQ(ConnectionOrigin("HTTP://A.example/x"), ConnectionOrigin("http://A.example/y"));
    EXPECT_EQ(ConnectionOrigin("not an address"), "");
}

}  // namespace
}  // namespace flvgrab
