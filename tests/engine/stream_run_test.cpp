// Streams named by HLS playlists, run through the engine from sitesim: the joined file against
// ffmpeg's own copy of the same playlists (packets per stream, a silent decode), refusals that
// leave nothing behind, a run stopped halfway and continued from its kept playlists, and pieces
// or keys that fail kept for the next run.
#include "EngineTest.h"
#include "FlvTestTools.h"
#include "engine/FolderRun.h"
#include "engine/Scheduler.h"
#include "engine/StreamRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

class StreamRunTest : public ::testing::Test {
  protected:
    // sitesim's streams, and some broken on purpose, served from a copy of the fixtures.
    static void SetUpTestSuite() {
        fixtures_ = new TempDir;
        const fs::path hls = *fixtures_ / "hls";
        fs::copy(Sitesim::DefaultFixtures() / "hls", hls, fs::copy_options::recursive);
        WriteBytes(*fixtures_ / "manifest.json", "{\"files\": {}}");
        const fs::path aes = hls / "aes";
        for (const char* name : {"badkey", "shortkey", "nokey"})
            fs::copy(aes, hls / name, fs::copy_options::recursive);
        WriteBytes(hls / "badkey" / "key.bin", "fedcba9876543210");
        WriteBytes(hls / "shortkey" / "key.bin", "0123456789");
        fs::remove(hls / "nokey" / "key.bin");
        fs::copy(hls / "master", hls / "notts", fs::copy_options::recursive);
        WriteBytes(hls / "notts" / "v0-1.ts", std::string(5000, 'x'));
        // Byte ranges naming only the second and third pieces of the file.
        fs::copy(hls / "bytes", hls / "bytespart", fs::copy_options::recursive);
        WriteBytes(hls / "bytespart" / "index.m3u8",
                   "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:2\n"
                   "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.000000,\n"
                   "#EXT-X-BYTERANGE:95128@85164\nindex.ts\n#EXTINF:2.000000,\n"
                   "#EXT-X-BYTERANGE:92684\nindex.ts\n#EXT-X-ENDLIST\n");
        fs::create_directories(hls / "sample");
        WriteBytes(hls / "sample" / "index.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                   "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n#EXTINF:2,\np0.ts\n"
                   "#EXT-X-ENDLIST\n");
        sim_ = new Sitesim(Sitesim::Options{fixtures_->path(), {}, {}});
        UseSite(*sim_);
    }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
        delete fixtures_;
        fixtures_ = nullptr;
    }

    static std::string Address(const std::string& path) {
        return "http://" + Sitesim::FileHost() + "/hls/" + path;
    }

    struct Ran {
        FolderVideo added;
        VideoState state = VideoState::Downloading;
    };

    // Adds the stream to a run in `parent` and runs it to its end, or until `stopWhen` holds;
    // then stops it and waits for its transfers.
    static Ran Run(const fs::path& parent, const StreamRequest& request,
                   const std::function<bool(const VideoDownload&)>& stopWhen = {}) {
        FolderRun run(parent);
        Ran ran;
        ran.added = AddStream(run, request);
        if (!ran.added.problem.empty()) return ran;
        ScheduleSettings settings;
        settings.jobs = 3;
        settings.transfer = QuickSettings();
        Scheduler scheduler(settings);
        scheduler.Add(ran.added.video);
        scheduler.Close();
        while (!scheduler.Done()) {
            if (stopWhen && stopWhen(*ran.added.video)) {
                scheduler.Stop();
                while (!scheduler.Idle()) {
                    scheduler.Step();
                    scheduler.WaitForChange(std::chrono::milliseconds(20));
                }
                break;
            }
            scheduler.Step();
            scheduler.WaitForChange(std::chrono::milliseconds(20));
        }
        ran.state = ran.added.video->State();
        return ran;
    }

    // What ffmpeg's copy of the playlists (local files, mapped together) holds.
    static std::map<std::string, std::size_t> FfmpegCopyCounts(
        const std::vector<std::string>& playlists, const fs::path& output) {
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        for (const std::string& p : playlists)
            args.insert(args.end(),
                        {"-allowed_extensions", "ALL", "-i", (*fixtures_ / "hls" / p).string()});
        for (std::size_t i = 0; i < playlists.size(); ++i)
            args.insert(args.end(), {"-map", std::to_string(i)});
        args.insert(args.end(), {"-c", "copy", output.string()});
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return PacketCounts({output});
    }

    static TempDir* fixtures_;
    static Sitesim* sim_;
    TempDir dir_;
};

TempDir* StreamRunTest::fixtures_ = nullptr;
Sitesim* StreamRunTest::sim_ = nullptr;

struct StreamCase {
    const char* start;
    const char* quality;
    std::vector<std::string> copied;  // the playlists the quality leads to, for ffmpeg
    const char* name;                 // the name the address gives
};

