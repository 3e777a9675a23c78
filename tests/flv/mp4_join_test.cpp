// The MP4 join on hand-built FLV files: what it refuses, and times that MP4 holds differently
// from FLV (checked with ffprobe).
#include "FlvTestTools.h"
#include "JoinFiles.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <tuple>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using flvbind::JoinFiles;
using flvbind::JoinResult;

// An AVCDecoderConfigurationRecord as far as MP4 needs to read it: version 1, High profile,
// four-byte NAL lengths, no parameter sets.
const std::string kAvcRecord("\x01\x64\x00\x1f\xff\xe0\x00", 7);

std::string Tagged(std::uint8_t first, const std::string& rest = "frame-data") {
    return std::string(1, static_cast<char>(first)) + rest;
}

std::string VideoOnly(std::uint8_t codecByte, const std::string& rest = "frame-data") {
    return FlvBuilder()
        .Flags(1)
        .Tag(9, 0, Tagged(codecByte, rest))
        .Tag(9, 40, Tagged(codecByte, rest))
        .Bytes();
}

std::string AudioOnly(std::uint8_t flags) {
    return FlvBuilder().Flags(4).Tag(8, 0, Tagged(flags)).Tag(8, 23, Tagged(flags)).Bytes();
}

std::string GoodAv() {
    FlvBuilder b;
    b.AvcConfig(0, kAvcRecord).AacConfig(0);
    for (int i = 0; i < 5; ++i) b.AvcFrame(i * 40, i == 0).AacFrame(i * 23);
    return b.Bytes();
}

struct Unfit {
    const char* name;
    std::vector<std::string> files;
    std::string expected;  // part of the message
};

void PrintTo(const Unfit& c, std::ostream* os) {
    *os << c.name;
}

class Mp4JoinRefuses : public ::testing::TestWithParam<Unfit> {};

// The message names the file and what it holds; nothing is left behind, an earlier output stays;
// the same inputs join into FLV.
TEST_P(Mp4JoinRefuses, WhatMp4CannotCarry) {
    const Unfit& c = GetParam();
    TempDir dir;
    std::vector<fs::path> inputs;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
        inputs.push_back(dir / ("in" + std::to_string(i) + ".flv"));
        WriteFileBytes(inputs.back(), c.files[i]);
    }
    WriteFileBytes(dir / "out.mp4", "an earlier join");

    JoinResult result = JoinFiles(dir / "out.mp4", inputs);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.notForMp4);
    EXPECT_NE(result.message.find(inputs.back().string()), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(c.expected), std::string::npos) << result.message;
    EXPECT_EQ(ReadFileBytes(dir / "out.mp4"), "an earlier join");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, inputs.size() + 1) << "a temporary file was left behind";

    JoinResult flv = JoinFiles(dir / "out.flv", inputs);
    EXPECT_TRUE(flv.ok) << flv.message;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Mp4JoinRefuses,
    ::testing::Values(
        Unfit{"sorenson_h263", {VideoOnly(0x12)}, "Sorenson H.263 video cannot go"},
        Unfit{"screen_video", {VideoOnly(0x13)}, "screen video cannot go"},
        Unfit{"vp6", {VideoOnly(0x14)}, "On2 VP6 video cannot go"},
        Unfit{"vp6_alpha", {VideoOnly(0x15)}, "On2 VP6 video with alpha channel cannot go"},
        Unfit{"screen_video_2", {VideoOnly(0x16)}, "screen video version 2 cannot go"},
        Unfit{"jpeg", {VideoOnly(0x11)}, "JPEG video cannot go"},
        Unfit{"hevc",
              {VideoOnly(0x1C, std::string("\x01\x00\x00\x00", 4) + "nal-units")},
              "HEVC video"},
        Unfit{"enhanced_flv_video", {VideoOnly(0x91)}, "enhanced FLV format"},
        Unfit{"nellymoser", {AudioOnly(0x6E)}, "Nellymoser audio cannot go"},
        Unfit{"nellymoser_8khz", {AudioOnly(0x52)}, "Nellymoser audio cannot go"},
        Unfit{"speex", {AudioOnly(0xB2)}, "Speex audio cannot go"},
        Unfit{"linear_pcm", {AudioOnly(0x3E)}, "linear PCM audio cannot go"},
        Unfit{"adpcm", {AudioOnly(0x1E)}, "ADPCM audio cannot go"},
        Unfit{"g711_a_law", {AudioOnly(0x72)}, "G.711 A-law audio cannot go"},
        Unfit{"aac_before_its_sequence_header",
              {FlvBuilder().Flags(4).AacFrame(0).AacConfig(23).AacFrame(23).Bytes()},
              "AAC audio comes before its sequence header"},
        Unfit{"h264_before_its_sequence_header",
              {FlvBuilder().Flags(1).AvcFrame(0, true).AvcConfig(0, kAvcRecord).Bytes()},
              "H.264 video comes before its sequence header"},
        Unfit{"aac_then_mp3_inside_one_input",
              {FlvBuilder().Flags(4).AacConfig(0).AacFrame(0).Mp3Frame(23).Bytes()},
              "the audio changes from AAC to MP3"},
        Unfit{"unreadable_h264_sequence_header",
              {FlvBuilder().Flags(1).AvcConfig(0, "config-A").AvcFrame(0, true).Bytes()},
              "the H.264 sequence header cannot be read"},
        Unfit{"unreadable_aac_sequence_header",
              {FlvBuilder().Flags(4).AacConfig(0, "").AacFrame(0).Bytes()},
              "the AAC sequence header cannot be read"}),
    [](const ::testing::TestParamInfo<Unfit>& info) { return std::string(info.param.name); });

