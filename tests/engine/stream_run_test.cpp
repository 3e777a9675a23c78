// Streams named by HLS playlists, run through the engine from sitesim: the joined file against
// ffmpeg's own copy of the same playlists (packets per stream, a silent decode), refusals that
// leave nothing behind, a run stopped halfway and continued from its kept playlists, and pieces
// or keys that fail kept for the next run.
#include "EngineTest.h"
#include "FlvTestTools.h"
#include "engine/BatchRun.h"
#include "engine/FolderRun.h"
#include "engine/Scheduler.h"
#include "engine/StreamRun.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// Opens in binary mode with truncation, so the file ends up holding exactly these bytes and
// nothing from an earlier write.
void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the error_code overload, so a folder that does not exist gives an empty set instead of
// throwing; the refusal tests rely on this for folders that are never made. Only direct entries
// are listed, by file name alone.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// The fixture tree and the simulated server are made once per suite and shared by every test,
// while dir_ is a fresh folder for each test.
class StreamRunTest : public ::testing::Test {
  protected:
    // sitesim's streams, and some broken on purpose, served from a copy of the fixtures.
    static void SetUpTestSuite() {
        // The fixtures are copied so the broken variants below can be written without touching
        // sitesim's default tree.
        fixtures_ = new TempDir;
        const fs::path hls = *fixtures_ / "hls";
        fs::copy(Sitesim::DefaultFixtures() / "hls", hls, fs::copy_options::recursive);
        // The copied tree gets a manifest whose files map is empty.
        WriteBytes(*fixtures_ / "manifest.json", "{\"files\": {}}");
        const fs::path aes = hls / "aes";
        // Three copies of the AES stream, each then given a different broken key: wrong content,
        // wrong length, and none at all.
        for (const char* name : {"badkey", "shortkey", "nokey"})
            fs::copy(aes, hls / name, fs::copy_options::recursive);
        // Sixteen bytes, the right length for AES-128, but not the key the pieces were encrypted
        // with, so decryption fails later ("does not decrypt").
        WriteBytes(hls / "badkey" / "key.bin", "fedcba9876543210");
        // Ten bytes where AES-128 needs 16; the failure text checked later says "not the 16".
        WriteBytes(hls / "shortkey" / "key.bin", "0123456789");
        fs::remove(hls / "nokey" / "key.bin");
        // A copy of the master stream whose piece v0-1.ts is replaced by 5000 bytes of filler, so
        // the low variant fetches fine but cannot be joined.
        fs::copy(hls / "master", hls / "notts", fs::copy_options::recursive);
        WriteBytes(hls / "notts" / "v0-1.ts", std::string(5000, 'x'));
        // MPEG-1 layer 2 sound, which MP4 carries and FLV does not.
        fs::create_directories(hls / "mp2");
        // Makes a two-second stream of one-second pieces. With -g 25 at 25 frames a second there
        // is a keyframe each second, so ffmpeg can cut there. A list size of 0 keeps every piece
        // in the VOD playlist.
        const ToolResult mp2 = RunTool({"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "testsrc=size=160x120:rate=25",
                                        "-f",
                                        "lavfi",
                                        "-i",
                                        "sine=sample_rate=44100",
                                        "-t",
                                        "2",
                                        "-c:v",
                                        "libx264",
                                        "-g",
                                        "25",
                                        "-pix_fmt",
                                        "yuv420p",
                                        "-c:a",
                                        "mp2",
                                        "-f",
                                        "hls",
                                        "-hls_time",
                                        "1",
                                        "-hls_list_size",
                                        "0",
                                        "-hls_playlist_type",
                                        "vod",
                                        (hls / "mp2" / "index.m3u8").string()});
        // In a static SetUpTestSuite a failed ASSERT only leaves this function; gtest still
        // records the failure for the suite.
        ASSERT_EQ(mp2.exitCode, 0) << mp2.err;
        // Byte ranges naming only the second and third pieces of the file.
        fs::copy(hls / "bytes", hls / "bytespart", fs::copy_options::recursive);
        // The first range is 95128 bytes from offset 85164. The second has no offset, so it starts
        // where the first ends: 85164 + 95128 = 180292. The file's first 85164 bytes are named by
        // no range. Version 4 is the playlist version that allows byte ranges.
        WriteBytes(hls / "bytespart" / "index.m3u8",
                   "#EXTM3U\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:2\n"
                   "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.000000,\n"
                   "#EXT-X-BYTERANGE:95128@85164\nindex.ts\n#EXTINF:2.000000,\n"
                   "#EXT-X-BYTERANGE:92684\nindex.ts\n#EXT-X-ENDLIST\n");
        // This folder holds only the playlist, with no key and no piece, so the refusal of
        // SAMPLE-AES has to come from reading the playlist alone.
        fs::create_directories(hls / "sample");
        WriteBytes(hls / "sample" / "index.m3u8",
                   "#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                   "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"key.bin\"\n#EXTINF:2,\np0.ts\n"
                   "#EXT-X-ENDLIST\n");
        // The server serves the copied fixtures and is made current with UseSite, so each run in
        // this suite fetches from it.
        sim_ = new Sitesim(Sitesim::Options{fixtures_->path(), {}, {}});
        UseSite(*sim_);
    }
    // The server is deleted before the folder it serves from.
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
        delete fixtures_;
        fixtures_ = nullptr;
    }

    // The path may carry a query, as several tests add one after the playlist name.
    static std::string Address(const std::string& path) {
        return "http://" + Sitesim::FileHost() + "/hls/" + path;
    }

    // A refused add returns before anything runs, so state keeps its Downloading default; the
    // tests read problem in that case, not state.
    struct Ran {
        FolderVideo added;
        VideoState state = VideoState::Downloading;
    };

    // Adds the stream to a run in `parent` and runs it to its end, or until `stopWhen` holds;
    // then stops it and waits for its transfers.
    static Ran Run(const fs::path& parent, const StreamRequest& request,
                   const std::function<bool(const VideoDownload&)>& stopWhen = {},
                   JoinFormat format = JoinFormat::Flv) {
        // A new FolderRun on each call, so a second call on the same parent sees only what earlier
        // runs left on disk.
        FolderRun run(parent, format);
        return RunAdded(AddStream(run, request), stopWhen);
    }
    static Ran RunAdded(FolderVideo added,
                        const std::function<bool(const VideoDownload&)>& stopWhen = {}) {
        Ran ran;
        ran.added = std::move(added);
        // A non-empty problem means the add was refused and video is null, so there is nothing to
        // schedule.
        if (!ran.added.problem.empty()) return ran;
        RunVideos({ran.added.video}, stopWhen);
        ran.state = ran.added.video->State();
        return ran;
    }
    // Runs the videos side by side, joining each when ready, to their end or until `stopWhen`
    // holds for the first; then stops and waits for the transfers.
    static void RunVideos(const std::vector<std::shared_ptr<VideoDownload>>& videos,
                          const std::function<bool(const VideoDownload&)>& stopWhen = {}) {
        // Three jobs at once with the quick transfer settings from the test helpers.
        ScheduleSettings settings;
        settings.jobs = 3;
        settings.transfer = QuickSettings();
        Scheduler scheduler(settings);
        for (const auto& video : videos) scheduler.Add(video);
        // All videos are added before Close and before the loop starts.
        scheduler.Close();
        while (!scheduler.Done()) {
            // stopWhen is checked only on the first video, between steps. After Stop the loop
            // keeps stepping until the scheduler is idle, so no transfer is still writing when the
            // caller reads the state and lists the folder.
            if (stopWhen && stopWhen(*videos.front())) {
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
    }

    // What ffmpeg's copy of the playlists (local files, mapped together) holds.
    static std::map<std::string, std::size_t> FfmpegCopyCounts(
        const std::vector<std::string>& playlists, const fs::path& output) {
        // -y lets several calls reuse the same output path, such as dir_/copy.mp4, without ffmpeg
        // asking or failing.
        std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        // -allowed_extensions ALL is given before each input, so ffmpeg's HLS reader opens the
        // pieces and keys these playlists name whatever their extensions.
        for (const std::string& p : playlists)
            args.insert(args.end(),
                        {"-allowed_extensions", "ALL", "-i", (*fixtures_ / "hls" / p).string()});
        // One -map per input, in the order given, so a video playlist and a separate sound
        // playlist end up together in one output.
        for (std::size_t i = 0; i < playlists.size(); ++i)
            args.insert(args.end(), {"-map", std::to_string(i)});
        args.insert(args.end(), {"-c", "copy", output.string()});
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        // The counts are read back from ffmpeg's output file, one entry per stream, in the same
        // form used for the engine's joined file.
        return PacketCounts({output});
    }

    // Shared by all tests of the suite; created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static TempDir* fixtures_;
    static Sitesim* sim_;
    TempDir dir_;
};

TempDir* StreamRunTest::fixtures_ = nullptr;
Sitesim* StreamRunTest::sim_ = nullptr;

// One stream to run: start is the address path under /hls/, and quality the name passed with the
// request.
struct StreamCase {
    const char* start;
    const char* quality;
    std::vector<std::string> copied;  // the playlists the quality leads to, for ffmpeg
    const char* name;                 // the name the address gives
    JoinFormat format;                // asked for
    const char* ending;               // of the joined file
    const char* note;                 // words of the join note; empty: none
};

TEST_F(StreamRunTest, StreamsJoinIntoWhatFfmpegCopies) {
    const JoinFormat flv = JoinFormat::Flv;
    // Each case gives the quality's playlists to ffmpeg as local files, so its copy is made from
    // the same pieces the engine fetched.
    const StreamCase cases[] = {
        {"master/master.m3u8", "hd", {"master/v1.m3u8"}, "master", flv, ".flv", ""},
        {"master/master.m3u8", "ld", {"master/v0.m3u8"}, "master", flv, ".flv", ""},
        {"aes/index.m3u8", "", {"aes/index.m3u8"}, "aes", flv, ".flv", ""},
        {"bytes/index.m3u8", "", {"bytes/index.m3u8"}, "bytes", flv, ".flv", ""},
        {"fmp4/index.m3u8", "", {"fmp4/index.m3u8"}, "fmp4", flv, ".flv", ""},
        {"audio/master.m3u8",
         "hd",
         {"audio/s0.m3u8", "audio/smain.m3u8"},
         "audio",
         flv,
         ".flv",
         ""},
        {"master/master.m3u8", "hd", {"master/v1.m3u8"}, "master", JoinFormat::Mp4, ".mp4", ""},
        {"audio/master.m3u8",
         "hd",
         {"audio/s0.m3u8", "audio/smain.m3u8"},
         "audio",
         JoinFormat::Mp4,
         ".mp4",
         ""},
        // FLV asked for, and it cannot carry the sound: MP4, and the note says why.
        {"mp2/index.m3u8", "", {"mp2/index.m3u8"}, "mp2", flv, ".mp4", "MPEG audio layer 2"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " " + c.quality + " " + c.ending);
        // A fresh parent for each case, so the folder listing below sees only this case's files.
        TempDir parent;
        const Ran ran =
            Run(parent.path(), {Address(c.start), c.quality, "", kStandardRetries}, {}, c.format);
        ASSERT_EQ(ran.added.problem, "");
        ASSERT_EQ(ran.state, VideoState::Joined) << ran.added.video->Failure();
        // The folder and the joined file are named after the playlist's folder in the address,
        // such as "master" for master/master.m3u8.
        const fs::path folder = parent / c.name;
        const fs::path out = folder / (std::string(c.name) + c.ending);
        EXPECT_EQ(ran.added.video->JoinedFile(), out);
        const std::string note = ran.added.video->JoinNote();
        // A note is expected only when the case's note text is non-empty. It then has to give both
        // the general reason and the codec's name.
        if (*c.note) {
            EXPECT_NE(note.find("FLV cannot carry this stream"), std::string::npos) << note;
            EXPECT_NE(note.find(c.note), std::string::npos) << note;
        } else {
            EXPECT_EQ(note, "");
        }
        // Pieces, keys and kept playlists go once the join has its file; the record stays.
        EXPECT_EQ(Names(folder), (std::set<std::string>{std::string(c.name) + c.ending,
                                                        std::string(c.name) + ".flvgrab-video"}));

        // ffmpeg always copies into MP4 here, whatever format the engine was asked for. Only the
        // per-stream packet counts are compared, not the bytes.
        const auto expected = FfmpegCopyCounts(c.copied, dir_ / "copy.mp4");
        // Every case has exactly two streams, picture and sound; the audio cases get the second
        // one from their separate sound playlist.
        EXPECT_EQ(expected.size(), 2u);
        EXPECT_EQ(PacketCounts({out}), expected);
        const ToolResult decode =
            RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "null", "-"});
        EXPECT_EQ(decode.exitCode, 0);
        EXPECT_EQ(decode.err, "") << "ffmpeg's decode complains";
        // The expected names are the format names ffprobe reports for FLV and for the MP4 family.
        EXPECT_EQ(ProbeFile(out).format,
                  c.ending == std::string(".flv") ? "flv" : "mov,mp4,m4a,3gp,3g2,mj2");
    }
}