TEST_F(StreamRunTest, StreamsJoinIntoWhatFfmpegCopies) {
    const StreamCase cases[] = {
        {"master/master.m3u8", "hd", {"master/v1.m3u8"}, "master"},
        {"master/master.m3u8", "ld", {"master/v0.m3u8"}, "master"},
        {"aes/index.m3u8", "", {"aes/index.m3u8"}, "aes"},
        {"bytes/index.m3u8", "", {"bytes/index.m3u8"}, "bytes"},
        {"fmp4/index.m3u8", "", {"fmp4/index.m3u8"}, "fmp4"},
        {"audio/master.m3u8", "hd", {"audio/s0.m3u8", "audio/smain.m3u8"}, "audio"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.quality);
        TempDir parent;
        const Ran ran = Run(parent.path(), {Address(c.start), c.quality, "", kStandardRetries});
        ASSERT_EQ(ran.added.problem, "");
        ASSERT_EQ(ran.state, VideoState::Joined) << ran.added.video->Failure();
        const fs::path folder = parent / c.name;
        const fs::path out = folder / (std::string(c.name) + ".mp4");
        EXPECT_EQ(ran.added.video->JoinedFile(), out);
        // The run asked for FLV (the default): the note says why the file is MP4.
        EXPECT_NE(ran.added.video->JoinNote().find("into MP4"), std::string::npos)
            << ran.added.video->JoinNote();
        // Pieces, keys and kept playlists go once the join has its file; the record stays.
        EXPECT_EQ(Names(folder), (std::set<std::string>{std::string(c.name) + ".mp4",
                                                        std::string(c.name) + ".flvgrab-video"}));

        const auto expected = FfmpegCopyCounts(c.copied, dir_ / "copy.mp4");
        EXPECT_EQ(expected.size(), 2u);
        EXPECT_EQ(PacketCounts({out}), expected);
        const ToolResult decode =
            RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.err, "") << "ffmpeg's decode complains";
    }
}

// Byte-range pieces are fetched as their ranges: a playlist naming part of a file fetches that
// part; a server that ignores ranges has each range cut out of its whole file.
TEST_F(StreamRunTest, ByteRangePiecesAreFetchedAsTheirRanges) {
    const auto expected = FfmpegCopyCounts({"bytespart/index.m3u8"}, dir_ / "copy.mp4");
    ASSERT_EQ(expected.size(), 2u);
    const auto fileSize = fs::file_size(*fixtures_ / "hls" / "bytespart" / "index.ts");
    {
        // The ranges' lengths are the pieces' sizes before anything is fetched.
        TempDir parent;
        FolderRun run(parent.path());
        const FolderVideo added = AddStream(run, {Address("bytespart/index.m3u8"), "", "", 5});
        ASSERT_EQ(added.problem, "");
        ASSERT_EQ(added.video->FileCount(), 2);
        EXPECT_EQ(added.video->SizeOf(0), 95128);
        EXPECT_EQ(added.video->SizeOf(1), 92684);
    }
    for (const char* query : {"", "?ignore_range=1"}) {
        SCOPED_TRACE(query);
        TempDir parent;
        const std::uint64_t sentBefore = sim_->BytesSent();
        const auto requestsBefore = sim_->RequestsFor("/hls/bytespart/index.ts").size();
        const Ran ran =
            Run(parent.path(), {Address(std::string("bytespart/index.m3u8") + query), "", "", 5});
        ASSERT_EQ(ran.added.problem, "");
        ASSERT_EQ(ran.state, VideoState::Joined) << ran.added.video->Failure();
        EXPECT_EQ(PacketCounts({parent / "bytespart" / "bytespart.mp4"}), expected);
        const auto requests = sim_->RequestsFor("/hls/bytespart/index.ts");
        ASSERT_GT(requests.size(), requestsBefore);
        for (std::size_t k = requestsBefore; k < requests.size(); ++k) {
            EXPECT_NE(requests[k].range, "") << "a request for the whole file";
            EXPECT_NE(requests[k].range.rfind("bytes=0-", 0), 0u) << requests[k].range;
        }
        const std::uint64_t sent = sim_->BytesSent() - sentBefore;
        if (*query == '\0') {
            EXPECT_LT(sent, fileSize) << "more than the ranges were sent";
        }
    }
}

TEST_F(StreamRunTest, AGivenNameIsMadeSafeAndAJoinedFileIsNeverReplaced) {
    const Ran first = Run(dir_.path(), {Address("aes/index.m3u8"), "", "my film/1", 5});
    ASSERT_EQ(first.state, VideoState::Joined) << first.added.video->Failure();
    EXPECT_EQ(first.added.video->JoinedFile(), dir_ / "myfilm_1" / "myfilm_1.mp4");
    // The same stream again: joined before, nothing fetched.
    const std::size_t pieces = sim_->RequestsFor("/hls/aes/p0.ts").size();
    const Ran again = Run(dir_.path(), {Address("aes/index.m3u8"), "", "my film/1", 5});
    EXPECT_TRUE(again.added.earlier.joined);
    EXPECT_EQ(again.state, VideoState::Joined);
    EXPECT_EQ(sim_->RequestsFor("/hls/aes/p0.ts").size(), pieces);
    // Another stream under that name goes to a name of its own.
    const Ran other = Run(dir_.path(), {Address("fmp4/index.m3u8"), "", "my film/1", 5});
    ASSERT_EQ(other.state, VideoState::Joined) << other.added.video->Failure();
    EXPECT_EQ(other.added.video->JoinedFile(), dir_ / "myfilm_1(2)" / "myfilm_1(2).mp4");
}

