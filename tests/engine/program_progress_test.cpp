// The program-wide values the windows follow, and the hand-over rule built on them.
#include "engine/ProgramProgress.h"

#include "net/CurlSetup.h"
#include "net/RateLimiter.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include "EngineTest.h"
#include "Generated.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace flvgrab {
namespace {

using test::Sitesim;
using test::TempDir;

// Tests use this as a byte count, and the settings test expects "2M" to read as twice this value.
constexpr std::int64_t MiB = kDownloadBlockSize;

class ProgramProgressTest : public ::testing::Test {
  protected:
    // Proxy variables are cleared before any transfer starts, and the simulator's ConnectTo entry
    // is installed as the only one, so every download in this suite goes to the simulator.
    static void SetUpTestSuite() {
        test::ClearProxyEnvironment();
        sim_ = new Sitesim();
        SetConnectToList({sim_->ConnectTo()});
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    static Sitesim* sim_;
    TempDir temp_;
    // Initialising from temp_ works because temp_ is declared, and therefore constructed, before
    // dir_.
    std::filesystem::path dir_ = temp_.path();
};

Sitesim* ProgramProgressTest::sim_ = nullptr;

// Builds the bytes the simulator serves for this seed and size, starting at offset 0, so a
// downloaded file can be compared byte for byte.
std::string Generated(std::uint64_t seed, std::uint64_t size) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(seed, 0, bytes.data(), size);
    return bytes;
}

// Each step reports a status and then checks the shared percentage. 1 of 3 gives 33 and 2 of 3
// gives 66, because the result is truncated. Finished resets it to 0. With big = 3<<31 (over 32
// bits), big-1 gives 99, not 100. Failed and the unknown status 7 leave the value where it was,
// and only Finished and Failed add to the end count.
TEST(ReportDownloadProgressTest, KeepsPercentageAndCountsEnds) {
    int notified = 0;
    SetDownloadFailureNotifier([&] { ++notified; });
    struct Step {
        int status;
        std::int64_t total, downloaded;
        std::int32_t progress;
    };
    const std::int64_t big = std::int64_t{3} << 31;  // past 32 bits
    const Step steps[] = {
        {kReportProgress, 3, 1, 33},         {kReportProgress, 3, 2, 66},
        {kReportProgress, 3, 3, 100},        {kReportFinished, 3, 3, 0},
        {kReportProgress, big, big / 2, 50}, {kReportProgress, big, big - 1, 99},
        {kReportFailed, 0, 0, 99},           {7, 1, 1, 99},
        {kReportProgress, big, big, 100},
    };
    // The end count is program-wide and other tests move it, so it is compared against this
    // snapshot.
    DownloadEnd before = LastDownloadEnd();
    std::uint64_t ends = 0;
    for (const Step& s : steps) {
        ReportDownloadProgress(s.status, s.total, s.downloaded);
        EXPECT_EQ(DownloadProgress(), s.progress) << s.status << " " << s.downloaded;
        if (s.status == kReportFinished || s.status == kReportFailed) {
            ++ends;
            EXPECT_EQ(LastDownloadEnd().status, s.status);
        }
        EXPECT_EQ(LastDownloadEnd().count, before.count + ends);
    }
    // Only the single Failed step calls the notifier.
    EXPECT_EQ(notified, 1);
    SetDownloadFailureNotifier({});
    // With the notifier removed, this leaves the percentage at 0 for later tests.
    ReportDownloadProgress(kReportFinished, 1, 1);
}

TEST_F(ProgramProgressTest, StartDownloadReportsItsEndThroughTheEndCount) {
    int notified = 0;
    SetDownloadFailureNotifier([&] { ++notified; });

    // A window takes the count before it starts a file, and waits for it to move on.
    DownloadEnd before = LastDownloadEnd();
    // MiB + 7 bytes makes the file run 7 bytes past one block. After Wait, the part file is gone,
    // the end count has moved by one, and the percentage is back to 0.
    auto started = StartDownload(Sitesim::GeneratedAddress(MiB + 7, 14), dir_ / "0.flv",
                                 StandardTransferSettings());
    auto job = LastDownloadJob();
    EXPECT_EQ(job, started);
    ASSERT_TRUE(job);
    job->Wait();
    EXPECT_FALSE(std::filesystem::exists(PartFileFor(dir_ / "0.flv")));
    EXPECT_EQ(LastDownloadEnd().count, before.count + 1);
    EXPECT_EQ(LastDownloadEnd().status, kReportFinished);
    EXPECT_EQ(DownloadProgress(), 0);
    EXPECT_TRUE(test::ReadFileBytes(dir_ / "0.flv") == Generated(14, MiB + 7));

    // A start that fails is counted as an end, so no window waits for it.
    before = LastDownloadEnd();
    // The "missing" folder is never made, so this start fails. It must still add one Failed end
    // and call the notifier once.
    StartDownload(Sitesim::GeneratedAddress(1000, 1), dir_ / "missing" / "1.flv",
                  StandardTransferSettings());
    job = LastDownloadJob();
    ASSERT_TRUE(job);
    job->Wait();
    EXPECT_EQ(job->Result().state, TransferState::Failed);
    EXPECT_EQ(LastDownloadEnd().count, before.count + 1);
    EXPECT_EQ(LastDownloadEnd().status, kReportFailed);
    EXPECT_EQ(notified, 1);
    SetDownloadFailureNotifier({});
}

TEST_F(ProgramProgressTest, OneTransferPerTargetTheEarlierIsStoppedFirst) {
    // A closed window's transfer still running into the target the next start names.
    const std::string slow = Sitesim::GeneratedAddress(4 * MiB, 21) + "?rate=200000";
    auto first = StartDownload(slow, dir_ / "0.flv", StandardTransferSettings());
    // Waiting until the first transfer has bytes (or has ended) means the second start really
    // meets a running transfer into the same target.
    while (first->Progress().done == 0 && !first->Ended())
        first->WaitFor(std::chrono::milliseconds(20));
    auto second = StartDownload(Sitesim::GeneratedAddress(4 * MiB, 21), dir_ / "0.flv",
                                StandardTransferSettings());
    // StartDownload returns only after the earlier transfer into that target has ended.
    EXPECT_TRUE(first->Ended()) << "stopped and waited for before the second began";
    EXPECT_EQ(first->Result().state, TransferState::Stopped);
    second->Wait();
    EXPECT_EQ(second->Result().state, TransferState::Finished);
    EXPECT_TRUE(test::ReadFileBytes(dir_ / "0.flv") == Generated(21, 4 * MiB));
}

// Running never stops the timer, even at a leftover 100. Finished stops it and puts the bar at 0.
// Failed stops it, keeps the bar where it was, and flags the failure.
TEST(ProgressStepTest, OnlyTheEndReportEndsADownloadNeverAStaleHundred) {
    struct Case {
        int progress;
        DownloadStanding standing;
        ProgressStep expected;
    } cases[] = {
        {0, DownloadStanding::Running, {0, false, false}},
        {57, DownloadStanding::Running, {57, false, false}},
        // The previous file's 100 is still there when the next one has just started.
        {100, DownloadStanding::Running, {100, false, false}},
        {0, DownloadStanding::Finished, {0, true, false}},
        {100, DownloadStanding::Finished, {0, true, false}},
        {40, DownloadStanding::Failed, {40, true, true}},
    };
    for (const Case& c : cases) {
        const ProgressStep step = TakeProgress(c.progress, c.standing);
        EXPECT_EQ(step.barPosition, c.expected.barPosition) << c.progress;
        EXPECT_EQ(step.stopTimer, c.expected.stopTimer) << c.progress;
        EXPECT_EQ(step.failed, c.expected.failed) << c.progress;
    }
}

// The windows download through StandardTransferSettings: the settings file's [network] values
// hold for them, and one rate limit holds all their downloads together.
TEST(StandardTransferSettingsTest, TheWindowsFollowTheNetworkSettings) {
    // Every call to StandardTransferSettings reflects the settings file as written at that moment.
    test::SettingsFolder settings;
    settings.Write("[network]\nlimit_rate = 2M\nretries = 9\n");
    const TransferSettings first = StandardTransferSettings();
    EXPECT_EQ(first.limitRate, 2 * MiB);
    EXPECT_EQ(first.retries, 9);
    ASSERT_NE(first.limiter, nullptr);
    EXPECT_EQ(first.limiter->BytesPerSecond(), 2 * MiB);
    // While the rate stays the same, repeated calls hand back the same limiter, so all downloads
    // share one limit.
    EXPECT_EQ(StandardTransferSettings().limiter, first.limiter);

    settings.Write("[network]\nlimit_rate = 0\n");
    const TransferSettings unlimited = StandardTransferSettings();
    EXPECT_EQ(unlimited.limitRate, 0);
    EXPECT_EQ(unlimited.limiter, nullptr);
    // A limit of 0 gives no limiter, and a missing retries key falls back to kStandardRetries.
    EXPECT_EQ(unlimited.retries, kStandardRetries);
}

}  // namespace
}  // namespace flvgrab
