// The merge window's join: when a tick may call it done, failed, or still running.
#include "join/JoinWatch.h"
#include "support/TempDir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace flvgrab;
using namespace flvgrab::test;
namespace fs = std::filesystem;

namespace {

// The state of the joiner process at the moment of the tick.
enum Joiner { kRuns, kEndedWell, kFailed };

// One row of the decision table: the observed file state and joiner state, with the verdict and
// message expected.
struct Case {
    const char* what;
    bool outputExists;
    // True when the output file was already there before the join began.
    bool outputIsOld;
    Joiner joiner;
    JoinVerdict verdict;
    std::string message;
};

// Only a joiner that ended well may turn an old output into success. A new output counts even
// while the joiner runs. A failed joiner always fails, whatever file exists, and ending well
// without any output also fails.
TEST(DecideJoinStepTest, TableOfSights) {
    const fs::path out = "/d/all.flv";
    const Case cases[] = {
        {"nothing yet", false, false, kRuns, JoinVerdict::Running, ""},
        {"new output while the joiner runs (renamed into place: complete)", true, false, kRuns,
         JoinVerdict::Succeeded, ""},
        {"new output, joiner ended well", true, false, kEndedWell, JoinVerdict::Succeeded, ""},
        {"old output while the joiner runs is not this join's", true, true, kRuns,
         JoinVerdict::Running, ""},
        {"old output, joiner ended well: replaced", true, true, kEndedWell, JoinVerdict::Succeeded,
         ""},
        {"old output, joiner failed: the old file is no success", true, true, kFailed,
         JoinVerdict::Failed, "joiner says no"},
        {"no output, joiner failed", false, false, kFailed, JoinVerdict::Failed, "joiner says no"},
        {"joiner failed although some file of that name is there", true, false, kFailed,
         JoinVerdict::Failed, "joiner says no"},
        {"joiner ended well without any output", false, false, kEndedWell, JoinVerdict::Failed,
         "flvbind ended without writing /d/all.flv"},
    };
    for (const Case& c : cases) {
        JoinSight sight;
        sight.outputExists = c.outputExists;
        sight.outputIsOld = c.outputIsOld;
        // While the joiner runs, sight.ended stays unset. A failed outcome carries its message,
        // which becomes the step's message.
        if (c.joiner != kRuns) {
            JoinerOutcome ended;
            ended.success = c.joiner == kEndedWell;
            ended.exitCode = ended.success ? 0 : 1;
            if (!ended.success) ended.message = "joiner says no";
            sight.ended = ended;
        }
        const JoinStep step = DecideJoinStep(sight, out);
        EXPECT_EQ(step.verdict, c.verdict) << c.what;
        EXPECT_EQ(step.message, c.message) << c.what;
    }
}

// --- with a stand-in joiner ------------------------------------------------------------------

// Waits for a line on $FAKE_FIFO, writes "joined" to its first argument when $FAKE_WRITE is
// set, complains and exits with $FAKE_STATUS.
void WriteFakeJoiner(const fs::path& folder) {
    // The script named flvbind blocks on the fifo until the test releases it, so a test can tick
    // while it still runs.
    fs::create_directories(folder);
    WriteFileBytes(folder / "flvbind",
                   "#!/bin/sh\n"
                   "read line < \"$FAKE_FIFO\"\n"
                   "if [ -n \"$FAKE_WRITE\" ]; then printf joined > \"$1\"; fi\n"
                   "echo 'fake joiner: no luck' >&2\n"
                   "exit ${FAKE_STATUS:-0}\n");
    // owner_all includes the execute bit, which the shell needs to run the script.
    fs::permissions(folder / "flvbind", fs::perms::owner_all);
}

class JoinWatchTest : public ::testing::Test {
  protected:
    // Moves into the temporary folder so that the relative "data.bat" of Job() is written there.
    // PATH is narrowed to the script's folder and the FAKE_* switches are cleared, so each test
    // sets only what it needs.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
        if (const char* path = std::getenv("PATH")) path_ = path;
        WriteFakeJoiner(dir_ / "bin");
        ::setenv("PATH", (dir_ / "bin").c_str(), 1);
        // A fifo (not a plain file) makes the script's read wait until Release writes a line.
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        ::setenv("FAKE_FIFO", (dir_ / "fifo").c_str(), 1);
        ::unsetenv("FAKE_WRITE");
        ::unsetenv("FAKE_STATUS");
    }
    // Restores the environment variables and the working folder that SetUp changed, for the tests
    // that follow.
    void TearDown() override {
        ::unsetenv("FAKE_FIFO");
        ::unsetenv("FAKE_WRITE");
        ::unsetenv("FAKE_STATUS");
        ::setenv("PATH", path_.c_str(), 1);
        fs::current_path(previous_);
    }