// Byte-range pieces are fetched as their ranges: a playlist naming part of a file fetches that
// part; a server that ignores ranges has each range cut out of its whole file.
TEST_F(StreamRunTest, ByteRangePiecesAreFetchedAsTheirRanges) {
    // ffmpeg reads the local playlist, so its copy holds only the two ranged pieces.
    const auto expected = FfmpegCopyCounts({"bytespart/index.m3u8"}, dir_ / "copy.mp4");
    ASSERT_EQ(expected.size(), 2u);
    // The size of the whole piece file, an upper bound on what a run that honours the ranges may
    // be sent.
    const auto fileSize = fs::file_size(*fixtures_ / "hls" / "bytespart" / "index.ts");
    {
        // The ranges' lengths are the pieces' sizes before anything is fetched.
        TempDir parent;
        FolderRun run(parent.path());
        // Only adding, not running: the sizes checked next come from the playlist's ranges alone.
        const FolderVideo added = AddStream(run, {Address("bytespart/index.m3u8"), "", "", 5});
        ASSERT_EQ(added.problem, "");
        ASSERT_EQ(added.video->FileCount(), 2);
        EXPECT_EQ(added.video->SizeOf(0), 95128);
        EXPECT_EQ(added.video->SizeOf(1), 92684);
    }
    // The first pass lets the server honour Range headers. The second adds a query under which the
    // server ignores them, so the engine has to cut each range out of the whole file.
    for (const char* query : {"", "?ignore_range=1"}) {
        SCOPED_TRACE(query);
        TempDir parent;
        // The server's byte and request logs cover the whole suite, so only the growth during this
        // run is checked.
        const std::uint64_t sentBefore = sim_->BytesSent();
        const auto requestsBefore = sim_->RequestsFor("/hls/bytespart/index.ts").size();
        const Ran ran =
            Run(parent.path(), {Address(std::string("bytespart/index.m3u8") + query), "", "", 5},
                {}, JoinFormat::Mp4);
        ASSERT_EQ(ran.added.problem, "");
        ASSERT_EQ(ran.state, VideoState::Joined) << ran.added.video->Failure();
        EXPECT_EQ(PacketCounts({parent / "bytespart" / "bytespart.mp4"}), expected);
        const auto requests = sim_->RequestsFor("/hls/bytespart/index.ts");
        ASSERT_GT(requests.size(), requestsBefore);
        for (std::size_t k = requestsBefore; k < requests.size(); ++k) {
            // Every request for the file carries a range. None starts at byte 0, since the named
            // ranges begin at 85164.
            EXPECT_NE(requests[k].range, "") << "a request for the whole file";
            EXPECT_NE(requests[k].range.rfind("bytes=0-", 0), 0u) << requests[k].range;
        }
        const std::uint64_t sent = sim_->BytesSent() - sentBefore;
        // Only when ranges are honoured can the bytes sent stay under the file's size; when they
        // are ignored, each request gets the whole file.
        if (*query == '\0') {
            EXPECT_LT(sent, fileSize) << "more than the ranges were sent";
        }
    }
}

