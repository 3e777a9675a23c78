// Files side by side: order, the connection cap, joins in video order that never wait for
// downloads, a failure among running files, and a stop.
#include "engine/Scheduler.h"

#include "EngineTest.h"

#include <gmock/gmock.h>

#include <mutex>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// The table fits a rule where the asked count is capped by 16 divided by the clamped job count,
// with a floor of 1. For example, 4 jobs × 5 gives 4 each (16/4), 8 × 5 gives 2, 3 × 16 gives 5, 0
// jobs count as 1 (so 5 stays 5), and 40 jobs give 1.
TEST(ConnectionsPerFileTest, NeverMoreThanSixteenAltogether) {
    struct Case {
        int jobs, asked, each;
    } cases[] = {{1, 5, 5},  {3, 5, 5},  {3, 16, 5},  {4, 5, 4}, {8, 5, 2},
                 {16, 5, 1}, {16, 1, 1}, {1, 16, 16}, {0, 5, 5}, {40, 5, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ConnectionsPerFile(c.jobs, c.asked), c.each) << c.jobs << " x " << c.asked;
        // The bound is checked with the job count clamped to 1..16, so 40 jobs count as 16, and 16
        // × 1 stays within the cap.
        const int jobs = std::clamp(c.jobs, 1, kMostConnectionsInFlight);
        EXPECT_LE(jobs * ConnectionsPerFile(c.jobs, c.asked), kMostConnectionsInFlight);
    }
}

// Records what the scheduler starts: the order, the connections asked, and how many ran at
// once.
struct StartLog {
    // Guards every field below. Starts are logged from the starter, and ends are logged from the
    // transfers' ended callbacks.
    std::mutex mutex;
    std::vector<std::string> targets;
    std::vector<int> connections;
    int running = 0;
    int mostRunning = 0;
    int connectionsNow = 0;
    int mostConnections = 0;

    FileStarter Starter() {
        return [this](std::string address, fs::path target, TransferSettings settings,
                      TransferObserver observer) {
            {
                std::lock_guard lock(mutex);
                // Kept as "folder/file", for example "a/0.flv", so the order across videos can be
                // read.
                targets.push_back((target.parent_path().filename() / target.filename()).string());
                connections.push_back(settings.connections);
                ++running;
                connectionsNow += settings.connections;
                mostRunning = std::max(mostRunning, running);
                mostConnections = std::max(mostConnections, connectionsNow);
            }
            // The scheduler's own ended callback is wrapped so that this log's running and
            // connection counts drop first; only then is the callback forwarded. n keeps this
            // transfer's connection count for that drop.
            auto ended = std::move(observer.ended);
            observer.ended = [this, ended, n = settings.connections](const TransferResult& r) {
                {
                    std::lock_guard lock(mutex);
                    --running;
                    connectionsNow -= n;
                }
                if (ended) ended(r);
            };
            // A real transfer runs, so the files are actually downloaded and joined.
            return FileTransfer::Start(std::move(address), std::move(target), settings,
                                       std::move(observer));
        };
    }
};