    // Lets the stand-in joiner go on (it blocks until then).
    void Release() { std::ofstream(dir_ / "fifo") << "go\n"; }

    // Ticks until the join is over, as the window's timer would.
    static JoinStep TickUntilOver(const JoinWatch& watch) {
        // The 30-second limit turns a joiner that never ends into a failed expectation instead of
        // a hung test.
        JoinStep step;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((step = watch.Tick()).verdict == JoinVerdict::Running &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return step;
    }

    // Holds the batch file name, the output, and the single input.
    JoinJob Job() const { return JoinJob{"data.bat", dir_ / "all.flv", {dir_ / "a.flv"}}; }

    TempDir dir_;

  private:
    fs::path previous_;
    std::string path_;
};

// all.flv already holds "old", so the first tick must stay Running while the script is blocked.
// The batch file quotes the output and then each input, each followed by a space.
TEST_F(JoinWatchTest, AnOldOutputCountsOnlyOnceTheJoinerHasEndedWell) {
    WriteFileBytes(dir_ / "all.flv", "old");
    ::setenv("FAKE_WRITE", "1", 1);
    JoinWatch watch(Job());
    EXPECT_EQ(ReadFileBytes(dir_ / "data.bat"), "flvbind \"" + (dir_ / "all.flv").string() +
                                                    "\" \"" + (dir_ / "a.flv").string() + "\" ");
    EXPECT_EQ(watch.Tick().verdict, JoinVerdict::Running);
    Release();
    EXPECT_EQ(TickUntilOver(watch).verdict, JoinVerdict::Succeeded);
    EXPECT_EQ(ReadFileBytes(dir_ / "all.flv"), "joined");
}

// With exit status 3, the script's stderr line becomes the step's message, even though an old
// all.flv is present.
TEST_F(JoinWatchTest, AFailingJoinerIsReportedWithItsMessageDespiteAnOldOutput) {
    WriteFileBytes(dir_ / "all.flv", "old");
    ::setenv("FAKE_STATUS", "3", 1);
    JoinWatch watch(Job());
    Release();
    const JoinStep step = TickUntilOver(watch);
    EXPECT_EQ(step.verdict, JoinVerdict::Failed);
    EXPECT_EQ(step.message, "fake joiner: no luck");
}

// With FAKE_WRITE unset, the script exits 0 but writes nothing.
TEST_F(JoinWatchTest, AJoinerThatEndsWithoutOutputEndsTheWatch) {
    JoinWatch watch(Job());
    Release();
    const JoinStep step = TickUntilOver(watch);
    EXPECT_EQ(step.verdict, JoinVerdict::Failed);
    EXPECT_EQ(step.message, "flvbind ended without writing " + (dir_ / "all.flv").string());
}

// Signal 15 (SIGTERM) ends the script before it is released, so it never writes all.flv.
TEST_F(JoinWatchTest, StopEndsARunningJoinerAndLeavesNoOutput) {
    ::setenv("FAKE_WRITE", "1", 1);
    JoinWatch watch(Job());
    EXPECT_EQ(watch.Tick().verdict, JoinVerdict::Running);
    watch.Stop();  // the stand-in still waits on its fifo: only the signal ends it
    const JoinStep step = watch.Tick();
    EXPECT_EQ(step.verdict, JoinVerdict::Failed);
    EXPECT_NE(step.message.find("stopped by signal 15"), std::string::npos) << step.message;
    EXPECT_FALSE(fs::exists(dir_ / "all.flv"));
}

// Once the join has succeeded, Stop leaves both the verdict and the output as they were.
TEST_F(JoinWatchTest, StopAfterTheEndChangesNothing) {
    ::setenv("FAKE_WRITE", "1", 1);
    JoinWatch watch(Job());
    Release();
    EXPECT_EQ(TickUntilOver(watch).verdict, JoinVerdict::Succeeded);
    watch.Stop();
    EXPECT_EQ(watch.Tick().verdict, JoinVerdict::Succeeded);
    EXPECT_EQ(ReadFileBytes(dir_ / "all.flv"), "joined");
}

// PATH names a folder that does not exist, so flvbind cannot be started. The old all.flv must not
// count as success, yet data.bat is still written.
TEST(JoinWatchNoJoinerTest, AMissingJoinerFailsAtTheFirstTick) {
    TempDir dir;
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    WriteFileBytes(dir / "all.flv", "old");  // an old output must not pass for the join
    JoinWatch watch(JoinJob{"data.bat", dir / "all.flv", {dir / "a.flv"}});
    const JoinStep step = watch.Tick();
    ::setenv("PATH", path.c_str(), 1);
    fs::current_path(previous);
    EXPECT_EQ(step.verdict, JoinVerdict::Failed);
    EXPECT_NE(step.message.find("flvbind was not found"), std::string::npos) << step.message;
    EXPECT_TRUE(fs::exists(dir / "data.bat"));
}

}  // namespace
