// The joiner process: how a command file is run (never through a shell), how a caller learns
// the joiner's end, and flvgrab-cli join.
#include "join/JoinerProcess.h"
#include "support/InTempDir.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"
#include "text/Text.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

extern char** environ;

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// --- finding and running the joiner ----------------------------------------------------------

// A stand-in joiner: writes each argument on a line of $FAKE_LOG, waits for a line on
// $FAKE_FIFO when set, prints a message and exits with $FAKE_STATUS.
void WriteFakeJoiner(const fs::path& folder) {
    fs::create_directories(folder);
    WriteFileBytes(folder / "flvbind",
                   "#!/bin/sh\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_LOG\"\n"
                   "if [ -n \"$FAKE_FIFO\" ]; then read line < \"$FAKE_FIFO\"; fi\n"
                   "echo 'fake joiner: no luck' >&2\n"
                   "exit ${FAKE_STATUS:-0}\n");
    fs::permissions(folder / "flvbind", fs::perms::owner_all);
}

std::vector<std::string> Lines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class RunCommandFileTest : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        WriteFakeJoiner(Dir() / "bin");
        ::setenv("PATH", (Dir() / "bin").c_str(), 1);
        ::setenv("FAKE_LOG", (Dir() / "args.txt").c_str(), 1);
        ::unsetenv("FAKE_FIFO");
        ::unsetenv("FAKE_STATUS");
    }
    void TearDown() override {
        ::unsetenv("FAKE_LOG");
        ::unsetenv("FAKE_FIFO");
        ::unsetenv("FAKE_STATUS");
        InTempDir::TearDown();
    }
};