struct EventLog {
    std::mutex mutex;
    std::vector<RunEvent> events;
    std::function<void(const RunEvent&)> Handler() {
        return [this](const RunEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // "join 0", "end 1", "file 3" (row) ... in the order they came.
    std::vector<std::string> Of(RunEvent::Kind kind) {
        std::lock_guard lock(mutex);
        std::vector<std::string> seen;
        for (const RunEvent& e : events)
            if (e.kind == kind) seen.push_back(std::to_string(e.file < 0 ? e.video : e.row));
        return seen;
    }
};

class SchedulerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new MediaSite();
        // Each k gives a fast file and a slow file with the same media. broken.flv fails on every
        // request.
        for (int k = 0; k < 6; ++k) {
            const std::string media = "lo-0" + std::to_string(k) + ".flv";
            site_->File("f" + std::to_string(k) + ".flv", media);
            // About 65 KB at 20 KB/s: some three seconds each.
            site_->File("slow" + std::to_string(k) + ".flv", media, {{"rate", 20000}});
        }
        site_->File("broken.flv", "lo-06.flv", {{"fail_every", 1}});
        UseSite(site_->Start());
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    std::shared_ptr<VideoDownload> Add(Scheduler& scheduler, const std::string& name,
                                       const std::vector<std::string>& files) {
        // The command file is named after the video and sits beside its folder. The folder is made
        // before Prepare, and the video is added only once prepared.
        VideoPlan plan = FolderVideoPlan(dir_ / name, FileAddresses(files),
                                         {"http://v/" + name, "0", {}}, dir_ / (name + ".bat"));
        fs::create_directories(dir_ / name);
        auto video = std::make_shared<VideoDownload>(std::move(plan));
        video->Prepare();
        scheduler.Add(video);
        return video;
    }

    // Steps the run to its end, as the command line does.
    static void RunToEnd(Scheduler& scheduler) {
        // Close is called before the loop. Step hands out files, and the wait of at most 100 ms
        // lets the loop go on when nothing changes.
        scheduler.Close();
        while (!scheduler.Done()) {
            scheduler.Step();
            scheduler.WaitForChange(std::chrono::milliseconds(100));
        }
    }

    // Starts go through starts_ and events through events_, so each test can read both logs.
    ScheduleSettings Settings(int jobs, int connections = kStandardConnections) {
        ScheduleSettings settings;
        settings.jobs = jobs;
        settings.connections = connections;
        settings.transfer = QuickSettings();
        settings.start = starts_.Starter();
        settings.onEvent = events_.Handler();
        return settings;
    }

    static MediaSite* site_;
    TempDir dir_;
    StartLog starts_;
    EventLog events_;
};

MediaSite* SchedulerTest::site_ = nullptr;

TEST_F(SchedulerTest, FilesStartInOrderNAtATimeAcrossVideos) {
    Scheduler scheduler(Settings(2));
    auto a = Add(scheduler, "a", {"slow0.flv", "f1.flv", "f2.flv"});
    auto b = Add(scheduler, "b", {"f3.flv", "f4.flv"});
    // Rows are numbered from 1 across the run, so with 2 jobs the first Step hands out a's rows 1
    // and 2.
    std::vector<HandedOutFile> first = scheduler.Step();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].row, 1);
    EXPECT_EQ(first[1].row, 2);
    RunToEnd(scheduler);
    EXPECT_EQ(starts_.targets,
              (std::vector<std::string>{"a/0.flv", "a/1.flv", "a/2.flv", "b/0.flv", "b/1.flv"}));
    EXPECT_EQ(starts_.mostRunning, 2);
    // While the slow first file ran, the second video's files had their turn.
    EXPECT_THAT(events_.Of(RunEvent::Kind::FileEnded),
                ::testing::ElementsAre("2", "3", "4", "5", "1"));
    EXPECT_EQ(a->State(), VideoState::Joined);
    EXPECT_EQ(b->State(), VideoState::Joined);
    // A joined output starts with the FLV header.
    EXPECT_EQ(ReadFileBytes(dir_ / "b" / "b.flv").substr(0, 3), "FLV");
}

TEST_F(SchedulerTest, JoinsGoInVideoOrderAndNeverHoldUpDownloads) {
    Scheduler scheduler(Settings(3));
    auto a = Add(scheduler, "a", {"f0.flv", "slow1.flv"});
    auto b = Add(scheduler, "b", {"f2.flv", "f3.flv"});
    auto c = Add(scheduler, "c", {"f4.flv", "f5.flv"});
    RunToEnd(scheduler);
    // b's files were whole long before a's slow one, yet a joined first.
    EXPECT_THAT(events_.Of(RunEvent::Kind::JoinStarted), ::testing::ElementsAre("0", "1", "2"));
    // Row 2 is a's slow file. It ends after every other file, yet joins still start in video order
    // 0, 1, 2.
    EXPECT_THAT(events_.Of(RunEvent::Kind::FileEnded).back(), "2");
    for (const auto& video : {a, b, c}) EXPECT_EQ(video->State(), VideoState::Joined);
}

