// flvgrab-cli get against sitesim: whole videos into their folders, the join through data.bat
// in the current directory, what is kept and deleted, channel pages, failures among good videos,
// and Ctrl-C in the middle of a download.
#include "flv/FlvTestTools.h"
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"
#include "text/Text.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct GetResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A site of its own: real FLV segments from the default fixtures, one file that always fails
// and one that trickles.
class GetCommandTest : public ::testing::Test {
  protected:
    // The tests expect the folder name to drop the title's space: kThreeTitle "三段 视频" gives
    // kThreeFolder "三段视频".
    static constexpr const char* kThree = "XGetThree";
    static constexpr const char* kThreeTitle = "三段 视频";
    static constexpr const char* kThreeFolder = "三段视频";
    static constexpr const char* kOne = "XGetOne";
    static constexpr const char* kOneFolder = "单段";
    static constexpr const char* kBad = "XGetBad";  // its second segment always fails
    static constexpr const char* kBadFolder = "坏视频";
    static constexpr const char* kSlow = "XGetSlow";  // its second segment trickles
    // Marked paid in the manifest, so its page fails before any segment is fetched; the summary
    // test expects the site's paid-video message.
    static constexpr const char* kPaid = "XGetPaid";
    static constexpr const char* kChannel = "u/UGetter";  // kThree, kBad, kOne
    // kTwin's title is exactly kThreeFolder, so fetching both makes the second video's folder take
    // the "(2)" suffix.
    static constexpr const char* kTwin = "XGetTwin";      // its title gives kThree's folder
    static constexpr const char* kOld = "XGetOld";        // Sorenson H.263 + Nellymoser: FLV only

    // The site starts throttled. cwd_ must exist because it is the child's working directory,
    // where data.bat is written.
    void SetUp() override {
        StartSite(true);
        fs::create_directories(cwd_);
        fs::create_directories(home_);
    }

    // (Re)starts sitesim; `throttled` makes the slow video's second segment trickle.
    void StartSite(bool throttled) {
        using nlohmann::json;
        // Destroys any running sitesim before the manifest is rewritten and a new one is built.
        // This lets the Ctrl-C test restart the site without the trickle and with no earlier
        // requests recorded.
        sim_.reset();
        media_ = Sitesim::DefaultFixtures() / "media";
        // One served file: a fixture path plus its faults. The "faults" key is added only when
        // faults are given, so a plain file carries none and a null json from the slow entry means
        // no fault.
        auto file = [&](const char* name, json faults = nullptr) {
            json entry{{"path", (media_ / name).string()}, {"seconds", 2}};
            if (!faults.is_null()) entry["faults"] = faults;
            return entry;
        };
        json manifest;
        // Served names map to fixture files. bad1.flv fails on every request, and slow1.flv is
        // rate-limited only when throttled. old0 and old1 are the same H.263 fixture.
        manifest["files"] = {
            {"a0.flv", file("lo-00.flv")},
            {"a1.flv", file("lo-01.flv")},
            {"a2.flv", file("lo-02.flv")},
            {"one.flv", file("lo-03.flv")},
            {"bad0.flv", file("lo-04.flv")},
            {"bad1.flv", file("lo-05.flv", {{"fail_every", 1}})},
            {"slow1.flv", file("hi-00.flv", throttled ? json{{"rate", 20000}} : json())},
            {"old0.flv", {{"path", Fixture("h263-1000").string()}}},
            {"old1.flv", {{"path", Fixture("h263-1000").string()}}}};
        // Each video lists its segments in order under the single key "0".
        auto video = [](const char* id, const char* title, std::vector<std::string> files) {
            return json{{"id", id}, {"title", title}, {"segments", {{"0", files}}}};
        };
        // kSlow reuses a0.flv, which lets the resume test check that the whole first segment is
        // not asked for again. kTwin reuses a1 and a2, so its joined file holds two segments and
        // is smaller than kThree's three.
        manifest["videos"] =
            json::array({video(kThree, kThreeTitle, {"a0.flv", "a1.flv", "a2.flv"}),
                         video(kOne, "单段", {"one.flv"}),
                         video(kBad, "坏 视频", {"bad0.flv", "bad1.flv"}),
                         video(kSlow, "慢", {"a0.flv", "slow1.flv"}),
                         video(kTwin, "三段视频", {"a1.flv", "a2.flv"}),
                         video(kOld, "旧格式", {"old0.flv", "old1.flv"}),
                         {{"id", kPaid},
                          {"title", "付费"},
                          {"paid", true},
                          {"segments", {{"0", {"a0.flv"}}}}}});
        // The channel lists one video whose second segment always fails, between two that succeed.
        manifest["channels"] = json::array(
            {{{"path", kChannel}, {"owner", "测试"}, {"videos", {kThree, kBad, kOne}}}});
        // The manifest sits at the root of tmp_, beside the cwd, home and downloads folders.
        WriteFileBytes(site_ / "manifest.json", manifest.dump(1));
        Sitesim::Options options;
        options.manifest = site_ / "manifest.json";
        sim_ = std::make_unique<Sitesim>(options);
    }

