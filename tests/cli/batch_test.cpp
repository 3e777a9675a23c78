// flvgrab-cli batch against sitesim: the batch window's work without a window, with the same
// folder, file and command-file names, the same join and deletion rules, and a summary.
#include "flv/FlvTestTools.h"
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs flvgrab-cli's batch subcommand as a child process against sitesim and checks what it leaves
// behind. That covers the files in the program folder's "down" subfolder, the per-line report and
// summary on stdout, progress lines on stderr and the requests sitesim logged. BatchCommandTest
// gives each test three temporary folders: the program folder passed as --folder, a separate
// folder for list files so they never appear in folder listings, and an empty config home. Batch
// adds the route and folder, turns proxies off through no_proxy and NO_PROXY, and feeds stdin from
// /dev/null unless a file is given. Joined FLV files are checked with flvmeta, and MP4 output
// against per-stream packet counts.
std::string PageOf(const std::string& id) {
    return Sitesim::VideoPageAddress(id);
}

std::set<std::string> FilesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // The error_code overload turns a missing folder into an empty set instead of an exception.
    // Tests that expect nothing in "down" rely on this when the folder was never created.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

std::string FlvmetaProblem(const fs::path& file) {
    // Returns an empty string only when flvmeta --check exits 0 and reports "0 error(s)";
    // otherwise it returns flvmeta's full output, so an EXPECT_EQ against "" prints the problems.
    ProgramResult check = RunProgram({"/usr/bin/flvmeta", "--check", file.string()});
    if (check.exitCode == 0 && check.out.find("0 error(s)") != std::string::npos) return {};
    return check.out + check.err;
}

class BatchCommandTest : public ::testing::Test {
  protected:
    explicit BatchCommandTest() = default;

    ProgramResult Batch(Sitesim& sim, std::vector<std::string> args,
                        const std::string& stdinFile = "/dev/null") {
        // The batch arguments follow "--folder <dir>", so each test's options, such as -j or
        // --format, and the list path come after it.
        std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim.ConnectTo(),
                                      "batch",     "--folder",     dir_.path().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        // Proxies are switched off so the program's requests reach sitesim through the route. The
        // empty config home keeps any real user settings out.
        return RunProgram(
            argv,
            {{"no_proxy", "*"}, {"NO_PROXY", "*"}, {"XDG_CONFIG_HOME", config_.path().string()}},
            stdinFile);
    }
    fs::path WriteList(const std::string& text) {
        // The counter gives each call a new name, list1.txt, list2.txt and so on, so earlier lists
        // stay as they were.
        const fs::path file = lists_ / ("list" + std::to_string(++lists) + ".txt");
        WriteFileBytes(file, text);
        return file;
    }
    fs::path Down() const { return dir_.path() / "down"; }
    // Command files are looked for in the program folder itself, not in "down". Every test expects
    // none to remain after a run.
    std::set<std::string> BatFiles() const {
        std::set<std::string> bats;
        for (const std::string& name : FilesIn(dir_.path()))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".bat") bats.insert(name);
        return bats;
    }

    TempDir dir_;     // the program's folder
    TempDir lists_;   // address files, kept apart
    TempDir config_;  // no settings file of the user's
    int lists = 0;
};