TEST_F(StreamRunTest, AGivenNameIsMadeSafeAndAJoinedFileIsNeverReplaced) {
    // The expected path shows that the given name "my film/1" loses its space and has its slash
    // turned into an underscore.
    const Ran first = Run(dir_.path(), {Address("aes/index.m3u8"), "", "my film/1", 5});
    ASSERT_EQ(first.state, VideoState::Joined) << first.added.video->Failure();
    EXPECT_EQ(first.added.video->JoinedFile(), dir_ / "myfilm_1" / "myfilm_1.flv");
    // The same stream again: joined before, nothing fetched.
    const std::size_t pieces = sim_->RequestsFor("/hls/aes/p0.ts").size();
    // The same address and name again: the record left by the first run marks it joined, and the
    // piece counter shows nothing is fetched.
    const Ran again = Run(dir_.path(), {Address("aes/index.m3u8"), "", "my film/1", 5});
    EXPECT_TRUE(again.added.earlier.joined);
    EXPECT_EQ(again.state, VideoState::Joined);
    EXPECT_EQ(sim_->RequestsFor("/hls/aes/p0.ts").size(), pieces);
    // Another stream under that name goes to a name of its own.
    const Ran other = Run(dir_.path(), {Address("fmp4/index.m3u8"), "", "my film/1", 5});
    ASSERT_EQ(other.state, VideoState::Joined) << other.added.video->Failure();
    EXPECT_EQ(other.added.video->JoinedFile(), dir_ / "myfilm_1(2)" / "myfilm_1(2).flv");
}

