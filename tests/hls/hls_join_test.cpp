// Joins of HLS streams made by ffmpeg into MP4, checked by tools we did not write: the packets
// ffprobe lists against those of ffmpeg's own copy of the playlist, a full decode by ffmpeg,
// and the times of the packets at the joins.
#include "FlvTestTools.h"
#include "HlsTestTools.h"
#include "hls/TsReader.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// What ffmpeg's copy of the playlist holds: packets per codec type.
std::map<std::string, std::size_t> FfmpegCopyCounts(const std::vector<fs::path>& playlists,
                                                    const fs::path& output) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    for (const fs::path& p : playlists) {
        args.insert(args.end(), {"-allowed_extensions", "ALL", "-i", p.string()});
    }
    for (std::size_t i = 0; i < playlists.size(); ++i) {
        args.insert(args.end(), {"-map", std::to_string(i)});
    }
    args.insert(args.end(), {"-c", "copy", output.string()});
    ToolResult r = RunTool(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return PacketCounts({output});
}

// The checks every joined file passes.
// `slack`: how far shown times may stray from one frame to the next (at joins of pieces whose
// streams end apart, one stream waits for the other).
void CheckJoined(const fs::path& mp4, const std::map<std::string, std::size_t>& expected,
                 double seconds, double slack = 0.002) {
    ToolResult decode =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "") << "ffmpeg's decode complains";

    Probe probe = ProbeFile(mp4);
    EXPECT_EQ(probe.format.rfind("mov,mp4", 0), 0u) << probe.format;
    std::map<std::string, std::size_t> counts;
    for (const auto& [type, packets] : probe.streams) counts[type] = packets.size();
    EXPECT_EQ(counts, expected);
    EXPECT_NEAR(probe.Content(), seconds, 0.15 + 5 * slack);

    for (const auto& [type, packets] : probe.streams) {
        ASSERT_FALSE(packets.empty());
        for (std::size_t i = 1; i < packets.size(); ++i) {
            ASSERT_GT(packets[i].dts, packets[i - 1].dts) << type << " packet " << i;
        }
        // No gap anywhere, at the joins of pieces least of all: shown times follow each other
        // by one frame.
        std::vector<double> shown;
        for (const Packet& p : packets) shown.push_back(p.pts);
        std::sort(shown.begin(), shown.end());
        double frame = type == "video" ? 0.04 : 1024.0 / 44100;
        if (probe.codecs.at(type) == "mp3") frame = 1152.0 / 44100;
        for (std::size_t i = 1; i < shown.size(); ++i) {
            ASSERT_NEAR(shown[i] - shown[i - 1], frame, slack) << type << " at " << shown[i];
        }
    }
}

struct JoinCase {
    const char* kind;
    const char* codecs;  // audio codec ffprobe names
};

TEST(HlsJoin, StreamsJoinIntoTheSamePacketsAsFfmpegCopies) {
    const JoinCase cases[] = {{"av", "aac"},     {"mp3", "mp3"},  {"aes", "aac"},
                              {"single", "aac"}, {"wrap", "aac"}, {"fmp4", "aac"}};
    for (const JoinCase& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::path folder = HlsFixture(c.kind);
        TempDir dir;
        hls::MediaPlaylist playlist = ReadLocalPlaylist(folder / "index.m3u8");
        ASSERT_GE(playlist.pieces.size(), 4u);
        if (std::string(c.kind) == "aes") {
            ASSERT_EQ(playlist.pieces[0].key.method, hls::Key::Method::kAes128);
        }
        if (std::string(c.kind) == "single") {
            ASSERT_TRUE(playlist.pieces[1].range);
        }
        if (std::string(c.kind) == "fmp4") {
            ASSERT_TRUE(playlist.pieces[1].map);
        }
        std::string error = JoinToFile(LocalPieces(playlist), nullptr, dir / "out.mp4");
        ASSERT_EQ(error, "");
        auto expected = FfmpegCopyCounts({folder / "index.m3u8"}, dir / "copy.mp4");
        EXPECT_EQ(expected.size(), 2u);
        CheckJoined(dir / "out.mp4", expected, 4.0);
        EXPECT_EQ(ProbeFile(dir / "out.mp4").codecs["audio"], c.codecs);
    }
}

TEST(HlsJoin, SeparateAudioRenditionIsMuxedIn) {
    fs::path folder = HlsFixture("rendition");
    TempDir dir;
    hls::PieceList video = LocalPieces(ReadLocalPlaylist(folder / "video.m3u8"));
    hls::PieceList audio = LocalPieces(ReadLocalPlaylist(folder / "audio.m3u8"));
    ASSERT_EQ(JoinToFile(video, &audio, dir / "out.mp4"), "");
    auto expected =
        FfmpegCopyCounts({folder / "video.m3u8", folder / "audio.m3u8"}, dir / "copy.mp4");
    EXPECT_EQ(expected.size(), 2u);
    CheckJoined(dir / "out.mp4", expected, 4.0);
    // Audio and video start as far apart as they did in the stream.
    Probe probe = ProbeFile(dir / "out.mp4");
    Probe videoPiece = ProbeFile(folder / "video0.ts");
    Probe audioPiece = ProbeFile(folder / "a0.ts");
    EXPECT_NEAR(probe.Packets("video").front().pts - probe.Packets("audio").front().pts,
                videoPiece.FirstShown() - audioPiece.FirstShown(), 0.005);
}