TEST_F(RunCommandFileTest, FindsTheJoinerOnPathButNeverInTheCurrentDirectory) {
    EXPECT_EQ(FindMergeTool(), Dir() / "bin" / "flvbind");
    WriteFakeJoiner(Dir() / "cwd-only");
    fs::permissions(Dir() / "bin" / "flvbind", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("PATH", ("cwd-only::.:" + (Dir() / "bin").string()).c_str(), 1);
    fs::copy_file(Dir() / "cwd-only" / "flvbind", Dir() / "flvbind");
    EXPECT_EQ(FindMergeTool(), fs::path()) << "relative entries and non-executables are skipped";
}

TEST_F(RunCommandFileTest, HostilePathsReachTheJoinerWholeAndRunNothing) {
    std::vector<std::string> paths = {"out put.flv",        "a\"b.flv",          "x&y;z.flv",
                                      "$(touch pwned).flv", "`touch pwned`.flv", "; touch pwned",
                                      "| touch pwned"};
    std::vector<Text> inputs;
    for (std::size_t i = 1; i < paths.size(); ++i) inputs.push_back(paths[i]);
    ASSERT_TRUE(WriteCommandFile("data.bat", BuildMergeCommand(paths[0], inputs)));

    JoinerProcess run = RunCommandFile("data.bat", true);
    EXPECT_TRUE(run.Started());
    ASSERT_TRUE(run.Poll());
    EXPECT_TRUE(run.Poll()->success);
    EXPECT_EQ(Lines(Dir() / "args.txt"), paths);
    EXPECT_FALSE(fs::exists(Dir() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    // The job route hands the paths over directly.
    JoinJob job{"data.bat", paths[0], {paths.begin() + 1, paths.end()}};
    EXPECT_FALSE(JoinAndWait(job).success);  // the stand-in writes no output
    EXPECT_EQ(Lines(Dir() / "args.txt"), paths);
    EXPECT_FALSE(fs::exists(Dir() / "pwned"));
}

// The command line's route: the joiner gets what data.bat says; names the file cannot hold
// still arrive whole.
TEST_F(RunCommandFileTest, ThroughTheCommandFileEveryNameArrivesWhole) {
    struct Case {
        const char* what;
        std::vector<std::string> paths;  // output, then inputs
        bool fileSaysThemAll;
    };
    const Case cases[] = {
        {"code page 936 names", {"合并 结果.flv", "视频 0.flv", "x&y;$(touch pwned).flv"}, true},
        {"a name outside code page 936", {"out.flv", "\xf0\x9f\x8e\xac.flv", "1.flv"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JoinJob job{"data.bat", c.paths[0], {c.paths.begin() + 1, c.paths.end()}};
        JoinerOutcome outcome = JoinThroughCommandFile(job);
        EXPECT_FALSE(outcome.success) << "the stand-in writes no output";
        EXPECT_NE(outcome.message.find("without writing"), std::string::npos) << outcome.message;
        EXPECT_EQ(Lines(Dir() / "args.txt"), c.paths);
        std::optional<std::vector<std::string>> said = ParseMergeCommand(ReadFileBytes("data.bat"));
        ASSERT_TRUE(said);
        EXPECT_EQ(*said == c.paths, c.fileSaysThemAll);
        EXPECT_FALSE(fs::exists("pwned"));
    }
}

TEST_F(RunCommandFileTest, TellsHowTheJoinerEnded) {
    ::setenv("FAKE_STATUS", "3", 1);
    ASSERT_TRUE(WriteCommandFile("data.bat", BuildMergeCommand("o.flv", {"i.flv"})));
    JoinerOutcome outcome = RunCommandFile("data.bat", true).Wait();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_EQ(outcome.message, "fake joiner: no luck");
}

TEST_F(RunCommandFileTest, WithoutWaitingItReturnsWhileTheJoinerRuns) {
    ASSERT_EQ(::mkfifo((Dir() / "go").c_str(), 0600), 0);
    ::setenv("FAKE_FIFO", (Dir() / "go").c_str(), 1);
    ASSERT_TRUE(WriteCommandFile("data.bat", BuildMergeCommand("o.flv", {"i.flv"})));

    JoinerProcess run = RunCommandFile("data.bat", false);
    EXPECT_TRUE(run.Started());
    EXPECT_FALSE(run.Poll()) << "the joiner is still waiting for its go";
    std::ofstream(Dir() / "go") << "go\n";  // opens once the joiner listens
    JoinerOutcome outcome = run.Wait();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_TRUE(run.Poll());
}

TEST_F(RunCommandFileTest, AMissingJoinerOrCommandFileIsReported) {
    ::setenv("PATH", "/nonexistent", 1);
    ASSERT_TRUE(WriteCommandFile("data.bat", BuildMergeCommand("o.flv", {"i.flv"})));
    JoinerProcess run = RunCommandFile("data.bat", true);
    EXPECT_FALSE(run.Started());
    EXPECT_NE(run.Wait().message.find("flvbind was not found"), std::string::npos)
        << run.Wait().message;

    JoinerOutcome missing = RunCommandFile("nothing.bat", true).Wait();
    EXPECT_FALSE(missing.success);
    EXPECT_NE(missing.message.find("nothing.bat"), std::string::npos);

    WriteFileBytes(Dir() / "other.bat", "del /q *.*");
    JoinerOutcome other = RunCommandFile("other.bat", true).Wait();
    EXPECT_FALSE(other.success);
    EXPECT_NE(other.message.find("does not hold a merge command"), std::string::npos);
}

TEST_F(RunCommandFileTest, JoinAndWaitWritesTheCommandFileAndNeedsTheOutput) {
    JoinJob job{"data.bat", Dir() / "out.flv", {Dir() / "0.flv", Dir() / "1.flv"}};
    JoinerOutcome outcome = JoinAndWait(job);
    EXPECT_FALSE(outcome.success);
    EXPECT_NE(outcome.message.find("ended without writing"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(Dir() / "data.bat"), BuildMergeCommand(job));
}

// --- with the real joiner --------------------------------------------------------------------

// A small valid FLV: audio tags, MP3 unless `soundFlags` says otherwise.
std::string SmallFlv(int frames, char soundFlags = '\x2F') {
    std::string out("FLV\x01\x04\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    for (int i = 0; i < frames; ++i) {
        std::string data = soundFlags + std::string(40, static_cast<char>('a' + i % 26));
        std::uint32_t ts = static_cast<std::uint32_t>(i * 26);
        out += std::string{'\x08',
                           0,
                           0,
                           static_cast<char>(data.size()),
                           static_cast<char>(ts >> 16),
                           static_cast<char>(ts >> 8),
                           static_cast<char>(ts),
                           0,
                           0,
                           0,
                           0};
        out += data;
        std::uint32_t size = static_cast<std::uint32_t>(11 + data.size());
        out += std::string{0, 0, static_cast<char>(size >> 8), static_cast<char>(size)};
    }
    return out;
}

class RealJoinerTest : public InTempDir {
  protected:
    void SetUp() override {
        InTempDir::SetUp();
        ::setenv("PATH", (BuildDir() / "src" / "flv").c_str(), 1);
        WriteFileBytes(Dir() / "0.flv", SmallFlv(10));
        WriteFileBytes(Dir() / "1 x.flv", SmallFlv(7));
    }
};

TEST_F(RealJoinerTest, JoinsThroughTheCommandFile) {
    ASSERT_TRUE(WriteCommandFile("data.bat", BuildMergeCommand("all.flv", {"0.flv", "1 x.flv"})));
    JoinerOutcome outcome = RunCommandFile("data.bat", true).Wait();
    EXPECT_TRUE(outcome.success) << outcome.message;
    std::string joined = ReadFileBytes(Dir() / "all.flv");
    EXPECT_EQ(joined.compare(0, 3, "FLV"), 0);
    // The first frames of both inputs, and the last frame of the first.
    std::string first(40, 'a');
    std::size_t at = joined.find(first);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(joined.find(first, at + 1), std::string::npos);
    EXPECT_NE(joined.find(std::string(40, 'j')), std::string::npos);
}

TEST_F(RealJoinerTest, ABadInputEndsWithTheJoinersMessage) {
    WriteFileBytes(Dir() / "cut.flv", SmallFlv(5).substr(0, 60));
    JoinJob job{"data.bat", Dir() / "all.flv", {Dir() / "0.flv", Dir() / "cut.flv"}};
    JoinerOutcome outcome = JoinAndWait(job);
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.message.find("cut.flv: truncated"), std::string::npos) << outcome.message;
    EXPECT_NE(outcome.message.find("(at byte "), std::string::npos) << outcome.message;
    EXPECT_FALSE(fs::exists(Dir() / "all.flv"));
}

// --- flvgrab-cli join -------------------------------------------------------------------------

struct CliRun {
    int status = -1;
    std::string err;
};

// Runs flvgrab-cli in `cwd` with an empty PATH, so flvbind can only come from beside it.
CliRun RunCli(const fs::path& cwd, std::vector<std::string> args) {
    std::string program = (BuildDir() / "src" / "cli" / "flvgrab-cli").string();
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string path = "PATH=/nonexistent";
    char* envp[] = {path.data(), nullptr};
    fs::path errFile = cwd / "cli-stderr.txt";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    CliRun run;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.err = ReadFileBytes(errFile);
    return run;
}

TEST(CliJoin, JoinsThroughDataBatWithTheJoinerBesideIt) {
    TempDir dir;
    WriteFileBytes(dir / "0.flv", SmallFlv(10));
    WriteFileBytes(dir / "1.flv", SmallFlv(7));
    CliRun run = RunCli(dir.path(), {"join", "all.flv", "0.flv", "1.flv"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(dir / "data.bat"), "flvbind \"all.flv\" \"0.flv\" \"1.flv\" ");
    EXPECT_EQ(ReadFileBytes(dir / "all.flv").compare(0, 3, "FLV"), 0);
}

TEST(CliJoin, ExitStatusIsTheJoiners) {
    TempDir dir;
    WriteFileBytes(dir / "0.flv", SmallFlv(10));
    WriteFileBytes(dir / "bad.flv", "not a video");
    CliRun run = RunCli(dir.path(), {"join", "all.flv", "0.flv", "bad.flv"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("bad.flv: not an FLV file (at byte 0)"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "all.flv"));
}

TEST(CliJoin, AnMp4OutputIsJoinedIntoMp4) {
    TempDir dir;
    WriteFileBytes(dir / "0.flv", SmallFlv(10));
    WriteFileBytes(dir / "1.flv", SmallFlv(7));
    CliRun run = RunCli(dir.path(), {"join", "all.mp4", "0.flv", "1.flv"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFileBytes(dir / "data.bat"), "flvbind \"all.mp4\" \"0.flv\" \"1.flv\" ");
    std::string joined = ReadFileBytes(dir / "all.mp4");
    EXPECT_EQ(joined.substr(4, 4), "ftyp");
    ASSERT_NE(joined.find("moov"), std::string::npos);
    EXPECT_LT(joined.find("moov"), joined.find("mdat"));
    // The frames' data after their FLV sound byte: the first of each input, the last of the first.
    std::string first(40, 'a');
    std::size_t at = joined.find(first);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(joined.find(first, at + 1), std::string::npos);
    EXPECT_NE(joined.find(std::string(40, 'j')), std::string::npos);
    EXPECT_EQ(joined.find("\x2F" + first), std::string::npos);
}

TEST(CliJoin, AnMp4ThatCannotCarryTheCodecEndsWithTheJoinersOwnStatus) {
    TempDir dir;
    // Both Speex: a change of codec between inputs is refused before the MP4 question arises.
    WriteFileBytes(dir / "speex.flv", SmallFlv(10, '\xB2'));
    WriteFileBytes(dir / "more.flv", SmallFlv(5, '\xB2'));
    CliRun run = RunCli(dir.path(), {"join", "all.mp4", "speex.flv", "more.flv"});
    EXPECT_EQ(run.status, kMergeToolNotForMp4);
    EXPECT_NE(run.err.find("speex.flv"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Speex audio cannot go into MP4"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "all.mp4"));
    // Into FLV the same files join.
    run = RunCli(dir.path(), {"join", "all.flv", "speex.flv", "more.flv"});
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace flvgrab::test