struct Change {
    const char* name;
    std::string later;  // joined after GoodAv()
    const char* before;
    const char* after;
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

class CodecChange : public ::testing::TestWithParam<std::tuple<Change, std::string>> {};

// A later input whose audio or video is of another codec cannot join, into FLV or MP4: the
// message names it and both codecs. Another configuration of the same codec joins.
TEST_P(CodecChange, IsRefusedForEitherFormat) {
    const auto& [c, format] = GetParam();
    TempDir dir;
    std::vector<fs::path> inputs = {dir / "a.flv", dir / "b.flv", dir / "c.flv"};
    WriteFileBytes(inputs[0], GoodAv());
    WriteFileBytes(inputs[1], GoodAv());
    WriteFileBytes(inputs[2], c.later);
    JoinResult result = JoinFiles(dir / ("out." + format), inputs);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.notForMp4);
    EXPECT_NE(result.message.find(inputs[2].string() + ": its"), std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find(c.before), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(c.after), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(inputs[0].string()), std::string::npos) << result.message;
    EXPECT_FALSE(fs::exists(dir / ("out." + format)));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CodecChange,
    ::testing::Combine(
        ::testing::Values(Change{"aac_then_mp3",
                                 FlvBuilder().Flags(4).Mp3Frame(0).Mp3Frame(26).Bytes(),
                                 "AAC audio", "MP3 audio"},
                          Change{"aac_then_adpcm", AudioOnly(0x1E), "AAC audio", "ADPCM audio"},
                          Change{"h264_then_vp6", VideoOnly(0x14), "H.264 video", "On2 VP6 video"},
                          Change{"h264_then_enhanced", VideoOnly(0x91, "hvc1frame"), "H.264 video",
                                 "enhanced FLV video 'hvc1'"}),
        ::testing::Values("flv", "mp4")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

TEST(Mp4Join, ANewConfigurationOfTheSameCodecJoins) {
    TempDir dir;
    std::vector<fs::path> inputs = {dir / "a.flv", dir / "b.flv"};
    WriteFileBytes(inputs[0], GoodAv());
    FlvBuilder b;
    b.AvcConfig(0, kAvcRecord + "other-sps").AacConfig(0, "\x11\x90");
    for (int i = 0; i < 5; ++i) b.AvcFrame(i * 40, i == 0).AacFrame(i * 23);
    WriteFileBytes(inputs[1], b.Bytes());
    for (const char* format : {"flv", "mp4"}) {
        JoinResult result = JoinFiles(dir / (std::string("out.") + format), inputs);
        EXPECT_TRUE(result.ok) << format << ": " << result.message;
    }
}

TEST(Mp4Join, FlvbindTellsAnUnfitInputByItsExitStatus) {
    TempDir dir;
    WriteFileBytes(dir / "in.flv", AudioOnly(0xB2));
    ToolResult r =
        RunTool({FlvbindPath().string(), (dir / "out.mp4").string(), (dir / "in.flv").string()});
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_NE(r.err.find("Speex audio"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
    // The extension decides, in any case.
    r = RunTool({FlvbindPath().string(), (dir / "OUT.MP4").string(), (dir / "in.flv").string()});
    EXPECT_EQ(r.exitCode, 3);
    r = RunTool({FlvbindPath().string(), (dir / "out.flv").string(), (dir / "in.flv").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Frames whose times go back inside an input, and composition offsets below zero: MP4 decoding
// times must rise, so they are moved on by the least step while every frame keeps the time it
// is shown at.
TEST(Mp4Join, TimesThatStepBackStillRiseAndFramesKeepTheirPresentation) {
    FlvBuilder b;
    b.Flags(5).AvcConfig(0, kAvcRecord).AacConfig(0);
    const std::int64_t video[][2] = {{0, 0}, {40, 80}, {80, -40}, {120, -40}, {120, 40}, {200, 0}};
    for (const auto& [ts, cts] : video) {
        b.AvcFrame(ts, ts == 0, static_cast<std::int32_t>(cts), "frame" + std::to_string(ts));
    }
    for (std::int64_t ts : {0, 23, 46, 46, 30, 93}) b.AacFrame(ts, "sound" + std::to_string(ts));
    TempDir dir;
    WriteFileBytes(dir / "in.flv", b.Bytes());
    for (const char* name : {"out.mp4", "out.flv"}) {
        JoinResult result = JoinFiles(dir / name, {dir / "in.flv", dir / "in.flv"});
        ASSERT_TRUE(result.ok) << result.message;
    }
    Probe mp4 = ProbeFile(dir / "out.mp4");
    Probe flv = ProbeFile(dir / "out.flv");
    for (const char* type : {"video", "audio"}) {
        SCOPED_TRACE(type);
        const std::vector<Packet>& m = mp4.Packets(type);
        const std::vector<Packet>& f = flv.Packets(type);
        ASSERT_EQ(m.size(), 12u);
        ASSERT_EQ(f.size(), m.size());
        for (std::size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i].hash, f[i].hash) << "packet " << i;
            if (i > 0) {
                EXPECT_GT(m[i].dts, m[i - 1].dts) << "packet " << i;
            }
            if (std::string(type) == "video") {
                // Shown when the FLV join shows it. (ffmpeg moves the decoding times of a track
                // with offsets below zero back by the lowest one, so those are not compared.)
                EXPECT_NEAR(m[i].pts, f[i].pts, 0.0005) << "packet " << i;
            } else if (i == 0 || f[i].dts > m[i - 1].dts) {
                // Where the FLV times rise, they are the MP4's too.
                EXPECT_NEAR(m[i].dts, f[i].dts, 0.0005) << "packet " << i;
            }
        }
    }
}

}  // namespace
}  // namespace flvgrab::test
