// flvgrab-cli get against sitesim: whole videos into their folders, the merge through data.bat
// in the current directory, what is kept and deleted, channel pages, failures among good videos,
// and Ctrl-C in the middle of a download.
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// flvgrab-cli started in a folder of its own, stderr on a pipe so a test can wait for a line.
class CliProcess {
  public:
    CliProcess(const std::vector<std::string>& args, const fs::path& cwd,
               const std::map<std::string, std::string>& env, const fs::path& outFile) {
        std::vector<std::string> entries;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('='));
            if (!env.count(name)) entries.push_back(entry);
        }
        for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (std::string& entry : entries) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv{FLVGRAB_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argp;
        for (std::string& arg : argv) argp.push_back(arg.data());
        argp.push_back(nullptr);

        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(err[1]);
        errFd_ = err[0];
        if (rc != 0) throw std::runtime_error(std::string("cannot start: ") + std::strerror(rc));
        outFile_ = outFile;
    }
    ~CliProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (errFd_ >= 0) close(errFd_);
    }

    // Reads stderr until a line holds `text` (true) or stderr ends (false).
    bool WaitForLine(const std::string& text) {
        for (;;) {
            std::size_t end;
            while ((end = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                err_ += line + "\n";
                if (line.find(text) != std::string::npos) return true;
            }
            if (!ReadSome()) return false;
        }
    }
    // Waits for the end; gives the exit code (-1 when killed by a signal).
    int Wait() {
        while (ReadSome()) {
        }
        err_ += pending_;
        pending_.clear();
        if (pid_ <= 0) return exitCode_;
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }
    void Signal(int signal) { kill(pid_, signal); }
    const std::string& err() const { return err_; }
    std::string out() const { return ReadFileBytes(outFile_); }

  private:
    bool ReadSome() {
        char buffer[4096];
        for (;;) {
            ssize_t n = read(errFd_, buffer, sizeof buffer);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            return false;
        }
    }

    pid_t pid_ = -1;
    int errFd_ = -1;
    int exitCode_ = -1;
    std::string pending_;
    std::string err_;
    fs::path outFile_;
};

struct GetResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A site of its own: real FLV segments from the default fixtures, one file that always fails
// and one that trickles.
class GetCommandTest : public ::testing::Test {
  protected:
    static constexpr const char* kThree = "XGetThree";
    static constexpr const char* kThreeTitle = "三段 视频";
    static constexpr const char* kThreeFolder = "三段视频";
    static constexpr const char* kOne = "XGetOne";
    static constexpr const char* kOneFolder = "单段";
    static constexpr const char* kBad = "XGetBad";  // its second segment always fails
    static constexpr const char* kBadFolder = "坏视频";
    static constexpr const char* kSlow = "XGetSlow";  // its second segment trickles
    static constexpr const char* kPaid = "XGetPaid";
    static constexpr const char* kChannel = "u/UGetter";  // kThree, kBad, kOne
    static constexpr const char* kTwin = "XGetTwin";      // its title gives kThree's folder

    void SetUp() override {
        using nlohmann::json;
        media_ = Sitesim::DefaultFixtures() / "media";
        auto file = [&](const char* name, json faults = nullptr) {
            json entry{{"path", (media_ / name).string()}, {"seconds", 2}};
            if (!faults.is_null()) entry["faults"] = faults;
            return entry;
        };
        json manifest;
        manifest["files"] = {{"a0.flv", file("lo-00.flv")},
                             {"a1.flv", file("lo-01.flv")},
                             {"a2.flv", file("lo-02.flv")},
                             {"one.flv", file("lo-03.flv")},
                             {"bad0.flv", file("lo-04.flv")},
                             {"bad1.flv", file("lo-05.flv", {{"fail_every", 1}})},
                             {"slow1.flv", file("hi-00.flv", {{"rate", 20000}})}};
        auto video = [](const char* id, const char* title, std::vector<std::string> files) {
            return json{{"id", id}, {"title", title}, {"segments", {{"0", files}}}};
        };
        manifest["videos"] =
            json::array({video(kThree, kThreeTitle, {"a0.flv", "a1.flv", "a2.flv"}),
                         video(kOne, "单段", {"one.flv"}),
                         video(kBad, "坏 视频", {"bad0.flv", "bad1.flv"}),
                         video(kSlow, "慢", {"a0.flv", "slow1.flv"}),
                         video(kTwin, "三段视频", {"a1.flv", "a2.flv"}),
                         {{"id", kPaid},
                          {"title", "付费"},
                          {"paid", true},
                          {"segments", {{"0", {"a0.flv"}}}}}});
        manifest["channels"] = json::array(
            {{{"path", kChannel}, {"owner", "测试"}, {"videos", {kThree, kBad, kOne}}}});
        WriteFileBytes(site_ / "manifest.json", manifest.dump(1));
        Sitesim::Options options;
        options.manifest = site_ / "manifest.json";
        sim_ = std::make_unique<Sitesim>(options);
        fs::create_directories(cwd_);
        fs::create_directories(home_);
    }