TEST(HlsJoin, DiscontinuitiesAndJumpsBackJoinWithoutGap) {
    // Pieces of a stream whose timestamps start 1000 s later, and the first stream again: at
    // each join the time jumps; marked or not, the pieces follow each other.
    hls::MediaPlaylist early = ReadLocalPlaylist(HlsFixture("av") / "index.m3u8");
    hls::MediaPlaylist late = ReadLocalPlaylist(HlsFixture("late") / "index.m3u8");
    for (bool marked : {true, false}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        hls::MediaPlaylist joined;
        for (const hls::MediaPlaylist* part : {&early, &late, &early}) {
            joined.pieces.insert(joined.pieces.end(), part->pieces.begin(), part->pieces.end());
        }
        if (marked) {
            joined.pieces[early.pieces.size()].discontinuity = true;
            joined.pieces[early.pieces.size() + late.pieces.size()].discontinuity = true;
        }
        TempDir dir;
        ASSERT_EQ(JoinToFile(LocalPieces(joined), nullptr, dir / "out.mp4"), "");
        auto once = FfmpegCopyCounts({HlsFixture("av") / "index.m3u8"}, dir / "copy.mp4");
        std::map<std::string, std::size_t> expected;
        for (const auto& [type, n] : once) expected[type] = 3 * n;
        // In each part the audio starts 80 ms before the video is shown and runs 17 ms past
        // it: after a join the video waits that long, so the streams stay in step.
        CheckJoined(dir / "out.mp4", expected, 12.0, 0.1);
    }
}

struct SitesimStream {
    const char* stream;
    const char* start;
    const char* quality;
    int height;  // of the variant the quality chooses; 0: no master
    bool separateAudio;
};

TEST(HlsJoin, SitesimStreamsJoinIntoWhatFfmpegCopies) {
    const SitesimStream cases[] = {
        {"master", "master.m3u8", "hd", 180, false}, {"master", "master.m3u8", "sd", 180, false},
        {"master", "master.m3u8", "ld", 90, false},  {"aes", "index.m3u8", "", 0, false},
        {"bytes", "index.m3u8", "", 0, false},       {"fmp4", "index.m3u8", "", 0, false},
        {"audio", "master.m3u8", "hd", 90, true},
    };
    for (const SitesimStream& c : cases) {
        SCOPED_TRACE(std::string(c.stream) + " " + c.quality);
        fs::path start = Sitesim::DefaultFixtures() / "hls" / c.stream / c.start;
        hls::Playlist playlist = ReadLocalAny(start);
        std::vector<fs::path> chosen = {start};
        if (c.height > 0) {
            ASSERT_TRUE(std::holds_alternative<hls::MasterPlaylist>(playlist));
            const auto& master = std::get<hls::MasterPlaylist>(playlist);
            const hls::Variant& variant = hls::ChooseVariant(master, c.quality);
            EXPECT_EQ(variant.height, c.height);
            chosen = {LocalFile(variant.address)};
            const hls::AudioRendition* audio = master.AudioFor(variant);
            ASSERT_EQ(audio != nullptr, c.separateAudio);
            if (audio) chosen.push_back(LocalFile(audio->address));
        }
        hls::PieceList main = LocalPieces(ReadLocalPlaylist(chosen[0]));
        std::optional<hls::PieceList> audio;
        if (chosen.size() > 1) audio = LocalPieces(ReadLocalPlaylist(chosen[1]));
        TempDir dir;
        ASSERT_EQ(JoinToFile(main, audio ? &*audio : nullptr, dir / "out.mp4"), "");
        auto expected = FfmpegCopyCounts(chosen, dir / "copy.mp4");
        EXPECT_EQ(expected.size(), 2u);
        CheckJoined(dir / "out.mp4", expected, 6.0);
    }
    // The live stream has no end to download.
    try {
        ReadLocalAny(Sitesim::DefaultFixtures() / "hls" / "live" / "index.m3u8");
        ADD_FAILURE() << "a live playlist was taken";
    } catch (const hls::PlaylistError& e) {
        EXPECT_NE(std::string(e.what()).find("live"), std::string::npos) << e.what();
    }
}

struct Refusal {
    const char* what;
    std::string bytes;
    const char* words;
};

TEST(HlsJoin, PiecesThatCannotBeJoinedAreNamed) {
    std::string mpeg2 = LocalPieces(ReadLocalPlaylist(HlsFixture("mpeg2") / "index.m3u8")).load(0);
    const Refusal cases[] = {
        {"html", "<html><body>Not found</body></html>" + std::string(200, ' '), "not MPEG-TS"},
        {"empty", "", "not MPEG-TS"},
        {"mpeg2", mpeg2, "MPEG-2 video"},
        {"no tables", std::string(1, '\x47') + std::string(187, '\xff'), "no MPEG-TS program"},
    };
    for (const Refusal& c : cases) {
        hls::PieceList list;
        list.names = {"piece-7.ts"};
        list.load = [&](std::size_t) { return c.bytes; };
        TempDir dir;
        std::string error = JoinToFile(list, nullptr, dir / "out.mp4");
        EXPECT_NE(error.find(c.words), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find("piece-7.ts"), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace flvgrab::test
