// Joins of HLS streams made by ffmpeg into MP4 and into FLV, checked by tools we did not write:
// the packets ffprobe lists against those of ffmpeg's own copy of the playlist, a full decode by
// ffmpeg (and GStreamer's for FLV), the times of the packets at the joins, and for FLV its
// onMetaData as flvmeta reads it.
#include "FlvTestTools.h"
#include "HlsTestTools.h"
#include "hls/TsReader.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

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

// The formats every join is made in: the ending of the output's name chooses.
const char* const kFormats[] = {"mp4", "flv"};

// What GStreamer's own demuxer and decoders make of an FLV file, played to its end: pictures, and
// seconds of sound. (Its H.264 decoder takes whole access units, which is what every FLV video
// tag holds; without a parser installed, the capssetter says so.)
struct Played {
    std::size_t pictures = 0;
    double seconds = 0;
};
std::optional<Played> GstreamerPlays(const fs::path& flv, bool audio) {
    const fs::path pictures = flv.string() + ".yuv";
    const fs::path sound = flv.string() + ".pcm";
    std::vector<std::string> args = {"timeout",
                                     "120",
                                     "gst-launch-1.0",
                                     "-q",
                                     "filesrc",
                                     "location=" + flv.string(),
                                     "!",
                                     "flvdemux",
                                     "name=d",
                                     "d.video",
                                     "!",
                                     "queue",
                                     "!",
                                     "capssetter",
                                     "caps=video/x-h264,alignment=au",
                                     "!",
                                     "avdec_h264",
                                     "!",
                                     "videoconvert",
                                     "!",
                                     "videoscale",
                                     "!",
                                     "video/x-raw,format=I420,width=16,height=16",
                                     "!",
                                     "filesink",
                                     "location=" + pictures.string()};
    if (audio) {
        args.insert(args.end(),
                    {"d.audio", "!", "queue", "!", "decodebin", "!", "audioconvert", "!",
                     "audioresample", "!", "audio/x-raw,format=S16LE,channels=1,rate=8000", "!",
                     "filesink", "location=" + sound.string()});
    }
    ToolResult r = RunTool(args);
    if (r.exitCode != 0) {
        ADD_FAILURE() << "GStreamer fails on " << flv << ": " << r.out << r.err;
        return std::nullopt;
    }
    Played played;
    played.pictures = fs::file_size(pictures) / (16 * 16 * 3 / 2);
    if (audio) played.seconds = static_cast<double>(fs::file_size(sound)) / (2 * 8000);
    return played;
}

// What only an FLV file is checked for: flvmeta finds nothing wrong, onMetaData states the
// file's size, length and picture, and its key frame index points at key frames' pictures;
// GStreamer plays it to the end.
void CheckFlv(const fs::path& flv, const Probe& probe) {
    ToolResult check = RunTool({"flvmeta", "-C", "-l", "warning", flv.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

    ToolResult dump = RunTool({"flvmeta", "-j", "-D", flv.string()});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    nlohmann::json meta = nlohmann::json::parse(dump.out);
    EXPECT_EQ(meta["filesize"].get<double>(), static_cast<double>(fs::file_size(flv)));
    EXPECT_NEAR(meta["duration"].get<double>(), probe.LastEnds(), 0.05);
    const bool hasVideo = probe.streams.count("video") > 0;
    EXPECT_EQ(meta["hasVideo"].get<bool>(), hasVideo);
    EXPECT_EQ(meta["hasAudio"].get<bool>(), probe.streams.count("audio") > 0);
    if (hasVideo) {
        ToolResult picture =
            RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                     "stream=width,height", "-of", "json", flv.string()});
        nlohmann::json stream = nlohmann::json::parse(picture.out)["streams"][0];
        EXPECT_EQ(meta["width"].get<double>(), stream["width"].get<double>());
        EXPECT_EQ(meta["height"].get<double>(), stream["height"].get<double>());
        EXPECT_EQ(meta["videocodecid"].get<double>(), 7);
        ListedFile listed = ListTags(ReadFileBytes(flv));
        std::size_t keys = 0;
        for (const Packet& p : probe.Packets("video")) keys += p.key;
        const nlohmann::json& positions = meta["keyframes"]["filepositions"];
        EXPECT_EQ(positions.size(), keys);
        for (const auto& position : positions) {
            auto tag = std::find_if(
                listed.tags.begin(), listed.tags.end(),
                [&](const ListedTag& t) { return t.offset == position.get<std::uint64_t>(); });
            ASSERT_NE(tag, listed.tags.end()) << position;
            EXPECT_EQ(tag->type, 9);
            EXPECT_EQ(tag->data.substr(0, 2), "\x17\x01") << "not a key frame's picture";
        }
    }
    if (probe.codecs.count("audio")) {
        EXPECT_EQ(meta["audiocodecid"].get<double>(), probe.codecs.at("audio") == "aac" ? 10 : 2);
    }
    if (HasGstreamer() && hasVideo) {
        const bool audio = probe.streams.count("audio") > 0;
        std::optional<Played> played = GstreamerPlays(flv, audio);
        ASSERT_TRUE(played);
        EXPECT_EQ(played->pictures, probe.Packets("video").size());
        if (audio) {
            const std::vector<Packet>& sound = probe.Packets("audio");
            EXPECT_NEAR(played->seconds, sound.back().pts - sound.front().pts, 0.1);
        }
    }
}