    // HOME and XDG_CONFIG_HOME both point into home_, so a settings file from WriteSettings is the
    // one the program reads, and the user's own is not.
    std::map<std::string, std::string> Env() const {
        // Loopback only, whatever proxy the environment names; no settings file of the user's.
        return {{"no_proxy", "*"},
                {"NO_PROXY", "*"},
                {"HOME", home_.string()},
                {"XDG_CONFIG_HOME", (home_ / ".config").string()}};
    }

    // The global --connect-to option comes before the "get" subcommand and points the program at
    // this sitesim. The test's own arguments follow the subcommand.
    std::vector<std::string> Argv(std::vector<std::string> args) const {
        std::vector<std::string> all{FLVGRAB_CLI, "--connect-to", sim_->ConnectTo(), "get"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }

    // Runs the program to the end with stdin from /dev/null and the working directory cwd_, then
    // hands back its exit code, stdout and stderr.
    GetResult Get(std::vector<std::string> args) {
        ChildProgram process(Argv(std::move(args)), Env(), "/dev/null", cwd_);
        const ProgramResult ended = process.Wait();
        return GetResult{ended.exitCode, ended.out, ended.err};
    }

    // The exact bytes of a fixture, compared byte for byte with the segments the program kept.
    std::string Media(const char* name) const { return ReadFileBytes(media_ / name); }

    // The record file each video folder holds; for example, "单段" gives "单段.flvgrab-video".
    static std::string Record(const std::string& folderName) {
        return folderName + ".flvgrab-video";
    }

    // Writes flvgrab.ini under home_/.config/flvgrab, the config folder that Env names through
    // XDG_CONFIG_HOME.
    void WriteSettings(const std::string& text) const {
        fs::create_directories(home_ / ".config" / "flvgrab");
        WriteFileBytes(home_ / ".config" / "flvgrab" / "flvgrab.ini", text);
    }

    // Exit code of flvmeta's check on the file; 0 means the FLV passed. This requires
    // /usr/bin/flvmeta to be installed.
    static int FlvmetaCheck(const fs::path& file) {
        return RunProgram({"/usr/bin/flvmeta", "--check", "--quiet", file.string()}).exitCode;
    }

    // Members initialize in declaration order, so tmp_ must come before site_, cwd_, home_ and
    // out_, which are computed from it.
    TempDir tmp_;
    fs::path site_ = tmp_.path();
    fs::path cwd_ = tmp_ / "cwd";
    fs::path home_ = tmp_ / "home";
    fs::path out_ = tmp_ / "downloads";
    // Both are set by StartSite; sim_ stays null until the first SetUp.
    fs::path media_;
    std::unique_ptr<Sitesim> sim_;
};

TEST_F(GetCommandTest, ThreeSegmentsAreJoinedAndTheSegmentsDeleted) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out_ / kThreeFolder;
    // The joined file takes the folder's name plus ".flv" and sits inside that folder.
    const fs::path joined = folder / (std::string(kThreeFolder) + ".flv");
    // The joined file, and the record that tells a later run these files are this video's.
    EXPECT_THAT(NamesIn(folder),
                ::testing::ElementsAre(std::string(kThreeFolder) + ".flv", Record(kThreeFolder)));
    EXPECT_EQ(FlvmetaCheck(joined), 0);
    // Larger than any one segment: all three went in.
    EXPECT_GT(fs::file_size(joined), Media("lo-00.flv").size() * 2);
    // The join went through the command file in the current directory.
    EXPECT_THAT(ReadFileBytes(cwd_ / "data.bat"), HasSubstr("flvbind \""));
    // Stdout is exact: a summary line, then one tab-separated "done" line per video naming the
    // joined file. The progress text goes to stderr.
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + joined.string() + "\n");
    EXPECT_THAT(result.err, HasSubstr("video 1/1  files 3/3  100.0%"));
}