struct RefusedCase {
    std::string address;
    const char* words;
};

TEST_F(StreamRunTest, RefusedStreamsLeaveNothingBehind) {
    // A live playlist, a SAMPLE-AES one, a missing one, and an address of a piece rather than a
    // playlist; each must be refused at add time.
    const RefusedCase cases[] = {
        {Address("live/index.m3u8"), "live"},
        {Address("sample/index.m3u8"), "SAMPLE-AES"},
        {Address("nothing/index.m3u8"), "404"},
        {Address("master/v0-0.ts"), "playlist"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.address);
        // Zero retries, so the missing playlist fails at once. All cases share dir_, so the
        // emptiness check also covers what earlier cases left.
        const Ran ran = Run(dir_.path(), {c.address, "hd", "", 0});
        EXPECT_NE(ran.added.problem.find(c.words), std::string::npos) << ran.added.problem;
        EXPECT_EQ(ran.added.video, nullptr);
        EXPECT_TRUE(Names(dir_.path()).empty());
    }
}

TEST_F(StreamRunTest, AStoppedStreamContinuesFromItsKeptPlaylistsIntoTheSameFile) {
    // Whole in one run, for comparison.
    TempDir whole;
    // The same address, query included, is used for all three runs, so the stopped and continued
    // runs name the same stream and folder.
    const std::string slow = Address("audio/master.m3u8?rate=200000");
    // An uninterrupted run in its own folder, whose joined file is the reference for the continued
    // one.
    const Ran once = Run(whole.path(), {slow, "hd", "", 5});
    ASSERT_EQ(once.state, VideoState::Joined) << once.added.video->Failure();

    // The master playlist's request count is taken before the stopped run.
    const std::size_t masters = sim_->RequestsFor("/hls/audio/master.m3u8").size();
    // Stops the run as soon as piece 0 is whole, which leaves the stream part done.
    const Ran stopped = Run(dir_.path(), {slow, "hd", "", 5}, [](const VideoDownload& video) {
        return video.StateOf(0) == FileState::Whole;
    });
    ASSERT_EQ(stopped.state, VideoState::Stopped);
    const fs::path folder = dir_ / "audio";
    // The kept playlists are the chosen video variant and its sound rendition, beside the stream
    // record; no joined file exists yet.
    EXPECT_TRUE(fs::exists(folder / "audio.m3u8"));
    EXPECT_TRUE(fs::exists(folder / "audio.audio.m3u8"));
    EXPECT_TRUE(fs::exists(folder / "audio.flvgrab-stream"));
    EXPECT_FALSE(fs::exists(folder / "audio.flv"));
    // The stopped run asked for the master playlist exactly once.
    EXPECT_EQ(sim_->RequestsFor("/hls/audio/master.m3u8").size(), masters + 1);

    const Ran continued = Run(dir_.path(), {slow, "hd", "", 5});
    ASSERT_EQ(continued.state, VideoState::Joined) << continued.added.video->Failure();
    // The continued run found at least one piece, whole or partial, left by the stopped run.
    EXPECT_GE(continued.added.earlier.wholeFiles + continued.added.earlier.partialFiles, 1);
    // The playlists were read from the folder, not asked of the server again.
    EXPECT_EQ(sim_->RequestsFor("/hls/audio/master.m3u8").size(), masters + 1);
    // Continuing gives a file byte for byte equal to the one from the single run.
    EXPECT_EQ(ReadBytes(folder / "audio.flv"), ReadBytes(whole / "audio" / "audio.flv"));
}