TEST_F(SchedulerTest, SteppedOneAtATimeTheCallerEndsTheVideosInOrder) {
    // As the windows run it: one file at a time, the joins on the caller's thread at the end.
    ScheduleSettings settings = Settings(1);
    // With joining left to the caller, the scheduler only downloads. EndInOrder then ends the
    // videos one by one.
    settings.joinWhenReady = false;
    Scheduler scheduler(std::move(settings));
    auto a = Add(scheduler, "a", {"f0.flv", "f1.flv"});
    auto b = Add(scheduler, "b", {"f2.flv", "broken.flv"});
    auto c = Add(scheduler, "c", {"f3.flv"});
    auto d = Add(scheduler, "d", {"f4.flv", "f5.flv"});
    scheduler.Close();
    // Nothing has settled yet: nothing ends.
    EXPECT_FALSE(scheduler.EndInOrder());
    EXPECT_TRUE(events_.Of(RunEvent::Kind::VideoEnded).empty());
    while (!scheduler.DownloadsSettled()) {
        scheduler.Step();
        scheduler.WaitForChange(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(starts_.mostRunning, 1);
    EXPECT_TRUE(events_.Of(RunEvent::Kind::JoinStarted).empty()) << "nothing joins by itself";
    EXPECT_FALSE(scheduler.Done());

    // The caller's "go on" is asked before each video: two of them, then no more.
    int pauses = 0;
    int asked = 0;
    // goOn returns true twice and then false, so only videos 0 and 1 end. a is joined, and b fails
    // because of broken.flv. d stays Ready with no output.
    EXPECT_FALSE(scheduler.EndInOrder([&] { ++pauses; }, [&] { return asked++ < 2; }));
    EXPECT_THAT(events_.Of(RunEvent::Kind::VideoEnded), ::testing::ElementsAre("0", "1"));
    EXPECT_EQ(a->State(), VideoState::Joined);
    EXPECT_EQ(b->State(), VideoState::DownloadFailed);
    EXPECT_EQ(d->State(), VideoState::Ready);
    EXPECT_FALSE(fs::exists(d->Plan().joinJob.output));

    EXPECT_TRUE(scheduler.EndInOrder([&] { ++pauses; }));
    EXPECT_TRUE(scheduler.Done());
    EXPECT_THAT(events_.Of(RunEvent::Kind::JoinStarted), ::testing::ElementsAre("0", "3"));
    EXPECT_THAT(events_.Of(RunEvent::Kind::VideoEnded), ::testing::ElementsAre("0", "1", "2", "3"));
    // a and d were joined. b failed and c was kept with its single file, so neither of those ran a
    // join or earned a pause.
    EXPECT_EQ(pauses, 2) << "after each join that ran, and only then";
    EXPECT_EQ(c->State(), VideoState::Kept);
    EXPECT_EQ(d->State(), VideoState::Joined);
    EXPECT_EQ(ReadFileBytes(d->Plan().joinJob.output).substr(0, 3), "FLV");
}

TEST_F(SchedulerTest, AllConnectionsTogetherStayWithinSixteen) {
    // 8 jobs asking 5 connections each get 2 (16/8). The six slow files keep all 8 running at
    // once.
    Scheduler scheduler(Settings(8, 5));
    auto video = Add(scheduler, "v",
                     {"slow0.flv", "slow1.flv", "slow2.flv", "slow3.flv", "slow4.flv", "slow5.flv",
                      "f0.flv", "f1.flv"});
    RunToEnd(scheduler);
    EXPECT_EQ(starts_.mostRunning, 8);
    EXPECT_LE(starts_.mostConnections, kMostConnectionsInFlight);
    EXPECT_THAT(starts_.connections, ::testing::Each(2));
    EXPECT_EQ(video->State(), VideoState::Joined);
}

TEST_F(SchedulerTest, AFailureAmongRunningFilesLeavesTheOtherVideosAlone) {
    Scheduler scheduler(Settings(2));
    auto a = Add(scheduler, "a", {"slow0.flv", "broken.flv", "f2.flv", "f3.flv"});
    auto b = Add(scheduler, "b", {"f4.flv", "f5.flv"});
    RunToEnd(scheduler);
    EXPECT_EQ(a->State(), VideoState::DownloadFailed);
    // slow0 was already running when broken.flv failed, and it was allowed to finish.
    EXPECT_EQ(a->StateOf(0), FileState::Whole) << "the running file was let finish";
    EXPECT_EQ(a->StateOf(1), FileState::Failed);
    EXPECT_EQ(b->State(), VideoState::Joined);
    EXPECT_FALSE(fs::exists(a->Plan().joinJob.output));
    // The failed video keeps its record but gets no joined output.
    EXPECT_TRUE(fs::exists(a->Plan().record));
    // The files after the failed one were passed over; the next video's took their turn.
    EXPECT_EQ(starts_.targets,
              (std::vector<std::string>{"a/0.flv", "a/1.flv", "b/0.flv", "b/1.flv"}));
    const RunProgress progress = scheduler.Progress();
    EXPECT_TRUE(progress.running.empty());
    // All 6 files are counted, including a's two that never started.
    EXPECT_EQ(progress.files, 6);
}

TEST_F(SchedulerTest, StopKeepsThePartialWorkAndJoinsNothing) {
    Scheduler scheduler(Settings(2));
    auto a = Add(scheduler, "a", {"slow0.flv", "slow1.flv", "f2.flv"});
    scheduler.Close();
    scheduler.Step();
    // Wait until bytes arrive, then stop.
    for (int i = 0; i < 100 && scheduler.Progress().fetched == 0; ++i) {
        scheduler.WaitForChange(std::chrono::milliseconds(50));
        scheduler.Step();
    }
    ASSERT_GT(scheduler.Progress().fetched, 0);
    scheduler.Stop();
    while (!scheduler.Idle()) {
        scheduler.Step();
        scheduler.WaitForChange(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(scheduler.Step().empty()) << "nothing starts after a stop";
    EXPECT_EQ(a->State(), VideoState::Stopped);
    EXPECT_EQ(a->StateOf(2), FileState::Pending);
    // The stopped file keeps its part file, and no finished file replaces it.
    EXPECT_TRUE(fs::exists(PartFileFor(a->Plan().files[0])));
    EXPECT_FALSE(fs::exists(a->Plan().files[0]));
    EXPECT_TRUE(events_.Of(RunEvent::Kind::JoinStarted).empty());
}

TEST_F(SchedulerTest, ProgressCountsTheRunsBytes) {
    Scheduler scheduler(Settings(3));
    auto a = Add(scheduler, "a", {"f0.flv", "f1.flv"});
    RunProgress before = scheduler.Progress();
    EXPECT_EQ(before.files, 2);
    // Sizes come only from the transfers, so until they report, no total is known.
    EXPECT_FALSE(before.totalKnown) << "no size is known before the transfers tell it";
    RunToEnd(scheduler);
    const std::int64_t total = static_cast<std::int64_t>(MediaSite::Media("lo-00.flv").size() +
                                                         MediaSite::Media("lo-01.flv").size());
    const RunProgress after = scheduler.Progress();
    EXPECT_TRUE(after.totalKnown);
    // Once both files are whole, the total and the bytes fetched both equal the two media sizes
    // added together.
    EXPECT_EQ(after.total, total);
    EXPECT_EQ(after.wholeFiles, 2);
    EXPECT_EQ(after.fetched, total);
}

}  // namespace
}  // namespace flvgrab::test
