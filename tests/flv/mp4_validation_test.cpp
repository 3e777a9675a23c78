// Joins into MP4 of FLV files made by ffmpeg, checked by tools we did not write: ffprobe's
// packets and times, a full decode by ffmpeg, and mediainfo.
#include "FlvTestTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/statvfs.h>

#include <cstdio>
#include <sstream>
#include <tuple>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// `value` in `bytes` bytes, most significant first.
std::string Be(std::uint32_t value, int bytes) {
    std::string out;
    for (int k = bytes - 1; k >= 0; --k) out.push_back(static_cast<char>(value >> (8 * k)));
    return out;
}

// Runs flvbind; the join must succeed without a word.
fs::path Join(const TempDir& dir, const std::string& name, const std::vector<fs::path>& inputs) {
    fs::path out = dir / name;
    std::vector<std::string> argv = {FlvbindPath().string(), out.string()};
    for (const fs::path& in : inputs) argv.push_back(in.string());
    ToolResult joined = RunTool(argv);
    EXPECT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(joined.err, "");
    return out;
}

// The tracks mediainfo sees, by type ("General", "Video", "Audio").
std::map<std::string, json> MediaInfo(const fs::path& file) {
    ToolResult r = RunTool({"mediainfo", "--Output=JSON", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::map<std::string, json> tracks;
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "mediainfo gave no JSON: " << r.out;
        return tracks;
    }
    for (const json& track : j["media"]["track"]) tracks[track["@type"]] = track;
    return tracks;
}

// The MD5 of every decoded picture, in order, at its own size.
std::vector<std::string> DecodedPictures(const fs::path& file) {
    ToolResult r = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v",
                            "-autoscale", "0", "-fps_mode", "passthrough", "-f", "framemd5", "-"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> hashes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 2));
    }
    return hashes;
}

// The channel count of every decoded sound frame, in order.
std::vector<int> DecodedChannels(const fs::path& file) {
    ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                            "frame=channels", "-of", "json", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<int> channels;
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) return channels;
    for (const json& frame : j["frames"]) channels.push_back(frame.value("channels", 0));
    return channels;
}

struct Mp4Case {
    const char* name;
    std::vector<std::string> inputs;
    std::vector<std::size_t> configChanges;  // parts that start with another configuration
};

void PrintTo(const Mp4Case& c, std::ostream* os) {
    *os << c.name;
}

class Mp4Validation : public ::testing::TestWithParam<Mp4Case> {};