// The checks every joined file passes.
// `slack`: how far shown times may stray from one frame to the next (at joins of pieces whose
// streams end apart, one stream waits for the other).
void CheckJoined(const fs::path& file, const std::map<std::string, std::size_t>& expected,
                 double seconds, double slack = 0.002, double audioRate = 44100) {
    ToolResult decode =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "") << "ffmpeg's decode complains";

    Probe probe = ProbeFile(file);
    const bool flv = file.extension() == ".flv";
    if (flv) {
        EXPECT_EQ(probe.format, "flv");
        CheckFlv(file, probe);
    } else {
        EXPECT_EQ(probe.format.rfind("mov,mp4", 0), 0u) << probe.format;
    }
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
        double frame = type == "video" ? 0.04 : 1024.0 / audioRate;
        if (probe.codecs.at(type) == "mp3") frame = 1152.0 / audioRate;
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
        auto expected = FfmpegCopyCounts({folder / "index.m3u8"}, dir / "copy.mp4");
        EXPECT_EQ(expected.size(), 2u);
        for (const std::string format : kFormats) {
            SCOPED_TRACE(format);
            const fs::path out = dir / ("out." + format);
            ASSERT_EQ(JoinToFile(LocalPieces(playlist), nullptr, out), "");
            CheckJoined(out, expected, 4.0);
            EXPECT_EQ(ProbeFile(out).codecs["audio"], c.codecs);
        }
    }
}

TEST(HlsJoin, SeparateAudioRenditionIsMuxedIn) {
    fs::path folder = HlsFixture("rendition");
    TempDir dir;
    hls::PieceList video = LocalPieces(ReadLocalPlaylist(folder / "video.m3u8"));
    hls::PieceList audio = LocalPieces(ReadLocalPlaylist(folder / "audio.m3u8"));
    auto expected =
        FfmpegCopyCounts({folder / "video.m3u8", folder / "audio.m3u8"}, dir / "copy.mp4");
    EXPECT_EQ(expected.size(), 2u);
    Probe videoPiece = ProbeFile(folder / "video0.ts");
    Probe audioPiece = ProbeFile(folder / "a0.ts");
    for (const std::string format : kFormats) {
        SCOPED_TRACE(format);
        const fs::path out = dir / ("out." + format);
        ASSERT_EQ(JoinToFile(video, &audio, out), "");
        CheckJoined(out, expected, 4.0);
        // Audio and video start as far apart as they did in the stream.
        Probe probe = ProbeFile(out);
        EXPECT_NEAR(probe.Packets("video").front().pts - probe.Packets("audio").front().pts,
                    videoPiece.FirstShown() - audioPiece.FirstShown(), 0.005);
        if (format == "flv") {
            // The rendition's pieces are read beside the video's: the tags follow time.
            ListedFile listed = ListTags(ReadFileBytes(out));
            for (std::size_t i = 1; i < listed.tags.size(); ++i) {
                ASSERT_GE(listed.tags[i].timestamp, listed.tags[i - 1].timestamp) << i;
            }
        }
    }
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
        auto once = FfmpegCopyCounts({HlsFixture("av") / "index.m3u8"}, dir / "copy.mp4");
        std::map<std::string, std::size_t> expected;
        for (const auto& [type, n] : once) expected[type] = 3 * n;
        for (const std::string format : kFormats) {
            SCOPED_TRACE(format);
            const fs::path out = dir / ("out." + format);
            ASSERT_EQ(JoinToFile(LocalPieces(joined), nullptr, out), "");
            // In each part the audio starts 80 ms before the video is shown and runs 17 ms
            // past it: after a join the video waits that long, so the streams stay in step.
            CheckJoined(out, expected, 12.0, 0.1);
        }
    }
}

