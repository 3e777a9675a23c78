// The resolution core against sitesim: the order in which results are reported, and several
// resolutions and listings at once, each with its own text, regex object and counters.
#include "net/CurlSetup.h"
#include "resolve/Analyze.h"
#include "support/ResolveSite.h"

#include <gtest/gtest.h>

#include <thread>

namespace flvgrab {
namespace {

using test::ResolveSite;
using test::Sitesim;

// Each test gets its own simulated site: SetUp routes connections to it through SetConnectToList,
// and TearDown empties that list so no later test is routed to a site that no longer exists.
class ResolveSitesimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        site_ = std::make_unique<ResolveSite>();
        SetConnectToList({site_->sim().ConnectTo()});
    }
    void TearDown() override { SetConnectToList({}); }

    std::unique_ptr<ResolveSite> site_;
};

// The sink logs each callback as it fires, so the list checks both order and content: the title
// first, then one entry per segment in the order of the answer.
TEST_F(ResolveSitesimTest, TitleIsReportedBeforeTheRecordsInAnswerOrder) {
    std::vector<std::string> events;
    ResolutionSink sink;
    sink.onTitle = [&events](const Text& title) { events.push_back("title " + AnsiToUtf8(title)); };
    sink.onRecord = [&events](const SegmentRecord& record) {
        // The state is logged as reported; each record of this resolution is expected to carry 0.
        events.push_back("record " + record.address + " " + record.state);
    };
    // The returned Resolution must agree with what the sink saw; record 1 is the second segment.
    const Resolution resolution =
        ResolveSingleVideo(Sitesim::VideoPageAddress(ResolveSite::kThreeRuns), Quality::Standard,
                           DefaultServiceSettings(), sink);
    const std::vector<std::string> expected{"title 三段 视频",
                                            "record " + Sitesim::FileAddress("seg-a.flv") + " 0",
                                            "record " + Sitesim::FileAddress("seg-b.flv") + " 0",
                                            "record " + Sitesim::FileAddress("seg-c.flv") + " 0"};
    EXPECT_EQ(events, expected);
    ASSERT_EQ(resolution.records.size(), 3u);
    EXPECT_EQ(resolution.records[1].size, "2000");
    EXPECT_EQ(resolution.records[1].displaySize, "2.0K");
    EXPECT_FALSE(resolution.answerEmpty);
}

// One call per page kind: AnalyzePage classifies the page and then does that kind's work, which is
// a listing for the channel, no records for the paid page and a resolution for the single video.
TEST_F(ResolveSitesimTest, AnalyzePageRunsTheWorkOfEachKind) {
    const ServiceSettings settings = DefaultServiceSettings();
    const Analysis channel = AnalyzePage(Sitesim::ChannelPageAddress(ResolveSite::kChannel),
                                         Quality::Standard, settings);
    EXPECT_EQ(channel.kind, PageKind::Channel);
    EXPECT_EQ(channel.videos.size(), 3u);
    const Analysis paid =
        AnalyzePage(Sitesim::VideoPageAddress(ResolveSite::kPaid), Quality::Standard, settings);
    EXPECT_EQ(paid.kind, PageKind::Paid);
    EXPECT_TRUE(paid.resolution.records.empty());
    const Analysis single =
        AnalyzePage(Sitesim::VideoPageAddress(ResolveSite::kOddTitle), Quality::High, settings);
    EXPECT_EQ(single.kind, PageKind::SingleVideo);
    EXPECT_EQ(AnsiToUtf8(single.resolution.title), "乕乚 腫誡　[测试!");
    ASSERT_EQ(single.resolution.records.size(), 1u);
    EXPECT_EQ(single.resolution.records[0].address, Sitesim::FileAddress("seg1bang.flv"));
}

// Serial runs first give the expected result of each job; then one thread per job repeats that job
// three times at once, and every run must equal the serial one.
TEST_F(ResolveSitesimTest, ResolutionsAndListingsRunAtOnceWithoutSharing) {
    struct Job {
        Text address;
        Quality quality;
        Analysis expected;
    };
    std::vector<Job> jobs{
        {Sitesim::VideoPageAddress(ResolveSite::kThreeRuns), Quality::Standard, {}},
        {Sitesim::VideoPageAddress(ResolveSite::kThreeRuns), Quality::High, {}},
        {Sitesim::VideoPageAddress(ResolveSite::kRawAnswer), Quality::Standard, {}},
        {Sitesim::VideoPageAddress(ResolveSite::kOddTitle), Quality::Standard, {}},
        {Sitesim::ChannelPageAddress(ResolveSite::kChannel), Quality::Standard, {}},
        {Sitesim::ShowPageAddress(ResolveSite::kShow), Quality::Standard, {}}};
    const ServiceSettings settings = DefaultServiceSettings();
    // These run before any thread starts, so the expected values come from runs with no
    // concurrency.
    for (Job& job : jobs) job.expected = AnalyzePage(job.address, job.quality, settings);

    constexpr int kRounds = 3;
    // results is sized before the threads start and each thread appends only to its own element,
    // so the outer vector is never resized while threads run.
    std::vector<std::vector<Analysis>> results(jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // i is captured by value so each thread keeps its own job; jobs and settings are shared by
        // reference and only read.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                results[i].push_back(AnalyzePage(jobs[i].address, jobs[i].quality, settings));
            }
        });
    }
    // All threads are joined before any result is read.
    for (std::thread& thread : threads) thread.join();

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        ASSERT_EQ(results[i].size(), static_cast<std::size_t>(kRounds));
        for (const Analysis& got : results[i]) {
            EXPECT_EQ(got.kind, jobs[i].expected.kind) << jobs[i].address;
            EXPECT_EQ(got.videos, jobs[i].expected.videos) << jobs[i].address;
            EXPECT_EQ(got.resolution.title, jobs[i].expected.resolution.title) << jobs[i].address;
            EXPECT_EQ(got.resolution.records, jobs[i].expected.resolution.records)
                << jobs[i].address;
        }
    }
    // Each job found something, so equal results mean no job saw another's.
    EXPECT_EQ(jobs[0].expected.resolution.records.size(), 3u);
    // High quality on the three-run page gives one record instead of three, so jobs 0 and 1 differ
    // and a mix-up between them would show.
    EXPECT_EQ(jobs[1].expected.resolution.records.size(), 1u);
    // The raw-answer page gives two records, which again sets this job apart from the others.
    EXPECT_EQ(jobs[2].expected.resolution.records.size(), 2u);
    EXPECT_EQ(jobs[4].expected.videos.size(), 3u);
    EXPECT_EQ(jobs[5].expected.videos.size(), 3u);
}

}  // namespace
}  // namespace flvgrab