TEST_P(Mp4Validation, EveryPacketKeepsItsBytesAndItsTime) {
    const Mp4Case& c = GetParam();
    std::vector<fs::path> inputs;
    for (const std::string& name : c.inputs) inputs.push_back(Fixture(name));
    ASSERT_FALSE(::testing::Test::HasFailure());

    TempDir dir;
    fs::path mp4 = Join(dir, "joined.mp4", inputs);
    fs::path flv = Join(dir, "joined.flv", inputs);
    ASSERT_FALSE(::testing::Test::HasFailure());

    Probe result = ProbeFile(mp4);
    Probe sameJoin = ProbeFile(flv);
    std::vector<Probe> parts;
    for (const fs::path& in : inputs) parts.push_back(ProbeFile(in));

    ASSERT_EQ(result.streams.size(), parts.front().streams.size());
    for (const auto& [type, packets] : result.streams) {
        SCOPED_TRACE(type);
        EXPECT_EQ(result.codecs[type], parts.front().codecs[type]);

        // Every packet of every input, in order, with its bytes unchanged.
        std::vector<std::string> expected, actual;
        std::vector<std::size_t> partStarts;
        for (const Probe& p : parts) {
            partStarts.push_back(expected.size());
            for (const Packet& packet : p.Packets(type)) expected.push_back(packet.hash);
        }
        for (const Packet& packet : packets) actual.push_back(packet.hash);
        EXPECT_EQ(actual.size(), expected.size());
        EXPECT_TRUE(actual == expected) << "packets differ from the inputs'";

        // The same times as the FLV join: video to the millisecond; audio counted in samples,
        // where the FLV rounds to milliseconds.
        const std::vector<Packet>& flvPackets = sameJoin.Packets(type);
        ASSERT_EQ(flvPackets.size(), packets.size());
        double within = type == "video" ? 0.0005 : 0.012;  // up to half an audio frame
        for (std::size_t i = 0; i < packets.size(); ++i) {
            ASSERT_NEAR(packets[i].dts, flvPackets[i].dts, within) << "packet " << i;
            ASSERT_NEAR(packets[i].pts, flvPackets[i].pts, within) << "packet " << i;
            if (type == "video") {
                EXPECT_EQ(packets[i].key, flvPackets[i].key) << "packet " << i;
            }
            if (i > 0) {
                ASSERT_GT(packets[i].dts, packets[i - 1].dts) << "packet " << i;
            }
        }

        // A new sample description exactly where an input brings another configuration.
        std::vector<std::size_t> switches;
        for (std::size_t i = 1; i < packets.size(); ++i) {
            if (packets[i].newConfig) switches.push_back(i);
        }
        std::vector<std::size_t> expectedSwitches;
        for (std::size_t part : c.configChanges) expectedSwitches.push_back(partStarts[part]);
        EXPECT_EQ(switches, expectedSwitches);
    }

    // As long as the FLV join says it lasts, and until the last packet has been shown.
    EXPECT_NEAR(result.duration, sameJoin.duration, 0.015);  // audio counted in samples
    EXPECT_NEAR(result.duration, result.LastEnds(), 0.041);

    // Decodes without a word, picture for picture and sound for sound as the inputs do.
    ToolResult decode =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "");
    if (result.streams.count("video")) {
        std::vector<std::string> expected;
        for (const fs::path& in : inputs) {
            std::vector<std::string> part = DecodedPictures(in);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_TRUE(DecodedPictures(mp4) == expected) << "decoded pictures differ";
    }
    if (result.streams.count("audio")) {
        std::vector<int> expected;
        for (const fs::path& in : inputs) {
            std::vector<int> part = DecodedChannels(in);
            expected.insert(expected.end(), part.begin(), part.end());
        }
        EXPECT_EQ(DecodedChannels(mp4), expected);
    }

    // mediainfo: a whole MPEG-4 file whose moov comes before its media data.
    std::map<std::string, json> info = MediaInfo(mp4);
    const json& general = info["General"];
    EXPECT_EQ(general.value("Format", ""), "MPEG-4");
    EXPECT_EQ(general.value("IsStreamable", ""), "Yes") << "moov is not before mdat";
    EXPECT_FALSE(general.contains("extra") && general["extra"].contains("IsTruncated"));
    EXPECT_NEAR(std::stod(general.value("Duration", "0")), result.duration, 0.002);
    for (const auto& [type, name, format] :
         {std::tuple<const char*, const char*, std::string>{"video", "Video", "AVC"},
          {"audio", "Audio", result.codecs["audio"] == "mp3" ? "MPEG Audio" : "AAC"}}) {
        if (!result.streams.count(type)) {
            EXPECT_FALSE(info.count(name)) << name;
            continue;
        }
        ASSERT_TRUE(info.count(name)) << name;
        EXPECT_EQ(info[name].value("Format", ""), format);
    }
    // mediainfo reads the sound's own length from the tables (its frame count, once every
    // frame lasts the same, comes from the track's time on the timeline, start delay included).
    if (result.streams.count("audio")) {
        const std::vector<Packet>& sound = result.streams["audio"];
        const json& audio = info["Audio"];
        // Source_Duration where an edit list places it, else Duration.
        std::string length = audio.value("Source_Duration", audio.value("Duration", "0"));
        EXPECT_NEAR(std::stod(length), sound.back().pts + sound.back().duration - sound.front().pts,
                    0.002);
    }
}

std::vector<std::string> TwelveLengths() {
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) names.push_back("av-" + std::to_string(2000 + k * 237));
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Joins, Mp4Validation,
    ::testing::Values(
        Mp4Case{"h264_aac_with_b_frames", {"av-2300", "av-3700", "av-2900"}, {}},
        Mp4Case{"h264_aac_without_b_frames", {"avnob-2500", "avnob-3100"}, {}},
        // Other picture size, sample rate and channels in the middle; the last part goes back.
        Mp4Case{"changed_configuration", {"av-2300", "big-2100", "av-1900"}, {1, 2}},
        Mp4Case{"audio_only", {"a-2200", "a-3300", "a-2700"}, {}},
        Mp4Case{"video_only", {"v-2600", "v-3400"}, {}},
        Mp4Case{"twelve_inputs", TwelveLengths(), {}},
        Mp4Case{"mp3_audio", {"mp3-2300", "mp3-2800"}, {}},
        Mp4Case{"single_input", {"av-3700"}, {}},
        Mp4Case{"cropped_picture_without_metadata", {"odd-2500", "odd-2000"}, {}}),
    [](const ::testing::TestParamInfo<Mp4Case>& info) { return std::string(info.param.name); });

TEST(Mp4Validation, TheSampleDescriptionsCarryThePictureSizes) {
    TempDir dir;
    fs::path mp4 = Join(dir, "joined.mp4", {Fixture("odd-2500"), Fixture("big-2000")});
    ToolResult r = RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "frame=width,height", "-of", "json", mp4.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> sizes;
    json frames = json::parse(r.out)["frames"];
    for (const json& frame : frames) {
        std::string size = std::to_string(frame["width"].get<int>()) + "," +
                           std::to_string(frame["height"].get<int>());
        if (sizes.empty() || sizes.back() != size) sizes.push_back(size);
    }
    EXPECT_EQ(sizes, (std::vector<std::string>{"170,98", "320,240"}));
    std::map<std::string, json> info = MediaInfo(mp4);
    EXPECT_EQ(info["Video"].value("Width", ""), "170");
    EXPECT_EQ(info["Video"].value("Height", ""), "98");
}