struct BrokenCase {
    const char* start;
    VideoState state;
    const char* words;
};

TEST_F(StreamRunTest, BrokenPiecesAndKeysSayWhyAndKeepTheWork) {
    // The two bad keys fetch but fail at the join; the missing key fails at download, naming
    // key0.bin; the filler piece fails at the join, naming the piece.
    const BrokenCase cases[] = {
        {"badkey/index.m3u8", VideoState::JoinFailed, "does not decrypt"},
        {"shortkey/index.m3u8", VideoState::JoinFailed, "not the 16"},
        {"nokey/index.m3u8", VideoState::DownloadFailed, "key0.bin"},
        {"notts/master.m3u8", VideoState::JoinFailed, "1.ts"},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.start);
        TempDir parent;
        // Zero retries keeps the missing key quick to fail. "ld" picks the low variant, which
        // holds the filler piece in the notts case.
        const Ran ran = Run(parent.path(), {Address(c.start), "ld", "", 0});
        ASSERT_EQ(ran.added.problem, "");
        EXPECT_EQ(ran.state, c.state);
        const std::string failure = ran.added.video->Failure();
        EXPECT_NE(failure.find(c.words), std::string::npos) << failure;
        // The folder and file names come from the playlist's folder, such as "badkey" for
        // badkey/index.m3u8.
        const std::string name = fs::path(c.start).parent_path().string();
        const std::set<std::string> left = Names(parent / name);
        // The kept playlists and every whole piece stay for the next run; no joined file.
        EXPECT_EQ(left.count(name + ".m3u8"), 1u);
        EXPECT_EQ(left.count(name + ".flvgrab-stream"), 1u);
        for (const char* ending : {".flv", ".flv.part", ".mp4", ".mp4.part"}) {
            EXPECT_EQ(left.count(name + ending), 0u) << ending;
        }
        // Only when the failure is at the join were all pieces fetched, so piece 2.ts is checked
        // only then.
        if (c.state == VideoState::JoinFailed) {
            EXPECT_EQ(left.count("2.ts"), 1u);
        }
    }
}