    std::map<std::string, std::string> Env() const {
        // Loopback only, whatever proxy the environment names; no settings file of the user's.
        return {{"no_proxy", "*"},
                {"NO_PROXY", "*"},
                {"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
    }

    std::vector<std::string> Args(std::vector<std::string> args) const {
        std::vector<std::string> all{"--connect-to", sim_->ConnectTo(), "get"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    GetResult Get(std::vector<std::string> args) {
        CliProcess process(Args(std::move(args)), cwd_, Env(), tmp_ / "out.txt");
        GetResult result;
        result.exitCode = process.Wait();
        result.out = process.out();
        result.err = process.err();
        return result;
    }

    std::string Media(const char* name) const { return ReadFileBytes(media_ / name); }

    static std::vector<std::string> Names(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static int FlvmetaCheck(const fs::path& file) {
        return RunProgram({"/usr/bin/flvmeta", "--check", "--quiet", file.string()}).exitCode;
    }

    TempDir tmp_;
    fs::path site_ = tmp_.path();
    fs::path cwd_ = tmp_ / "cwd";
    fs::path home_ = tmp_ / "home";
    fs::path out_ = tmp_ / "downloads";
    fs::path media_;
    std::unique_ptr<Sitesim> sim_;
};

TEST_F(GetCommandTest, ThreeSegmentsAreJoinedAndTheSegmentsDeleted) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out_ / kThreeFolder;
    const fs::path joined = folder / (std::string(kThreeFolder) + ".flv");
    EXPECT_THAT(Names(folder), ::testing::ElementsAre(std::string(kThreeFolder) + ".flv"));
    EXPECT_EQ(FlvmetaCheck(joined), 0);
    // Larger than any one segment: all three went in.
    EXPECT_GT(fs::file_size(joined), Media("lo-00.flv").size() * 2);
    // The merge went through the command file in the current directory.
    EXPECT_THAT(ReadFileBytes(cwd_ / "data.bat"), HasSubstr("flvbind \""));
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + joined.string() + "\n");
    EXPECT_THAT(result.err, HasSubstr("video 1/1  file 3/3  100.0%"));
}

TEST_F(GetCommandTest, TwoVideosWhoseTitlesGiveOneFolderKeepTheirFilesApart) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kThree),
                            Sitesim::VideoPageAddress(kTwin)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::string second = std::string(kThreeFolder) + "(2)";
    const fs::path first = out_ / kThreeFolder / (std::string(kThreeFolder) + ".flv");
    const fs::path twin = out_ / second / (second + ".flv");
    EXPECT_EQ(FlvmetaCheck(first), 0);
    EXPECT_EQ(FlvmetaCheck(twin), 0);
    // Three segments in the first, two in the second: neither joined the other's files.
    EXPECT_GT(fs::file_size(first), fs::file_size(twin));
    EXPECT_THAT(result.out, HasSubstr("done\t" + twin.string() + "\n"));
}

struct KeepCase {
    const char* name;
    std::vector<std::string> flags;
    bool joined;
};

void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class GetKeepTest : public GetCommandTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(GetKeepTest, SegmentsStayWhenAskedAndHoldTheServedBytes) {
    const KeepCase& c = GetParam();
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
    GetResult result = Get(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out_ / kThreeFolder;
    EXPECT_EQ(ReadFileBytes(folder / "0.flv"), Media("lo-00.flv"));
    EXPECT_EQ(ReadFileBytes(folder / "1.flv"), Media("lo-01.flv"));
    EXPECT_EQ(ReadFileBytes(folder / "2.flv"), Media("lo-02.flv"));
    const fs::path joined = folder / (std::string(kThreeFolder) + ".flv");
    EXPECT_EQ(fs::exists(joined), c.joined);
    EXPECT_EQ(fs::exists(cwd_ / "data.bat"), c.joined);
    if (c.joined) {
        EXPECT_EQ(FlvmetaCheck(joined), 0);
        EXPECT_THAT(result.out, HasSubstr("done\t" + joined.string() + "\n"));
    } else {
        EXPECT_THAT(result.out, HasSubstr("done\t" + folder.string() + "\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(Flags, GetKeepTest,
                         ::testing::Values(KeepCase{"KeepSegments", {"--keep-segments"}, true},
                                           KeepCase{"NoMerge", {"--no-merge"}, false},
                                           KeepCase{
                                               "Both", {"--no-merge", "--keep-segments"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GetCommandTest, SingleSegmentStaysAsItIsInTheCurrentFolderByDefault) {
    GetResult result = Get({Sitesim::VideoPageAddress(kOne)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // No --dir: the current folder, as command-line downloaders do; not the desktop.
    const fs::path folder = cwd_ / kOneFolder;
    EXPECT_THAT(Names(folder), ::testing::ElementsAre("0.flv"));
    EXPECT_FALSE(fs::exists(home_ / "Desktop"));
    EXPECT_EQ(ReadFileBytes(folder / "0.flv"), Media("lo-03.flv"));
    EXPECT_FALSE(fs::exists(cwd_ / "data.bat"));
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + (folder / "0.flv").string() + "\n");
}

TEST_F(GetCommandTest, ChannelPageFetchesEveryVideoAndAFailureDoesNotStopTheOthers) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::ChannelPageAddress(kChannel)});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    const fs::path three = out_ / kThreeFolder / (std::string(kThreeFolder) + ".flv");
    EXPECT_EQ(FlvmetaCheck(three), 0);
    EXPECT_THAT(Names(out_ / kOneFolder), ::testing::ElementsAre("0.flv"));
    // The failed video: its finished first segment stays; nothing else looks finished.
    EXPECT_THAT(Names(out_ / kBadFolder), ::testing::ElementsAre("0.flv"));
    EXPECT_THAT(result.out, HasSubstr("2 of 3 videos done, 1 failed\n"));
    EXPECT_THAT(result.out, HasSubstr("done\t" + three.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("done\t" + (out_ / kOneFolder / "0.flv").string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("failed\t坏 视频: download of 1.flv failed"));
    EXPECT_THAT(result.err, HasSubstr("3 videos listed"));
}

TEST_F(GetCommandTest, PagesThatFailBeforeDownloadingAreSummedUpToo) {
    GetResult result =
        Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kPaid),
             Sitesim::VideoPageAddress("XGetUnknown"), Sitesim::VideoPageAddress(kOne)});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_THAT(result.out, HasSubstr("1 of 3 videos done, 2 failed\n"));
    EXPECT_THAT(result.out,
                HasSubstr("failed\t" + Sitesim::VideoPageAddress(kPaid) + ": 该视频为付费视频"));
    EXPECT_THAT(result.out, HasSubstr("failed\t" + Sitesim::VideoPageAddress("XGetUnknown")));
    EXPECT_TRUE(fs::exists(out_ / kOneFolder / "0.flv"));
}

TEST_F(GetCommandTest, CtrlCStopsWithoutLeavingAnUnfinishedFileUnderAFinishedName) {
    CliProcess process(Args({"--dir", out_.string(), Sitesim::VideoPageAddress(kSlow)}), cwd_,
                       Env(), tmp_ / "out.txt");
    // The first segment is done and the trickling second one has begun.
    ASSERT_TRUE(process.WaitForLine("file 2/2")) << process.err();
    const fs::path folder = out_ / "慢";
    ASSERT_TRUE(fs::exists(folder / "1.flv.part"));
    process.Signal(SIGINT);
    EXPECT_EQ(process.Wait(), 128 + SIGINT) << process.err();
    EXPECT_THAT(Names(folder), ::testing::ElementsAre("0.flv"));
    EXPECT_EQ(ReadFileBytes(folder / "0.flv"), Media("lo-00.flv"));
    EXPECT_FALSE(fs::exists(cwd_ / "data.bat"));
    EXPECT_THAT(process.err(), HasSubstr("stopped"));
    EXPECT_THAT(process.out(), Not(HasSubstr("done\t")));
}

TEST_F(GetCommandTest, FolderThatCannotBeMadeIsAnError) {
    WriteFileBytes(tmp_ / "file", "x");
    GetResult result = Get({"--dir", (tmp_ / "file").string(), Sitesim::VideoPageAddress(kOne)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("cannot use the folder"));
}

}  // namespace
}  // namespace flvgrab::test