TEST_F(GetCommandTest, TwoVideosWhoseTitlesGiveOneFolderKeepTheirFilesApart) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kThree),
                            Sitesim::VideoPageAddress(kTwin)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The second video whose title gives the same folder gets "(2)" appended, and its joined file
    // follows the new folder name.
    const std::string second = std::string(kThreeFolder) + "(2)";
    const fs::path first = out_ / kThreeFolder / (std::string(kThreeFolder) + ".flv");
    const fs::path twin = out_ / second / (second + ".flv");
    EXPECT_EQ(FlvmetaCheck(first), 0);
    EXPECT_EQ(FlvmetaCheck(twin), 0);
    // Three segments in the first, two in the second: neither joined the other's files.
    EXPECT_GT(fs::file_size(first), fs::file_size(twin));
    EXPECT_THAT(result.out, HasSubstr("done\t" + twin.string() + "\n"));
}

// One option set for the keep test, and whether a joined file and data.bat are expected with it.
struct KeepCase {
    const char* name;
    std::vector<std::string> flags;
    bool joined;
};

// gtest calls this to show a case by its name in failure messages instead of its raw bytes.
void PrintTo(const KeepCase& c, std::ostream* os) {
    *os << c.name;
}

class GetKeepTest : public GetCommandTest, public ::testing::WithParamInterface<KeepCase> {};

// In every case the three segments stay under 0.flv, 1.flv and 2.flv with exactly the served
// bytes. Only whether a join happens differs, and the "done" line then names the joined file or,
// with no join, the folder.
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