// --- Streams as rows of the parsing service's answer ------------------------------------------

constexpr char kPage[] = "http://v.youku.com/v_show/id_XNzkxNTM2NDgw.html";

// A service answer (UTF-8) with these rows, converted as the front ends receive it.
Text AnswerWithRows(const std::string& title, const std::vector<std::string>& rows) {
    std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<parse>\n<title> <![CDATA[" +
                       title + "]]></title>\n<files>\n";
    for (const std::string& row : rows)
        utf8 += "<file><furl><![CDATA[" + row +
                "]]></furl><ftype>m3u8</ftype><size>400</size><seconds>6</seconds><size>0.4K"
                "</size><time>00:06</time></file>\n";
    return Utf8ToAnsi(utf8 + "</files>\n</parse>\n");
}

// The rows in the same converted form as the answers above.
std::vector<Text> AnsiRows(const std::vector<std::string>& rows) {
    std::vector<Text> texts;
    for (const std::string& row : rows) texts.push_back(Utf8ToAnsi(row));
    return texts;
}

TEST_F(StreamRunTest, APlaylistRowOfAResolvedVideoIsAStreamNamedAfterItsTitle) {
    // The quality digit here is "2"; the check further down shows it picks the highest-bandwidth
    // variant.
    const VideoIdentity page{kPage, "2", {}};
    const Text title = Utf8ToAnsi("城市夜景 流媒体版");
    const std::string row = Address("master/master.m3u8?rate=100000");
    // The expected folder is the title with its space removed.
    const fs::path folder = dir_ / "城市夜景流媒体版";

    // Stopped once a piece is whole (the smallest, the last, comes in first).
    FolderRun first(dir_.path());
    // Stops once row 0 has a whole piece.
    const Ran stopped =
        RunAdded(first.Add(title, AnsiRows({row}), {}, page),
                 [](const VideoDownload& video) { return video.StandingOfRow(0).wholeFiles >= 1; });
    ASSERT_EQ(stopped.added.problem, "");
    const VideoDownload& video = *stopped.added.video;
    EXPECT_TRUE(video.IsStream());
    EXPECT_EQ(stopped.added.folder, folder);
    // The join job's output is an MP4 named like the folder, even though no format was given to
    // this FolderRun.
    EXPECT_EQ(video.Plan().joinJob.output, folder / "城市夜景流媒体版.mp4");
    ASSERT_EQ(video.FileCount(), 3);  // the hd variant's three pieces
    EXPECT_EQ(video.RowCount(), 1);
    for (int k = 0; k < video.FileCount(); ++k) EXPECT_EQ(video.RowOfFile(k), 0);
    // Pieces are named by their index inside the title's folder.
    EXPECT_EQ(video.Plan().files[0], folder / "0.ts");
    ASSERT_EQ(stopped.state, VideoState::Stopped);
    const RowStanding part = video.StandingOfRow(0);
    EXPECT_EQ(part.files, 3);
    EXPECT_GE(part.wholeFiles, 1);
    EXPECT_LT(part.wholeFiles, 3);
    EXPECT_EQ(part.runningFiles, 0);
    EXPECT_FALSE(part.failed);
    // Percent is whole pieces times 100 over 3, in integer division: one whole piece gives 33.
    EXPECT_EQ(part.Percent(), part.wholeFiles * 100 / 3);

    // The service now names the playlist with another token: the same video of the same page
    // continues from the playlists it kept, in the same folder.
    const std::size_t masters = sim_->RequestsFor("/hls/master/master.m3u8").size();
    FolderRun second(dir_.path());
    // The row's address differs by an added token, but page and quality are the same, so the same
    // folder and kept playlists are used.
    const Ran continued = RunAdded(second.Add(title, AnsiRows({row + "&token=2"}), {}, page));
    ASSERT_EQ(continued.state, VideoState::Joined) << continued.added.video->Failure();
    EXPECT_EQ(continued.added.folder, folder);
    EXPECT_GE(continued.added.earlier.wholeFiles, 1);
    // The kept playlists were read from the folder, so the master playlist was not asked for
    // again.
    EXPECT_EQ(sim_->RequestsFor("/hls/master/master.m3u8").size(), masters);
    EXPECT_EQ(continued.added.video->StandingOfRow(0).Percent(), 100);
    const fs::path out = folder / "城市夜景流媒体版.mp4";
    EXPECT_EQ(Names(folder),
              (std::set<std::string>{"城市夜景流媒体版.mp4", "城市夜景流媒体版.flvgrab-video"}));
    // Quality digit 2 chose the highest bandwidth.
    EXPECT_EQ(PacketCounts({out}), FfmpegCopyCounts({"master/v1.m3u8"}, dir_ / "copy.mp4"));

    // Once more: joined before, no piece fetched.
    const auto pieces = [] {
        std::size_t count = 0;
        for (const LoggedRequest& r : sim_->Requests()) count += r.path.ends_with(".ts") ? 1 : 0;
        return count;
    };
    const std::size_t fetched = pieces();
    FolderRun third(dir_.path());
    // Adding alone, without running, already finds the joined record and reports the video as
    // joined.
    const FolderVideo again = third.Add(title, AnsiRows({row}), {}, page);
    EXPECT_EQ(again.folder, folder);
    EXPECT_TRUE(again.earlier.joined);
    EXPECT_EQ(again.video->State(), VideoState::Joined);
    EXPECT_EQ(pieces(), fetched);
}

TEST_F(StreamRunTest, RowsThatMixAPlaylistWithOthersOrAnUnreadableOneMakeNothing) {
    const std::string flv = "http://" + Sitesim::FileHost() + "/f/lo-00.flv";
    const std::string playlist = Address("aes/index.m3u8");
    struct Case {
        std::vector<std::string> rows;
        const char* words;
    } cases[] = {
        {{playlist, flv}, "a playlist among 2 rows"},
        {{flv, playlist}, "a playlist among 2 rows"},
        {{playlist, Address("fmp4/index.m3u8")}, "2 playlists among 2 rows"},
        {{Address("live/index.m3u8")}, "live"},
        {{Address("nothing/index.m3u8")}, "404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words);
        // The folder "get" is never created; Names reports it empty because the listing's error is
        // ignored.
        FolderRun folders(dir_ / "get");
        const FolderVideo added =
            folders.Add(Utf8ToAnsi("混合"), AnsiRows(c.rows), {}, {kPage, "0", {}});
        EXPECT_NE(added.problem.find(c.words), std::string::npos) << added.problem;
        EXPECT_EQ(added.video, nullptr);
        EXPECT_TRUE(Names(dir_ / "get").empty());

        // The batch takes one line into dir_/program; each case checks that its "down" folder
        // stays empty.
        BatchRun batch(dir_ / "program", 1, "0");
        const Text line = Utf8ToAnsi(kPage);
        // The same rows reach the batch as a service answer and are refused with the same words as
        // the folder run.
        const BatchRun::Line& taken = batch.TakeAnswer(1, line, AnswerWithRows("混合", c.rows));
        EXPECT_EQ(batch.OutcomeOf(taken), BatchRun::LineOutcome::Refused);
        EXPECT_NE(taken.problem.find(c.words), std::string::npos) << taken.problem;
        EXPECT_EQ(taken.video, nullptr);
        EXPECT_EQ(batch.RowCount(), 0);
        EXPECT_FALSE(batch.AllSucceeded());
        EXPECT_TRUE(Names(dir_ / "program" / "down").empty());
    }
}

TEST_F(StreamRunTest, ABatchStreamLineIsOneRowJoinedInDownWithoutACommandFile) {
    const fs::path down = dir_ / "down";
    // Four lines, quality digit "0"; the joined files go into dir_/down.
    BatchRun run(dir_.path(), 4, "0");
    // Lines 1 and 2: streams of one title; line 3: a key that does not decrypt; line 4: a key
    // that cannot be fetched.
    const struct {
        const char* stream;
        const char* title;
    } lines[] = {{"aes/index.m3u8", "加密流 AES-128"},
                 {"fmp4/index.m3u8", "加密流 AES-128"},
                 {"badkey/index.m3u8", "坏钥匙"},
                 {"nokey/index.m3u8", "没有钥匙"}};
    // Each line's page address gets its own query, so the four lines are told apart by address.
    for (int L = 1; L <= 4; ++L) {
        const auto& line = lines[L - 1];
        const BatchRun::Line& taken =
            run.TakeAnswer(L, Utf8ToAnsi(std::string(kPage) + "?line=" + std::to_string(L)),
                           AnswerWithRows(line.title, {Address(line.stream)}));
        ASSERT_EQ(taken.problem, "");
        ASSERT_NE(taken.video, nullptr);
        EXPECT_TRUE(taken.stream);
        EXPECT_TRUE(taken.video->IsStream());
        EXPECT_EQ(taken.rowCount, 1);
        // Each stream line takes exactly one row, so line L starts at row L - 1.
        EXPECT_EQ(taken.firstRow, L - 1);
        EXPECT_FALSE(taken.hasCommandFile);
    }
    // The name parts are read after EndResolution; the two lines with the same title end up with
    // distinct names, the second marked "(2)".
    run.EndResolution();
    const auto& L1 = run.Lines()[0];
    const auto& L2 = run.Lines()[1];
    EXPECT_EQ(L1.namePart, "加密流AES-128");
    EXPECT_EQ(L2.namePart, "加密流AES-128(2)");
    ASSERT_EQ(run.RowCount(), 4);
    EXPECT_EQ(run.Rows()[0].target, down / "加密流AES-128.mp4");
    EXPECT_EQ(run.Rows()[1].target, down / "加密流AES-128(2).mp4");
    EXPECT_EQ(run.Rows()[0].address, Utf8ToAnsi(Address("aes/index.m3u8")));
    // In down the files carry the name part as a prefix with nothing between: the key comes first,
    // then piece 0.
    EXPECT_EQ(L1.video->Plan().files[0], down / "加密流AES-128key0.bin");
    EXPECT_EQ(L1.video->Plan().files[1], down / "加密流AES-1280.ts");
    // Every file of the second line belongs to row 1.
    for (int k = 0; k < L2.video->FileCount(); ++k) EXPECT_EQ(run.RowOfFile(1, k), 1);
    EXPECT_TRUE(run.CommandFiles().empty());

    // All four lines run together in one scheduler.
    RunVideos(run.Videos());
    EXPECT_EQ(run.OutcomeOf(L1), BatchRun::LineOutcome::Joined) << L1.video->Failure();
    EXPECT_EQ(run.OutcomeOf(L2), BatchRun::LineOutcome::Joined) << L2.video->Failure();
    EXPECT_EQ(run.OutcomeOf(run.Lines()[2]), BatchRun::LineOutcome::JoinFailed);
    EXPECT_EQ(run.OutcomeOf(run.Lines()[3]), BatchRun::LineOutcome::DownloadFailed);
    EXPECT_FALSE(run.AllSucceeded());
    // The leftovers are checked after EndBatch.
    run.EndBatch();

    // The joined lines' pieces, keys and playlists went; the failed ones' stay for the next run.
    const std::set<std::string> left = Names(down);
    for (const char* name : {"加密流AES-128", "加密流AES-128(2)"}) {
        EXPECT_EQ(left.count(std::string(name) + ".mp4"), 1u) << name;
        EXPECT_EQ(left.count(std::string(name) + ".flvgrab-video"), 1u) << name;
        EXPECT_EQ(left.count(std::string(name) + ".m3u8"), 0u) << name;
        EXPECT_EQ(left.count(std::string(name) + "0.ts"), 0u) << name;
    }
    // The bad-key line keeps its piece and playlist for the next run; the no-key line keeps its
    // stream record.
    EXPECT_EQ(left.count("坏钥匙0.ts"), 1u);
    EXPECT_EQ(left.count("坏钥匙.m3u8"), 1u);
    EXPECT_EQ(left.count("坏钥匙.mp4"), 0u);
    EXPECT_EQ(left.count("没有钥匙.flvgrab-stream"), 1u);
    // Nothing of the batch is written outside down.
    EXPECT_EQ(Names(dir_.path()), (std::set<std::string>{"down"}));
    // Each joined file is compared to ffmpeg's copy of its own playlist, using separate outputs
    // for the two.
    EXPECT_EQ(PacketCounts({down / "加密流AES-128.mp4"}),
              FfmpegCopyCounts({"aes/index.m3u8"}, dir_ / "copy.mp4"));
    EXPECT_EQ(PacketCounts({down / "加密流AES-128(2).mp4"}),
              FfmpegCopyCounts({"fmp4/index.m3u8"}, dir_ / "copy2.mp4"));
}

}  // namespace
}  // namespace flvgrab::test