// The times of an FLV join are those of the MP4 join of the same pieces, to the millisecond: one
// placement for both. The MP4's edit lists start each track's shown times anew; the offset
// between the two files is taken from the first video packet.
void ExpectSameTimes(const fs::path& mp4, const fs::path& flv) {
    Probe a = ProbeFile(mp4);
    Probe b = ProbeFile(flv);
    ASSERT_EQ(a.streams.size(), b.streams.size());
    const std::string first = a.streams.count("video") ? "video" : "audio";
    const double shift = b.Packets(first).front().pts - a.Packets(first).front().pts;
    for (const auto& [type, packets] : a.streams) {
        const std::vector<Packet>& other = b.Packets(type);
        ASSERT_EQ(packets.size(), other.size()) << type;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_NEAR(other[i].pts, packets[i].pts + shift, 0.0015) << type << " packet " << i;
            ASSERT_EQ(other[i].hash, packets[i].hash) << type << " packet " << i;
        }
    }
}

TEST(HlsJoin, FlvTakesTheTimesOfTheMp4Join) {
    hls::MediaPlaylist early = ReadLocalPlaylist(HlsFixture("av") / "index.m3u8");
    hls::MediaPlaylist late = ReadLocalPlaylist(HlsFixture("late") / "index.m3u8");
    hls::MediaPlaylist joined = early;
    joined.pieces.insert(joined.pieces.end(), late.pieces.begin(), late.pieces.end());
    joined.pieces[early.pieces.size()].discontinuity = true;
    fs::path rendition = HlsFixture("rendition");
    hls::PieceList video = LocalPieces(ReadLocalPlaylist(rendition / "video.m3u8"));
    hls::PieceList audio = LocalPieces(ReadLocalPlaylist(rendition / "audio.m3u8"));
    struct Case {
        const char* name;
        hls::PieceList main;
        const hls::PieceList* audio;
    };
    const Case cases[] = {
        {"wrap", LocalPieces(ReadLocalPlaylist(HlsFixture("wrap") / "index.m3u8")), nullptr},
        {"discontinuity", LocalPieces(joined), nullptr},
        {"rendition", video, &audio},
        {"mp3", LocalPieces(ReadLocalPlaylist(HlsFixture("mp3") / "index.m3u8")), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ASSERT_EQ(JoinToFile(c.main, c.audio, dir / "out.mp4"), "");
        ASSERT_EQ(JoinToFile(c.main, c.audio, dir / "out.flv"), "");
        ExpectSameTimes(dir / "out.mp4", dir / "out.flv");
    }
}

TEST(HlsJoin, FlvTakesMp3AtTheRatesItStatesAndNoOtherMpegAudio) {
    struct Case {
        const char* kind;
        const char* problem;  // empty: FLV carries it
    };
    for (const Case& c : {Case{"mp3-48k", ""}, Case{"mp3-32k", "MP3 at 32000 Hz"},
                          Case{"mp2", "MPEG audio layer 2"}}) {
        SCOPED_TRACE(c.kind);
        fs::path folder = HlsFixture(c.kind);
        hls::PieceList pieces = LocalPieces(ReadLocalPlaylist(folder / "index.m3u8"));
        hls::PiecesJoin join(pieces, nullptr);
        EXPECT_NE(join.FlvProblem().find(c.problem), std::string::npos) << join.FlvProblem();
        EXPECT_EQ(join.FlvProblem().empty(), std::string(c.problem).empty());
        TempDir dir;
        auto expected = FfmpegCopyCounts({folder / "index.m3u8"}, dir / "copy.mp4");
        ASSERT_EQ(JoinToFile(pieces, nullptr, dir / "out.mp4"), "");
        EXPECT_EQ(PacketCounts({dir / "out.mp4"}), expected);
        const std::string flv = JoinToFile(pieces, nullptr, dir / "out.flv");
        if (*c.problem) {
            EXPECT_NE(flv.find("FLV cannot carry this stream: "), std::string::npos) << flv;
            EXPECT_NE(flv.find(c.problem), std::string::npos) << flv;
        } else {
            ASSERT_EQ(flv, "");
            CheckJoined(dir / "out.flv", expected, 4.0, 0.002, 48000);
        }
    }
}

TEST(HlsJoin, ANewConfigurationMidStreamGetsItsOwnSequenceHeaders) {
    // Parts of another picture size and audio rate between two of the first: new SPS, PPS and
    // AudioSpecificConfig at each join.
    hls::MediaPlaylist small = ReadLocalPlaylist(HlsFixture("av") / "index.m3u8");
    hls::MediaPlaylist wide = ReadLocalPlaylist(HlsFixture("wide") / "index.m3u8");
    hls::MediaPlaylist joined;
    for (const hls::MediaPlaylist* part : {&small, &wide, &small}) {
        joined.pieces.insert(joined.pieces.end(), part->pieces.begin(), part->pieces.end());
    }
    joined.pieces[small.pieces.size()].discontinuity = true;
    joined.pieces[small.pieces.size() + wide.pieces.size()].discontinuity = true;
    TempDir dir;
    auto once = FfmpegCopyCounts({HlsFixture("av") / "index.m3u8"}, dir / "copy.mp4");
    auto middle = FfmpegCopyCounts({HlsFixture("wide") / "index.m3u8"}, dir / "copy2.mp4");
    std::map<std::string, std::size_t> expected;
    for (const auto& [type, n] : once) expected[type] = 2 * n + middle[type];
    for (const std::string format : kFormats) {
        SCOPED_TRACE(format);
        const fs::path out = dir / ("out." + format);
        ASSERT_EQ(JoinToFile(LocalPieces(joined), nullptr, out), "");
        CheckJoined(out, expected, 12.0, 0.1);
        // The decoder is handed each new configuration with the first packet that needs it.
        Probe probe = ProbeFile(out);
        for (const char* type : {"video", "audio"}) {
            std::vector<std::size_t> changes;
            const std::vector<Packet>& packets = probe.Packets(type);
            for (std::size_t i = 1; i < packets.size(); ++i) {
                if (packets[i].newConfig) changes.push_back(i);
            }
            const std::size_t first = once.at(type);
            EXPECT_EQ(changes, (std::vector<std::size_t>{first, first + middle.at(type)})) << type;
        }
        if (format == "flv") {
            // One sequence header of each stream for each part, each before that part's frames.
            ListedFile listed = ListTags(ReadFileBytes(out));
            std::vector<std::size_t> headers[2];  // audio, video: frames written before each
            std::size_t frames[2] = {0, 0};
            for (const ListedTag& t : listed.tags) {
                if (t.type == 18) continue;
                const bool video = t.type == 9;
                const bool header = t.data.size() > 1 && t.data[1] == 0;
                if (header) {
                    headers[video].push_back(frames[video]);
                } else {
                    ++frames[video];
                }
            }
            for (const bool video : {false, true}) {
                const std::size_t first = once.at(video ? "video" : "audio");
                const std::size_t second = first + middle.at(video ? "video" : "audio");
                EXPECT_EQ(headers[video], (std::vector<std::size_t>{0, first, second}));
            }
        }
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
        auto expected = FfmpegCopyCounts(chosen, dir / "copy.mp4");
        EXPECT_EQ(expected.size(), 2u);
        for (const std::string format : kFormats) {
            SCOPED_TRACE(format);
            const fs::path out = dir / ("out." + format);
            ASSERT_EQ(JoinToFile(main, audio ? &*audio : nullptr, out), "");
            CheckJoined(out, expected, 6.0);
        }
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