struct RefusedCase {
    std::string address;
    const char* words;
};

TEST_F(StreamRunTest, RefusedStreamsLeaveNothingBehind) {
    const RefusedCase cases[] = {
        {Address("live/index.m3u8"), "live"},
        {Address("sample/index.m3u8"), "SAMPLE-AES"},
        {Address("nothing/index.m3u8"), "404"},
        {Address("master/v0-0.ts"), "playlist"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.address);
        const Ran ran = Run(dir_.path(), {c.address, "hd", "", 0});
        EXPECT_NE(ran.added.problem.find(c.words), std::string::npos) << ran.added.problem;
        EXPECT_EQ(ran.added.video, nullptr);
        EXPECT_TRUE(Names(dir_.path()).empty());
    }
}

TEST_F(StreamRunTest, AStoppedStreamContinuesFromItsKeptPlaylistsIntoTheSameFile) {
    // Whole in one run, for comparison.
    TempDir whole;
    const std::string slow = Address("audio/master.m3u8?rate=200000");
    const Ran once = Run(whole.path(), {slow, "hd", "", 5});
    ASSERT_EQ(once.state, VideoState::Joined) << once.added.video->Failure();

    const std::size_t masters = sim_->RequestsFor("/hls/audio/master.m3u8").size();
    const Ran stopped = Run(dir_.path(), {slow, "hd", "", 5}, [](const VideoDownload& video) {
        return video.StateOf(0) == FileState::Whole;
    });
    ASSERT_EQ(stopped.state, VideoState::Stopped);
    const fs::path folder = dir_ / "audio";
    EXPECT_TRUE(fs::exists(folder / "audio.m3u8"));
    EXPECT_TRUE(fs::exists(folder / "audio.audio.m3u8"));
    EXPECT_TRUE(fs::exists(folder / "audio.flvgrab-stream"));
    EXPECT_FALSE(fs::exists(folder / "audio.mp4"));
    EXPECT_EQ(sim_->RequestsFor("/hls/audio/master.m3u8").size(), masters + 1);

    const Ran continued = Run(dir_.path(), {slow, "hd", "", 5});
    ASSERT_EQ(continued.state, VideoState::Joined) << continued.added.video->Failure();
    EXPECT_GE(continued.added.earlier.wholeFiles + continued.added.earlier.partialFiles, 1);
    // The playlists were read from the folder, not asked of the server again.
    EXPECT_EQ(sim_->RequestsFor("/hls/audio/master.m3u8").size(), masters + 1);
    EXPECT_EQ(ReadBytes(folder / "audio.mp4"), ReadBytes(whole / "audio" / "audio.mp4"));
}

struct BrokenCase {
    const char* start;
    VideoState state;
    const char* words;
};

TEST_F(StreamRunTest, BrokenPiecesAndKeysSayWhyAndKeepTheWork) {
    const BrokenCase cases[] = {
        {"badkey/index.m3u8", VideoState::JoinFailed, "does not decrypt"},
        {"shortkey/index.m3u8", VideoState::JoinFailed, "not the 16"},
        {"nokey/index.m3u8", VideoState::DownloadFailed, "key0.bin"},
        {"notts/master.m3u8", VideoState::JoinFailed, "1.ts"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.start);
        TempDir parent;
        const Ran ran = Run(parent.path(), {Address(c.start), "ld", "", 0});
        ASSERT_EQ(ran.added.problem, "");
        EXPECT_EQ(ran.state, c.state);
        const std::string failure = ran.added.video->Failure();
        EXPECT_NE(failure.find(c.words), std::string::npos) << failure;
        const std::string name = fs::path(c.start).parent_path().string();
        const std::set<std::string> left = Names(parent / name);
        // The kept playlists and every whole piece stay for the next run; no joined file.
        EXPECT_EQ(left.count(name + ".m3u8"), 1u);
        EXPECT_EQ(left.count(name + ".flvgrab-stream"), 1u);
        EXPECT_EQ(left.count(name + ".mp4"), 0u);
        EXPECT_EQ(left.count(name + ".mp4.part"), 0u);
        if (c.state == VideoState::JoinFailed) {
            EXPECT_EQ(left.count("2.ts"), 1u);
        }
    }
}

}  // namespace
}  // namespace flvgrab::test
