// get and batch run again after a kill -9, Ctrl-C or --no-continue, and files side by side:
// the same command continues, fetches nothing that was whole, joins the same bytes, and never
// renames a video of its own earlier run.
#include "support/MediaSite.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"
#include "support/WholeBlocks.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSix = "XSixParts";
constexpr const char* kSixFolder = "六段视频";
constexpr const char* kFirst = "XFirstOfTwo";
constexpr const char* kSecond = "XSecondOfTwo";

// Six segments of about 2 MiB, and two videos of three; `rate` (bytes a second per connection,
// 0: none) makes them slow enough to be killed halfway.
std::unique_ptr<MediaSite> Site(int rate) {
    auto site = std::make_unique<MediaSite>();
    nlohmann::json faults = rate > 0 ? nlohmann::json{{"rate", rate}} : nlohmann::json();
    std::vector<std::string> six;
    for (int k = 0; k < 6; ++k) {
        const std::string name = "s" + std::to_string(k) + ".flv";
        site->File(name, "hi-0" + std::to_string(k) + ".flv", faults);
        six.push_back(name);
    }
    site->Video(kSix, "六段 视频", six);
    site->Video(kFirst, "同名", {"s0.flv", "s1.flv", "s2.flv"});
    site->Video(kSecond, "同名", {"s3.flv", "s4.flv", "s5.flv"});
    site->Start();
    return site;
}

// Waits until `count` files carry their final names in `folder` and, with `partialBlock`, a
// partial file there has a whole block: the moment to kill a run halfway.
bool WaitForFinished(const fs::path& folder, std::size_t count, bool partialBlock = false) {
    for (int i = 0; i < 1200; ++i) {
        bool block = !partialBlock;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const fs::path name = entry.path();
            if (name.extension() == ".part")
                block = block || !WholeBlockStarts(fs::path(name).replace_extension()).empty();
        }
        if (FinishedNamesIn(folder).size() >= count && block) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The whole blocks of every partial file in `folder`, by file name.
std::map<std::string, std::vector<std::int64_t>> PartialWork(const fs::path& folder) {
    std::map<std::string, std::vector<std::int64_t>> work;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.path().extension() != ".part") continue;
        const fs::path target = fs::path(entry.path()).replace_extension();
        work[target.filename().string()] = WholeBlockStarts(target);
    }
    return work;
}

class ContinueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(cwd_);
        fs::create_directories(home_);
    }

    std::map<std::string, std::string> Env() const {
        return {{"no_proxy", "*"},
                {"NO_PROXY", "*"},
                {"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
    }
    std::vector<std::string> Argv(const Sitesim& sim, std::vector<std::string> args) const {
        args.insert(args.begin(), {FLVGRAB_CLI, "--connect-to", sim.ConnectTo()});
        return args;
    }
    ProgramResult Run(const Sitesim& sim, std::vector<std::string> args) {
        return ChildProgram(Argv(sim, std::move(args)), Env(), "/dev/null", cwd_).Wait();
    }
    // A clean run of the six segments into a folder of its own: the bytes to match.
    std::string ReferenceJoin(const Sitesim& sim) {
        const fs::path dir = tmp_ / "reference";
        ProgramResult result =
            Run(sim, {"get", "-j", "1", "--dir", dir.string(), Sitesim::VideoPageAddress(kSix)});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return ReadFileBytes(dir / kSixFolder / (std::string(kSixFolder) + ".flv"));
    }

    TempDir tmp_;
    fs::path cwd_ = tmp_ / "cwd";
    fs::path home_ = tmp_ / "home";
    fs::path out_ = tmp_ / "out";
};

TEST_F(ContinueTest, GetKilledHalfwayContinuesAndJoinsTheSameBytes) {
    const fs::path folder = out_ / kSixFolder;
    std::vector<std::string> wholeBefore;
    std::map<std::string, std::vector<std::int64_t>> partial;
    {
        auto slow = Site(400000);
        ChildProgram first(Argv(slow->sim(), {"get", "-j", "3", "--keep-segments", "--dir",
                                              out_.string(), Sitesim::VideoPageAddress(kSix)}),
                           Env(), "/dev/null", cwd_);
        ASSERT_TRUE(WaitForFinished(folder, 3, true)) << first.ErrSoFar();
        first.Signal(SIGKILL);
        first.Wait();
        wholeBefore = FinishedNamesIn(folder);
        partial = PartialWork(folder);
    }
    ASSERT_GE(wholeBefore.size(), 3u);
    ASSERT_LT(wholeBefore.size(), 6u) << "killed too late to show anything";
    EXPECT_TRUE(fs::exists(folder / (std::string(kSixFolder) + ".flvgrab-video")));

    auto fast = Site(0);
    ProgramResult again = Run(fast->sim(), {"get", "--keep-segments", "--dir", out_.string(),
                                            Sitesim::VideoPageAddress(kSix)});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("continuing an earlier run: " +
                                     std::to_string(wholeBefore.size()) + " of 6 files whole"));
    EXPECT_THAT(again.err, Not(HasSubstr("(2)")));
    // The files that were whole are not asked for again.
    for (const std::string& name : wholeBefore) {
        const std::string source = "s" + name.substr(0, name.find('.')) + ".flv";
        EXPECT_TRUE(fast->sim().RequestsFor("/f/" + source).empty()) << source;
    }
    // The partial files went on from their whole blocks: none of those was asked for again.
    bool anyBlock = false;
    for (const auto& [name, starts] : partial) {
        anyBlock = anyBlock || !starts.empty();
        const std::string source = "s" + name.substr(0, name.find('.')) + ".flv";
        for (const LoggedRequest& request : fast->sim().RequestsFor("/f/" + source))
            EXPECT_FALSE(RangeAsksForAny(request.range, starts)) << source << " " << request.range;
    }
    EXPECT_TRUE(anyBlock) << "the kill left no whole block in a partial file";
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(ReadFileBytes(folder / (std::to_string(k) + ".flv")),
                  MediaSite::Media("hi-0" + std::to_string(k) + ".flv"))
            << k;
    }
    const std::string joined = ReadFileBytes(folder / (std::string(kSixFolder) + ".flv"));
    EXPECT_EQ(joined, ReferenceJoin(fast->sim()));

    // Run once more: joined by the earlier run, nothing is fetched.
    const std::size_t requests = fast->sim().Requests().size();
    ProgramResult third = Run(fast->sim(), {"get", "--keep-segments", "--dir", out_.string(),
                                            Sitesim::VideoPageAddress(kSix)});
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_THAT(third.err, HasSubstr("joined by an earlier run, nothing to fetch"));
    for (const LoggedRequest& request : fast->sim().Requests()) {
        if (request.seq > requests) {
            EXPECT_EQ(request.path.rfind("/f/", 0), std::string::npos) << request.path;
        }
    }
}

TEST_F(ContinueTest, JobsThreeGivesTheSameBytesAsJobsOne) {
    auto site = Site(0);
    const std::string one = ReferenceJoin(site->sim());
    ProgramResult three = Run(
        site->sim(), {"get", "-j", "3", "--dir", out_.string(), Sitesim::VideoPageAddress(kSix)});
    ASSERT_EQ(three.exitCode, 0) << three.err;
    EXPECT_EQ(ReadFileBytes(out_ / kSixFolder / (std::string(kSixFolder) + ".flv")), one);
    EXPECT_GT(one.size(), 6u * 2000000u);
}

TEST_F(ContinueTest, NoContinueFetchesEverythingAgain) {
    auto site = Site(0);
    const std::vector<std::string> args = {"get", "--keep-segments", "--dir", out_.string(),
                                           Sitesim::VideoPageAddress(kSix)};
    ASSERT_EQ(Run(site->sim(), args).exitCode, 0);
    const std::size_t before = site->sim().RequestsFor("/f/s0.flv").size();
    std::vector<std::string> over = args;
    over.insert(over.begin() + 1, "--no-continue");
    ProgramResult again = Run(site->sim(), over);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_GT(site->sim().RequestsFor("/f/s0.flv").size(), before);
    EXPECT_EQ(ReadFileBytes(out_ / kSixFolder / "0.flv"), MediaSite::Media("hi-00.flv"));
    EXPECT_TRUE(fs::exists(out_ / kSixFolder / (std::string(kSixFolder) + ".flv")));
}