TEST_F(BatchCommandTest, TwoAddressesGiveTwoJoinedFilesAndNothingElse) {
    Sitesim sim;
    // CRLF line ends are accepted. The first video has three segments and the second two, which
    // gives the "files 5/5" progress total below.
    const fs::path list =
        WriteList(PageOf("XNzM0MTI2NDM2") + "\r\n" + PageOf("XNzU2NDgyOTEw") + "\r\n");
    ProgramResult result = Batch(sim, {list.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path first = Down() / "城市夜景延时摄影第一部.flv";
    const fs::path second = Down() / "美食探店第三期.flv";
    // The joined files, each beside its record.
    EXPECT_EQ(FilesIn(Down()), (std::set<std::string>{first.filename(), second.filename(),
                                                      "城市夜景延时摄影第一部.flvgrab-video",
                                                      "美食探店第三期.flvgrab-video"}));
    EXPECT_EQ(FlvmetaProblem(first), "");
    EXPECT_EQ(FlvmetaProblem(second), "");
    EXPECT_TRUE(BatFiles().empty());
    EXPECT_THAT(result.out, HasSubstr("line 1\tjoined\t" + first.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("line 2\tjoined\t" + second.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("2 videos done, 0 failed"));
    // Not a terminal: whole progress lines.
    EXPECT_THAT(result.err, HasSubstr("files 5/5"));
    // stderr is a pipe, not a terminal, so progress must come as whole lines without
    // carriage-return redraws.
    EXPECT_EQ(result.err.find('\r'), std::string::npos);
}

TEST_F(BatchCommandTest, StdinWithABlankLineAndASingleSegment) {
    Sitesim sim;
    const fs::path input = WriteList(PageOf("XNzQxMjM0NTY4") + "\n\n" + PageOf("XNzYxMDI5Mzg0"));
    ProgramResult result = Batch(sim, {"-"}, input.string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The single segment stays as title + "0.flv"; the video of line 3 is joined.
    EXPECT_EQ(FilesIn(Down()),
              (std::set<std::string>{"一分钟短片0.flv", "一分钟短片.flvgrab-video",
                                     "都市情缘第1集.flv", "都市情缘第1集.flvgrab-video"}));
    EXPECT_THAT(result.out, HasSubstr("line 1\tkept\t" + (Down() / "一分钟短片0.flv").string()));
    EXPECT_THAT(result.out, HasSubstr("line 3\tjoined\t"));
    EXPECT_THAT(result.out, ::testing::Not(HasSubstr("line 2\t")));
    // The line numbers count the blank line: the command file was 3.bat.
    EXPECT_THAT(result.err, HasSubstr("joining line 3 into"));
    EXPECT_TRUE(BatFiles().empty());
}

// Without --folder the batch works where its user is: "down" and the command files in the
// current folder, nothing beside the executable.
TEST_F(BatchCommandTest, WithoutAFolderEverythingGoesIntoTheCurrentFolder) {
    Sitesim sim;
    const fs::path list = WriteList(PageOf("XNzM0MTI2NDM2") + "\n");
    // Listing the executable's folder before and after shows the run wrote nothing beside the
    // binary.
    const fs::path exeFolder = fs::path(FLVGRAB_CLI).parent_path();
    const std::set<std::string> besideBefore = FilesIn(exeFolder);
    // Batch is not used because it always passes --folder. The last argument runs the child in
    // dir_, so Down() still names where output must land.
    const ProgramResult result =
        RunProgram({FLVGRAB_CLI, "--connect-to", sim.ConnectTo(), "batch", list.string()},
                   {{"no_proxy", "*"}, {"NO_PROXY", "*"}}, "/dev/null", dir_.path().string());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(FilesIn(Down()), (std::set<std::string>{"城市夜景延时摄影第一部.flv",
                                                      "城市夜景延时摄影第一部.flvgrab-video"}));
    EXPECT_THAT(result.out, HasSubstr("files in " + Down().string()));
    EXPECT_EQ(FilesIn(exeFolder), besideBefore);
}

TEST_F(BatchCommandTest, FailuresAreSummedUpAndTheRestStillJoins) {
    // The hand-made manifest sets up one failure of each kind. bad.flv fails every request,
    // junk.flv serves 4096 'x' bytes that are not FLV so the join fails, and XNoSuchVideo is
    // missing so it gets no segments. Only XGood succeeds, which gives 1 done, 3 failed and exit
    // 2.
    const fs::path media = Sitesim::DefaultFixtures() / "media";
    TempDir manifestDir;
    WriteFileBytes(manifestDir / "junk.bin", std::string(4096, 'x'));
    const std::string manifest = R"({
      "files": {
        "ok-0.flv": {"path": ")" +
                                 (media / "lo-00.flv").string() + R"(", "seconds": 2},
        "ok-1.flv": {"path": ")" +
                                 (media / "lo-01.flv").string() + R"(", "seconds": 2},
        "bad.flv": {"path": ")" + (media / "lo-02.flv").string() +
                                 R"(", "seconds": 2, "faults": {"fail_every": 1}},
        "junk.flv": {"path": "junk.bin", "seconds": 1}
      },
      "videos": [
        {"id": "XBad", "title": "bad seg", "segments": {"0": ["ok-0.flv", "bad.flv", "ok-1.flv"]}},
        {"id": "XJunk", "title": "junk", "segments": {"0": ["junk.flv", "junk.flv"]}},
        {"id": "XGood", "title": "good", "segments": {"0": ["ok-0.flv", "ok-1.flv"]}}
      ],
      "channels": [], "shows": []
    })";
    WriteFileBytes(manifestDir / "manifest.json", manifest);
    Sitesim::Options options;
    options.manifest = manifestDir / "manifest.json";
    Sitesim sim(options);

    const fs::path list = WriteList(PageOf("XBad") + "\n" + PageOf("XNoSuchVideo") + "\n" +
                                    PageOf("XJunk") + "\n" + PageOf("XGood") + "\n");
    // One file at a time, so the file after the failed one is never asked for.
    ProgramResult result = Batch(sim, {"-j", "1", list.string()});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_THAT(result.out, HasSubstr("line 1\tdownload failed\t" + PageOf("XBad")));
    EXPECT_THAT(result.out, HasSubstr("line 2\tno segments\t" + PageOf("XNoSuchVideo")));
    EXPECT_THAT(result.out, HasSubstr("line 3\tjoin failed\t"));
    EXPECT_THAT(result.out, HasSubstr("line 4\tjoined\t" + (Down() / "good.flv").string()));
    EXPECT_THAT(result.out, HasSubstr("1 video done, 3 failed"));
    // The failed videos keep what they have; the third segment of line 1 was never asked for,
    // and the failed second one leaves nothing that could pass for a finished file.
    EXPECT_EQ(FinishedNamesIn(Down()),
              (std::vector<std::string>{"badseg0.flv", "good.flv", "junk0.flv", "junk1.flv"}));
    // The segment whose download failed leaves no .part file behind.
    EXPECT_FALSE(fs::exists(Down() / "badseg2.flv.part"));
    // Something failed, so every video's record stays: the same list again continues.
    for (const char* name : {"badseg", "junk", "good"})
        EXPECT_TRUE(fs::exists(Down() / (std::string(name) + ".flvgrab-video"))) << name;
    EXPECT_TRUE(BatFiles().empty());
}

// ffprobe's packet counts of ffmpeg's own copy of a fixtures playlist.
std::map<std::string, std::size_t> FfmpegCopyOf(const std::string& playlist, const fs::path& out) {
    // This gives reference counts from ffmpeg stream-copying the fixture playlist.
    // -allowed_extensions ALL lets its HLS reader open the key and piece files whatever their
    // extensions. A failed EXPECT here still lets the counts return, so the caller's comparison
    // runs and fails too.
    const ToolResult copied = RunTool(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-allowed_extensions", "ALL", "-i",
         (Sitesim::DefaultFixtures() / "hls" / playlist).string(), "-c", "copy", out.string()});
    EXPECT_EQ(copied.exitCode, 0) << copied.err;
    return PacketCounts({out});
}

TEST_F(BatchCommandTest, AStreamLineJoinsIntoOneMp4BesideAnFlvLine) {
    Sitesim sim;
    const fs::path list =
        WriteList(PageOf("XNzM0MTI2NDM2") + "\n" + PageOf("XNzk0NzI1ODM2") + "\n");
    ProgramResult result = Batch(sim, {list.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path flv = Down() / "城市夜景延时摄影第一部.flv";
    const fs::path mp4 = Down() / "加密流AES-128.mp4";
    // The stream's key, pieces and kept playlists went after its join; no command file.
    EXPECT_EQ(FilesIn(Down()), (std::set<std::string>{flv.filename(), mp4.filename(),
                                                      "城市夜景延时摄影第一部.flvgrab-video",
                                                      "加密流AES-128.flvgrab-video"}));
    EXPECT_TRUE(BatFiles().empty());
    EXPECT_EQ(FlvmetaProblem(flv), "");
    // Equal per-stream packet counts with ffmpeg's own copy show that the stream's pieces were
    // decrypted and joined completely.
    EXPECT_EQ(PacketCounts({mp4}), FfmpegCopyOf("aes/index.m3u8", dir_ / "copy.mp4"));
    // The stream is one line of the report: its files counted (a key and three pieces).
    EXPECT_THAT(result.err, HasSubstr("line 1: 城市夜景延时摄影第一部, 3 segments"));
    EXPECT_THAT(result.err, HasSubstr("line 2: 加密流AES-128, stream of 4 files"));
    EXPECT_THAT(result.err, HasSubstr("joining line 2 into " + mp4.string()));
    EXPECT_THAT(result.out, HasSubstr("line 1\tjoined\t" + flv.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("line 2\tjoined\t" + mp4.string() + "\n"));
    EXPECT_THAT(result.out, HasSubstr("2 videos done, 0 failed"));

    // The same list again: both joined before, nothing fetched.
    const std::size_t requests = sim.Requests().size();
    ProgramResult again = Batch(sim, {list.string()});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("line 2: joined by an earlier run, nothing to fetch"));
    const std::vector<LoggedRequest> all = sim.Requests();
    for (std::size_t i = requests; i < all.size(); ++i)
        EXPECT_EQ(all[i].path.find(".ts"), std::string::npos) << all[i].path;
}

TEST_F(BatchCommandTest, AnAnswerMixingAPlaylistWithSegmentsIsRefusedWithNothingMade) {
    TempDir manifestDir;
    // Each row carries two size elements, the byte count first and the display size second,
    // matching the answer form the analyze tests read.
    const auto row = [](const std::string& address) {
        return "<file><furl><![CDATA[" + address +
               "]]></furl><ftype>flv</ftype><size>100</size><seconds>2</seconds><size>0.1K</size>"
               "<time>00:02</time></file>\n";
    };
    // The answer mixes one .m3u8 playlist row with one FLV row. The video must be refused as a
    // whole before anything is fetched, with exit 2 and a refused line naming the 2 rows.
    WriteFileBytes(manifestDir / "mix.xml",
                   "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<parse>\n<title> <![CDATA[mix]]>"
                   "</title>\n<files>\n" +
                       row("http://" + Sitesim::FileHost() + "/hls/aes/index.m3u8") +
                       row(Sitesim::FileAddress("lo-00.flv")) + "</files>\n</parse>\n");
    WriteFileBytes(manifestDir / "manifest.json",
                   R"({"videos": [{"id": "XMix", "title": "mix", "answer": "mix.xml"}]})");
    Sitesim::Options options;
    options.manifest = manifestDir / "manifest.json";
    Sitesim sim(options);

    ProgramResult result = Batch(sim, {WriteList(PageOf("XMix") + "\n").string()});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_THAT(result.out, HasSubstr("line 1\trefused\t" + PageOf("XMix") + ": "));
    EXPECT_THAT(result.out, HasSubstr("a playlist among 2 rows"));
    EXPECT_THAT(result.out, HasSubstr("0 videos done, 1 failed"));
    EXPECT_TRUE(FilesIn(Down()).empty());
    EXPECT_TRUE(BatFiles().empty());
    // Neither address in the answer was requested, which shows the refusal came before any
    // download.
    EXPECT_TRUE(sim.RequestsFor("/hls/aes/index.m3u8").empty());
    EXPECT_TRUE(sim.RequestsFor("/f/lo-00.flv").empty());
}

TEST_F(BatchCommandTest, FormatMp4JoinsEachVideoIntoMp4AndASingleSegmentStaysAsItIs) {
    Sitesim sim;
    const fs::path list =
        WriteList(PageOf("XNzM0MTI2NDM2") + "\n" + PageOf("XNzQxMjM0NTY4") + "\n");
    // --format mp4 makes a multi-segment video join into .mp4, while the single-segment video
    // stays as its downloaded 0.flv.
    ProgramResult result = Batch(sim, {"--format", "mp4", list.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path joined = Down() / "城市夜景延时摄影第一部.mp4";
    EXPECT_EQ(FilesIn(Down()),
              (std::set<std::string>{joined.filename(), "城市夜景延时摄影第一部.flvgrab-video",
                                     "一分钟短片0.flv", "一分钟短片.flvgrab-video"}));
    const Probe probe = ProbeFile(joined);
    EXPECT_THAT(probe.format, HasSubstr("mp4"));
    const fs::path media = Sitesim::DefaultFixtures() / "media";
    const auto expected =
        PacketCounts({media / "lo-00.flv", media / "lo-01.flv", media / "lo-02.flv"});
    // The three source segments hold two stream types between them. The joined MP4 must hold, for
    // each type, as many packets as the three segments together.
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& [type, count] : expected) EXPECT_EQ(probe.Packets(type).size(), count) << type;
    EXPECT_THAT(result.out, HasSubstr("line 1\tjoined\t" + joined.string() + "\n"));
    EXPECT_THAT(result.err, HasSubstr("joining line 1 into " + joined.string()));
    EXPECT_TRUE(BatFiles().empty());
}

// A list saved in code page 936 (as a Chinese Windows editor saves it) asks the service for
// the same addresses, downloads the same videos and reports the same lines as its UTF-8 copy.
TEST_F(BatchCommandTest, ACodePage936ListDownloadsWhatItsUtf8CopyDoes) {
    Sitesim sim;
    // Two videos, then one whose address holds Chinese (不存在: there is no such video).
    const std::string utf8 = PageOf("XNzM0MTI2NDM2") + "\r\n" + PageOf("XNzQxMjM0NTY4") + "\n" +
                             "http://v.youku.com/v_show/id_X不存在.html\r\n";
    const std::string cp936 = PageOf("XNzM0MTI2NDM2") + "\r\n" + PageOf("XNzQxMjM0NTY4") + "\n" +
                              "http://v.youku.com/v_show/id_X\xB2\xBB\xB4\xE6\xD4\xDA.html\r\n";
    // The lists must differ in bytes, or the code page 936 runs would test nothing beyond the
    // UTF-8 one.
    ASSERT_NE(utf8, cp936);
    struct Run {
        std::set<std::string> files;
        std::vector<std::string> serviceTargets;
        std::string out;
    };
    // Each run gets a fresh folder so it downloads from scratch. It keeps only the service
    // requests made since it started (paths with "/url/"), and puts FOLDER in place of the folder
    // path so the outputs can be compared.
    auto run = [&](const fs::path& list, bool fromStdin) {
        TempDir folder;
        const std::size_t before = sim.Requests().size();
        std::vector<std::string> argv{FLVGRAB_CLI,
                                      "--connect-to",
                                      sim.ConnectTo(),
                                      "batch",
                                      "--folder",
                                      folder.path().string(),
                                      fromStdin ? "-" : list.string()};
        const ProgramResult result = RunProgram(
            argv,
            {{"no_proxy", "*"}, {"NO_PROXY", "*"}, {"XDG_CONFIG_HOME", config_.path().string()}},
            fromStdin ? list.string() : "/dev/null");
        Run seen;
        seen.files = FilesIn(folder.path() / "down");
        const std::vector<LoggedRequest> requests = sim.Requests();
        for (std::size_t i = before; i < requests.size(); ++i)
            if (requests[i].path.find("/url/") != std::string::npos)
                seen.serviceTargets.push_back(requests[i].target);
        // The folder differs from run to run; the lines say the rest.
        seen.out = result.out;
        // The loop replaces every occurrence, since each report line and the summary may carry the
        // folder path.
        for (std::size_t at; (at = seen.out.find(folder.path().string())) != std::string::npos;)
            seen.out.replace(at, folder.path().string().size(), "FOLDER");
        // The last line names no existing video, so every run ends with exit 2 whatever its
        // encoding.
        EXPECT_EQ(result.exitCode, 2) << result.err;  // the line that does not exist fails
        return seen;
    };
    // The UTF-8 run is the reference. Its three service requests are one per non-blank line,
    // including the line whose address holds Chinese.
    const Run expected = run(WriteList(utf8), false);
    EXPECT_TRUE(expected.files.count("城市夜景延时摄影第一部.flv"));
    EXPECT_TRUE(expected.files.count("一分钟短片0.flv"));
    EXPECT_EQ(expected.serviceTargets.size(), 3u);
    EXPECT_THAT(expected.out, HasSubstr("\thttp://v.youku.com/v_show/id_X不存在.html\n"));
    // A byte-order mark, code page 936 in a file and code page 936 on stdin must each give the
    // same files, the same service requests and the same report as the reference.
    const std::vector<std::pair<const char*, Run>> copies = {
        {"UTF-8 with a byte-order mark", run(WriteList("\xEF\xBB\xBF" + utf8), false)},
        {"code page 936", run(WriteList(cp936), false)},
        {"code page 936 on standard input", run(WriteList(cp936), true)},
    };
    for (const auto& [name, seen] : copies) {
        EXPECT_EQ(seen.files, expected.files) << name;
        EXPECT_EQ(seen.serviceTargets, expected.serviceTargets) << name;
        EXPECT_EQ(seen.out, expected.out) << name;
    }
}

TEST_F(BatchCommandTest, UsageErrors) {
    Sitesim sim;
    const std::string list = WriteList(PageOf("XNzQxMjM0NTY4")).string();
    // Each of these fails with exit 1: a missing list file, a list of blank lines only, an unknown
    // quality and an unknown format.
    EXPECT_EQ(Batch(sim, {(dir_ / "missing.txt").string()}).exitCode, 1);
    EXPECT_EQ(Batch(sim, {WriteList("\n  \n").string()}).exitCode, 1);
    EXPECT_EQ(Batch(sim, {"--quality", "4k", list}).exitCode, 1);
    EXPECT_EQ(Batch(sim, {"--format", "flv4", list}).exitCode, 1);
    fs::create_directories(config_ / "flvgrab");
    WriteFileBytes(config_ / "flvgrab" / "flvgrab.ini", "[output]\nformat = mov\n");
    // An invalid format in the settings file is also a usage error, and the message names the
    // file, section, key and value.
    const ProgramResult badSetting = Batch(sim, {list});
    EXPECT_EQ(badSetting.exitCode, 1);
    EXPECT_THAT(badSetting.err, HasSubstr("flvgrab.ini: [output] format: \"mov\""));
    // sim is shared by all five calls, so an empty log and no "down" folder show that none of them
    // downloaded or created anything.
    EXPECT_FALSE(fs::exists(Down()));
    EXPECT_TRUE(sim.Requests().empty());
}

}  // namespace
}  // namespace flvgrab::test