// Codecs MP4 cannot carry unchanged: refused with exit status 3, naming the codec and the file,
// leaving nothing behind; the same inputs still join into FLV.
TEST(Mp4Validation, ARefusedCodecLeavesNothingAndFlvStillJoins) {
    TempDir dir;
    fs::path refused = Fixture("h263-2000");
    fs::path other = Fixture("h263-2300");
    ASSERT_FALSE(::testing::Test::HasFailure());
    fs::path out = dir / "joined.mp4";
    ToolResult r =
        RunTool({FlvbindPath().string(), out.string(), refused.string(), other.string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find(refused.string()), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find("Sorenson H.263 video") != std::string::npos ||
                r.err.find("Nellymoser audio") != std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("cannot go into MP4"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path())) << "something was left behind";

    Join(dir, "joined.flv", {refused, other});
}

// Parts well past 4 GiB: 64-bit chunk offsets, and every packet still where the tables say.
// The input is a sparse file: big filler frames (NAL units a decoder skips) that are mostly holes.
TEST(Mp4Validation, AFileOverFourGibibytesUsesWideOffsets) {
    constexpr std::uint64_t kInputBytes = 2300ull << 20;  // joined twice
    constexpr std::uint32_t kFrameBytes = (16u << 20) - 64;
    TempDir dir;
    struct statvfs disk {};
    if (::statvfs(dir.path().c_str(), &disk) != 0 ||
        static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < 3 * kInputBytes) {
        GTEST_SKIP() << "needs about 7 GB of free disk for the 4.5 GB output, and has less";
    }

    // The sequence header of a real stream, then one real key frame, then the filler frames.
    ListedFile real = ListTags(ReadFileBytes(Fixture("v-1000")));
    ASSERT_FALSE(::testing::Test::HasFailure());
    std::string head;
    {
        FlvBuilder b;
        b.Flags(1);
        int frames = 0;
        for (const ListedTag& tag : real.tags) {
            if (tag.type != 9 || frames == 2) continue;
            if (tag.data[1] == 1) ++frames;
            if (frames < 2) b.Tag(9, tag.timestamp, tag.data);
        }
        head = b.Bytes();
    }
    fs::path input = dir / "sparse.flv";
    {
        WriteFileBytes(input, head);
        std::FILE* f = std::fopen(input.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::uint64_t at = head.size();
        for (int i = 0; at + kFrameBytes + 15 < kInputBytes; ++i) {
            // Tag header, the video bytes, a NAL unit of filler data marked with its number,
            // then holes up to the PreviousTagSize.
            std::string tag = Be(9, 1) + Be(kFrameBytes, 3) + Be(40 * (i + 1), 3) + Be(0, 4) +
                              std::string("\x27\x01\x00\x00\x00", 5) + Be(kFrameBytes - 9, 4) +
                              "\x0C" + "filler " + std::to_string(i);
            std::string size = Be(11 + kFrameBytes, 4);
            ASSERT_EQ(std::fseek(f, static_cast<long>(at), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(tag.data(), 1, tag.size(), f), tag.size());
            ASSERT_EQ(std::fseek(f, static_cast<long>(at + 11 + kFrameBytes), SEEK_SET), 0);
            ASSERT_EQ(std::fwrite(size.data(), 1, size.size(), f), size.size());
            at += 11 + kFrameBytes + 4;
        }
        ASSERT_EQ(std::fclose(f), 0);
    }

    fs::path mp4 = Join(dir, "joined.mp4", {input, input});
    ASSERT_FALSE(::testing::Test::HasFailure());
    EXPECT_GT(fs::file_size(mp4), 4ull << 30);

    Probe part = ProbeFile(input);
    Probe result = ProbeFile(mp4);
    std::vector<std::string> expected, actual;
    for (int k = 0; k < 2; ++k) {
        for (const Packet& p : part.Packets("video")) expected.push_back(p.hash);
    }
    for (const Packet& p : result.Packets("video")) actual.push_back(p.hash);
    EXPECT_EQ(actual.size(), expected.size());
    EXPECT_TRUE(actual == expected) << "packets differ from the input's";
    ASSERT_FALSE(result.Packets("video").empty());
    EXPECT_GT(result.Packets("video").back().pos, 4ull << 30);

    std::map<std::string, json> info = MediaInfo(mp4);
    EXPECT_EQ(info["General"].value("IsStreamable", ""), "Yes");
    EXPECT_FALSE(info["General"].contains("extra") &&
                 info["General"]["extra"].contains("IsTruncated"));
    // The chunk offsets are 64 bits wide: a co64 box inside moov, which comes first.
    std::string start(1 << 16, '\0');
    {
        std::FILE* f = std::fopen(mp4.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        start.resize(std::fread(start.data(), 1, start.size(), f));
        std::fclose(f);
    }
    EXPECT_NE(start.find("co64"), std::string::npos);
    EXPECT_EQ(start.find("stco"), std::string::npos);
}

}  // namespace
}  // namespace flvgrab::test