TEST_F(ContinueTest, BatchKilledContinuesWithoutRenamingItsVideos) {
    const fs::path program = tmp_ / "program";
    const fs::path down = program / "down";
    const fs::path list = tmp_ / "list.txt";
    WriteFileBytes(
        list, Sitesim::VideoPageAddress(kFirst) + "\n" + Sitesim::VideoPageAddress(kSecond) + "\n");
    std::vector<std::string> wholeBefore;
    {
        auto slow = Site(400000);
        ChildProgram first(
            Argv(slow->sim(), {"batch", "-j", "2", "--folder", program.string(), list.string()}),
            Env(), "/dev/null", cwd_);
        // Two whole files: the first video's join, which deletes them, is still to come.
        ASSERT_TRUE(WaitForFinished(down, 2)) << first.ErrSoFar();
        first.Signal(SIGKILL);
        first.Wait();
        wholeBefore = FinishedNamesIn(down);
    }
    ASSERT_GE(wholeBefore.size(), 2u);
    ASSERT_LT(wholeBefore.size(), 6u) << "killed too late to show anything";

    auto fast = Site(0);
    ProgramResult again = Run(fast->sim(), {"batch", "--folder", program.string(), list.string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    // Both videos of the title keep the names of the first run: no third name appeared.
    EXPECT_EQ(FinishedNamesIn(down), (std::vector<std::string>{"同名(2).flv", "同名.flv"}));
    EXPECT_THAT(again.out, HasSubstr("line 1\tjoined\t" + (down / "同名.flv").string()));
    EXPECT_THAT(again.out, HasSubstr("line 2\tjoined\t" + (down / "同名(2).flv").string()));
    // Whatever was whole before was not fetched again.
    const std::map<std::string, std::string> sources = {
        {"同名0.flv", "s0.flv"},    {"同名1.flv", "s1.flv"},    {"同名2.flv", "s2.flv"},
        {"同名(2)0.flv", "s3.flv"}, {"同名(2)1.flv", "s4.flv"}, {"同名(2)2.flv", "s5.flv"}};
    for (const std::string& name : wholeBefore) {
        auto source = sources.find(name);
        if (source != sources.end()) {
            EXPECT_TRUE(fast->sim().RequestsFor("/f/" + source->second).empty()) << name;
        }
    }
    // All is done: the command files go, nothing partial is left, and each video's record
    // stays beside its joined file.
    EXPECT_EQ(NamesIn(down), (std::vector<std::string>{"同名(2).flv", "同名(2).flvgrab-video",
                                                       "同名.flv", "同名.flvgrab-video"}));
    EXPECT_FALSE(fs::exists(program / "1.bat"));
}

TEST_F(ContinueTest, OneRateLimitHoldsAllFilesTogether) {
    // Three files side by side under --limit-rate 4M: the run's 12 MiB take three seconds, not
    // the one they would take if each file had the limit to itself. Only a lower bound is
    // checked, loosely: a busy machine can only make it slower.
    auto site = Site(0);
    const auto start = std::chrono::steady_clock::now();
    ProgramResult result = Run(site->sim(), {"get", "-j", "3", "--limit-rate", "4M", "--dir",
                                             out_.string(), Sitesim::VideoPageAddress(kSix)});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::int64_t bytes = 0;
    for (int k = 0; k < 6; ++k)
        bytes +=
            static_cast<std::int64_t>(MediaSite::Media("hi-0" + std::to_string(k) + ".flv").size());
    const double ideal = static_cast<double>(bytes) / (4 << 20);
    EXPECT_GT(seconds, 0.7 * ideal) << "ideal " << ideal << " s";
}

TEST_F(ContinueTest, BadDownloadOptionsAreUsageErrorsBeforeAnyRequest) {
    auto site = Site(0);
    const std::vector<std::vector<std::string>> cases = {
        {"get", "--retries", "-1"}, {"get", "-j", "0"},        {"get", "-j", "17"},
        {"batch", "-x", "0"},       {"get", "--retries", "x"},
    };
    for (std::vector<std::string> args : cases) {
        args.push_back(Sitesim::VideoPageAddress(kSix));
        ProgramResult result = Run(site->sim(), args);
        EXPECT_EQ(result.exitCode, 1) << args[1] << " " << args[2] << "\n" << result.err;
    }
    // A settings file whose value does not read is named, and nothing is fetched.
    fs::create_directories(home_ / ".config" / "flvgrab");
    WriteFileBytes(home_ / ".config" / "flvgrab" / "flvgrab.ini", "[network]\nretries = many\n");
    ProgramResult result = Run(site->sim(), {"get", Sitesim::VideoPageAddress(kSix)});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr("retries"));
    EXPECT_TRUE(site->sim().Requests().empty());
}

}  // namespace
}  // namespace flvgrab::test