// The name lambda gives the test names, such as
// Flags/GetKeepTest.SegmentsStayWhenAskedAndHoldTheServedBytes/NoMerge.
INSTANTIATE_TEST_SUITE_P(Flags, GetKeepTest,
                         ::testing::Values(KeepCase{"KeepSegments", {"--keep-segments"}, true},
                                           KeepCase{"NoJoin", {"--no-join"}, false},
                                           KeepCase{
                                               "Both", {"--no-join", "--keep-segments"}, false},
                                           // Its old name, kept for scripts.
                                           KeepCase{"NoMerge", {"--no-merge"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// With one segment there is nothing to join: no data.bat, the segment keeps the name 0.flv, and
// the "done" line names that file.
TEST_F(GetCommandTest, SingleSegmentStaysAsItIsInTheCurrentFolderByDefault) {
    GetResult result = Get({Sitesim::VideoPageAddress(kOne)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // No --dir: the current folder, as command-line downloaders do; not the desktop.
    const fs::path folder = cwd_ / kOneFolder;
    EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("0.flv", Record(kOneFolder)));
    EXPECT_FALSE(fs::exists(home_ / "Desktop"));
    EXPECT_EQ(ReadFileBytes(folder / "0.flv"), Media("lo-03.flv"));
    EXPECT_FALSE(fs::exists(cwd_ / "data.bat"));
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + (folder / "0.flv").string() + "\n");
}

// Exit code 2 means at least one video failed, yet the other two are still fetched whole.
TEST_F(GetCommandTest, ChannelPageFetchesEveryVideoAndAFailureDoesNotStopTheOthers) {
    GetResult result = Get({"--dir", out_.string(), Sitesim::ChannelPageAddress(kChannel)});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    const fs::path three = out_ / kThreeFolder / (std::string(kThreeFolder) + ".flv");
    EXPECT_EQ(FlvmetaCheck(three), 0);
    EXPECT_THAT(NamesIn(out_ / kOneFolder), ::testing::ElementsAre("0.flv", Record(kOneFolder)));
    // The failed video: its finished first segment stays for the next run; nothing else looks
    // finished.
    EXPECT_THAT(FinishedNamesIn(out_ / kBadFolder), ::testing::ElementsAre("0.flv"));
    // The summary counts videos; the failure line gives the title and which segment failed.
    EXPECT_THAT(result.out, HasSubstr("2 of 3 videos done, 1 failed\n"));
    EXPECT_THAT(result.out, HasSubstr("done\t" + three.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("done\t" + (out_ / kOneFolder / "0.flv").string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("failed\t坏 视频: download of 1.flv failed"));
    EXPECT_THAT(result.err, HasSubstr("3 videos listed"));
}

// Failures before any download count in the same summary: the paid page, an id the site does not
// know, then a good video, which is still fetched.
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

// --keep-segments keeps 1.flv after the resumed run, so it can be compared with the served bytes
// at the end.
TEST_F(GetCommandTest, CtrlCKeepsThePartialWorkAndTheSameCommandContinuesIt) {
    const std::vector<std::string> args = {
        "-j", "1", "--keep-segments", "--dir", out_.string(), Sitesim::VideoPageAddress(kSlow)};
    {
        ChildProgram process(Argv(args), Env(), "/dev/null", cwd_);
        // The first segment is done and the trickling second one has begun.
        ASSERT_TRUE(process.WaitForLine("file 2/2")) << process.ErrSoFar();
        const fs::path folder = out_ / "慢";
        ASSERT_TRUE(fs::exists(folder / "1.flv.part"));
        process.Signal(SIGINT);
        const ProgramResult stopped = process.Wait();
        // 128 plus the signal number, the shell convention for a run ended by SIGINT (130).
        EXPECT_EQ(stopped.exitCode, 128 + SIGINT) << stopped.err;
        // Nothing unfinished under a finished name; the partial work stays for the next run.
        EXPECT_THAT(FinishedNamesIn(folder), ::testing::ElementsAre("0.flv"));
        EXPECT_TRUE(fs::exists(folder / "1.flv.part"));
        EXPECT_TRUE(fs::exists(folder / Record("慢")));
        EXPECT_EQ(ReadFileBytes(folder / "0.flv"), Media("lo-00.flv"));
        EXPECT_FALSE(fs::exists(cwd_ / "data.bat"));
        EXPECT_THAT(stopped.err, HasSubstr("stopped; the partial work is kept"));
        EXPECT_THAT(stopped.out, Not(HasSubstr("done\t")));
    }
    // The same command again (the server no longer trickles): the whole first segment is not
    // asked for again.
    StartSite(false);
    GetResult again = Get(args);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("continuing an earlier run: 1 of 2 files whole, 1 partial"));
    // No request for a0.flv means the kept 0.flv was taken as whole and reused.
    EXPECT_TRUE(sim_->RequestsFor("/f/a0.flv").empty());
    EXPECT_EQ(ReadFileBytes(out_ / "慢" / "1.flv"), Media("hi-00.flv"));
    // Once the run completes, the join happens as usual, with the joined file named after the
    // folder.
    EXPECT_EQ(FlvmetaCheck(out_ / "慢" / "慢.flv"), 0);
}

// A regular file at the --dir path cannot become a folder; this gives exit code 2 and a message on
// stderr.
TEST_F(GetCommandTest, FolderThatCannotBeMadeIsAnError) {
    WriteFileBytes(tmp_ / "file", "x");
    GetResult result = Get({"--dir", (tmp_ / "file").string(), Sitesim::VideoPageAddress(kOne)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("cannot use the folder"));
}

TEST_F(GetCommandTest, FormatMp4JoinsIntoAnMp4HoldingEveryPacketOfTheSegments) {
    GetResult result =
        Get({"--format", "mp4", "--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out_ / kThreeFolder;
    const fs::path joined = folder / (std::string(kThreeFolder) + ".mp4");
    EXPECT_THAT(NamesIn(folder),
                ::testing::ElementsAre(Record(kThreeFolder), std::string(kThreeFolder) + ".mp4"));
    // An ffprobe-style look at the result: its container name and its packets by stream type.
    const Probe probe = ProbeFile(joined);
    EXPECT_THAT(probe.format, HasSubstr("mp4"));
    // The packet counts by type summed over the three segments. The assert for two types makes
    // sure the loop below checks both streams, not an empty map.
    const auto expected =
        PacketCounts({media_ / "lo-00.flv", media_ / "lo-01.flv", media_ / "lo-02.flv"});
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& [type, count] : expected) EXPECT_EQ(probe.Packets(type).size(), count) << type;
    // The command file still drives the join, with the .mp4 named first.
    EXPECT_THAT(ReadFileBytes(cwd_ / "data.bat"), HasSubstr(".mp4\" \""));
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + joined.string() + "\n");
    // No "note:" is printed because the segments' codecs fit in MP4, unlike kOld below.
    EXPECT_THAT(result.err, Not(HasSubstr("note:")));
}

// The settings file asks for mp4, and a --format option on the command line wins over it. The
// second run uses its own folder so the first run's .mp4 cannot be mistaken for its output.
TEST_F(GetCommandTest, TheSettingsFileChoosesTheFormatUnlessTheOptionDoes) {
    WriteSettings("[output]\nformat = mp4\n");
    GetResult fromFile = Get({"--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_TRUE(fs::exists(out_ / kThreeFolder / (std::string(kThreeFolder) + ".mp4")));

    GetResult fromOption = Get(
        {"--format", "flv", "--dir", (tmp_ / "flv").string(), Sitesim::VideoPageAddress(kThree)});
    ASSERT_EQ(fromOption.exitCode, 0) << fromOption.err;
    const fs::path flv = tmp_ / "flv" / kThreeFolder / (std::string(kThreeFolder) + ".flv");
    EXPECT_EQ(FlvmetaCheck(flv), 0);
    EXPECT_FALSE(fs::exists(flv.parent_path() / (std::string(kThreeFolder) + ".mp4")));
}

// Exit code 1, a message naming the bad option or setting, no request to the site and no output
// folder.
TEST_F(GetCommandTest, AFormatThatDoesNotReadIsAUsageErrorBeforeAnyRequest) {
    struct Case {
        const char* settings;  // nullptr: none
        std::vector<std::string> flags;
        const char* says;
    } cases[] = {
        {nullptr, {"--format", "avi"}, "--format"},
        {nullptr, {"--format="}, "--format"},
        {"[output]\nformat = webm\n", {}, "[output] format: \"webm\" is neither flv nor mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        // Clears the previous case's settings so that each case sees only its own.
        fs::remove_all(home_ / ".config");
        if (c.settings) WriteSettings(c.settings);
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {"--dir", out_.string(), Sitesim::VideoPageAddress(kThree)});
        GetResult result = Get(args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.err, HasSubstr(c.says));
        // The request log is never cleared between cases, so an empty log on every pass shows that
        // no case made a request.
        EXPECT_TRUE(sim_->Requests().empty());
        EXPECT_FALSE(fs::exists(out_));
    }
}

// kOld's Sorenson H.263 and Nellymoser cannot go into MP4, so even with mp4 asked for, the join
// falls back to FLV and stderr says why.
TEST_F(GetCommandTest, CodecsMp4CannotTakeAreJoinedIntoFlvWithANoteThatSaysWhy) {
    GetResult result =
        Get({"--format", "mp4", "--dir", out_.string(), Sitesim::VideoPageAddress(kOld)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out_ / "旧格式";
    const fs::path joined = folder / "旧格式.flv";
    EXPECT_THAT(NamesIn(folder), ::testing::ElementsAre("旧格式.flv", Record("旧格式")));
    EXPECT_EQ(ProbeFile(joined).format, "flv");
    EXPECT_THAT(result.err, HasSubstr("video 1/1: note: joined into FLV, as MP4 cannot take"));
    EXPECT_THAT(result.err, HasSubstr("0.flv"));
    // The command file names the file that was made.
    auto quoted = [](const fs::path& path) { return "\"" + Utf8ToAnsi(path.string()) + "\" "; };
    EXPECT_EQ(ReadFileBytes(cwd_ / "data.bat"),
              "flvbind " + quoted(joined) + quoted(folder / "0.flv") + quoted(folder / "1.flv"));
    EXPECT_EQ(result.out, "1 of 1 video done\ndone\t" + joined.string() + "\n");
}

}  // namespace
}  // namespace flvgrab::test
