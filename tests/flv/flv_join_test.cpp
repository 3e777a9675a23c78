// The joiner on hand-built FLV files: what it keeps, drops, shifts and refuses.
#include "FlvTestTools.h"
#include "JoinFiles.h"
#include "flv/FlvJoin.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using flvbind::JoinFiles;
using flvbind::JoinResult;

// The FLV tag type codes: 8 for audio, 9 for video and 18 for script data. Select and the tests
// below match tags against these values.
constexpr int kAudio = 8, kVideo = 9, kScript = 18;

// Writes each input as in0.flv, in1.flv and so on, and returns the paths in the order given, so
// the join order is the order of `files`.
std::vector<fs::path> WriteInputs(const TempDir& dir, const std::vector<std::string>& files) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        paths.push_back(dir / ("in" + std::to_string(i) + ".flv"));
        WriteFileBytes(paths.back(), files[i]);
    }
    return paths;
}

// Uses EXPECT rather than ASSERT for the join result, so a failed join is reported but the output
// is still listed. The caller's own size checks then fail on what is missing. The listing is read
// before `dir` goes out of scope and removes the file.
ListedFile JoinAndList(const std::vector<std::string>& files) {
    TempDir dir;
    fs::path out = dir / "out.flv";
    JoinResult result = JoinFiles(out, WriteInputs(dir, files));
    EXPECT_TRUE(result.ok) << result.message;
    return ListTags(ReadFileBytes(out));
}

// A zero `firstByte` and a negative `packetType` each mean "any". `packetType` is checked against
// data[1], the AVC or AAC packet type byte: 0 for a sequence header, 1 for a frame, 2 for an AVC
// end of sequence. For example, (kVideo, '\x17', 0) picks AVC key-frame sequence headers. A tag
// with only one byte of data passes the packet type test.
std::vector<const ListedTag*> Select(const ListedFile& file, int type, char firstByte = 0,
                                     int packetType = -1) {
    std::vector<const ListedTag*> found;
    for (const ListedTag& tag : file.tags) {
        if (tag.type != type) continue;
        if (firstByte && tag.data[0] != firstByte) continue;
        if (packetType >= 0 && tag.data.size() > 1 && tag.data[1] != packetType) continue;
        found.push_back(&tag);
    }
    return found;
}

// Script data opens with the AMF0 string marker and a two-byte length, so the name itself starts
// at byte 3.
bool StartsWithName(const ListedTag& tag, const std::string& name) {
    return tag.type == kScript && tag.data.compare(3, name.size(), name) == 0;
}

// Builds one input with onMetaData, then AVC and AAC sequence headers at 0. It adds ten video
// frames every 40 ms (0..360), with key frames at 0 and 200 ms, and 18 AAC frames every 23 ms
// (0..391). The AVC end of sequence at 360 is added only when `end` is true.
std::string AvFile(const std::string& avcConfig, const std::string& aacConfig, bool end = true) {
    FlvBuilder b;
    b.Script(0, "onMetaData").AvcConfig(0, avcConfig).AacConfig(0, aacConfig);
    for (int i = 0; i < 10; ++i) b.AvcFrame(i * 40, i % 5 == 0);
    for (int i = 0; i < 18; ++i) b.AacFrame(i * 23);
    if (end) b.AvcEnd(360);
    return b.Bytes();
}

// The AVC configs run A, A, B, A, so headers are expected at inputs 1, 3 and 4, three in all. The
// AAC configs run 1210 three times and then 1190, so two AAC headers are expected.
TEST(FlvJoin, SequenceHeadersAreWrittenOnceAndAgainOnlyWhenTheyChange) {
    ListedFile out = JoinAndList({AvFile("config-A", "\x12\x10"), AvFile("config-A", "\x12\x10"),
                                  AvFile("config-B", "\x12\x10"), AvFile("config-A", "\x11\x90")});
    // substr(5) skips the frame byte, the packet type and the three-byte composition time, leaving
    // only the configuration. For AAC, substr(2) skips the sound format byte and the packet type.
    auto avc = Select(out, kVideo, '\x17', 0);
    ASSERT_EQ(avc.size(), 3u);
    EXPECT_EQ(avc[0]->data.substr(5), "config-A");
    EXPECT_EQ(avc[1]->data.substr(5), "config-B");
    EXPECT_EQ(avc[2]->data.substr(5), "config-A");
    auto aac = Select(out, kAudio, '\xAF', 0);
    ASSERT_EQ(aac.size(), 2u);
    EXPECT_EQ(aac[0]->data.substr(2), "\x12\x10");
    EXPECT_EQ(aac[1]->data.substr(2), "\x11\x90");
    // A changed header comes before the frames of its input.
    auto frames = Select(out, kVideo, 0, 1);
    // Four inputs of ten frames each. frames[19] is the last frame of the second input and
    // frames[20] the first of the third, so config-B must sit between them.
    ASSERT_EQ(frames.size(), 40u);
    EXPECT_LT(avc[1]->offset, frames[20]->offset);
    EXPECT_GT(avc[1]->offset, frames[19]->offset);
    EXPECT_LE(avc[1]->timestamp, frames[20]->timestamp);
}

TEST(FlvJoin, OnlyTheLastInputKeepsItsEndOfSequence) {
    // Three inputs, each ending with an end of sequence. Only one may survive, and it must be the
    // very last tag of the output.
    ListedFile out =
        JoinAndList({AvFile("c", "\x12\x10"), AvFile("c", "\x12\x10"), AvFile("c", "\x12\x10")});
    auto ends = Select(out, kVideo, '\x17', 2);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], &out.tags.back());
}

// Both inputs carry onMetaData and onCuePoint. Only two script tags may remain: a new onMetaData
// at the head, recognised by the "flvbind" text, and the first input's onCuePoint. The second
// input's cue point must be gone, but its audio frames must stay, giving four frames in all.
TEST(FlvJoin, OneOnMetaDataAtTheHeadAndScriptTagsOfLaterInputsDropped) {
    std::string first = FlvBuilder()
                            .Script(0, "onMetaData")
                            .Script(0, "onCuePoint")
                            .AacConfig(0)
                            .AacFrame(0)
                            .AacFrame(23)
                            .Bytes();
    std::string second = FlvBuilder()
                             .Script(0, "onMetaData")
                             .Script(10, "onCuePoint")
                             .AacConfig(0)
                             .AacFrame(0)
                             .AacFrame(23)
                             .Bytes();
    ListedFile out = JoinAndList({first, second});
    auto scripts = Select(out, kScript);
    ASSERT_EQ(scripts.size(), 2u);
    EXPECT_EQ(scripts[0], &out.tags.front());
    EXPECT_TRUE(StartsWithName(*scripts[0], "onMetaData"));
    EXPECT_NE(scripts[0]->data.find("flvbind"), std::string::npos);
    EXPECT_TRUE(StartsWithName(*scripts[1], "onCuePoint"));
    EXPECT_EQ(Select(out, kAudio, 0, 1).size(), 4u);
}

TEST(FlvJoin, EachInputStartsOneFrameAfterThePreviousEnded) {
    // Video 0..360 every 40 ms ends at 400; audio 0..391 every 23 ms ends at 414.
    ListedFile out = JoinAndList({AvFile("c", "\x12\x10", false), AvFile("c", "\x12\x10", false)});
    auto video = Select(out, kVideo, 0, 1);
    auto audio = Select(out, kAudio, 0, 1);
    // Two inputs, so twice the ten video and eighteen audio frames of AvFile.
    ASSERT_EQ(video.size(), 20u);
    ASSERT_EQ(audio.size(), 36u);
    EXPECT_EQ(video[9]->timestamp, 360);
    EXPECT_EQ(audio[17]->timestamp, 391);
    // The audio is due last (414); the video then waits a whole frame more (440), and the
    // audio with it: the same offset, no drift between the two.
    EXPECT_EQ(video[10]->timestamp, 440);
    EXPECT_EQ(audio[18]->timestamp, 440);
    // Within each stream, timestamps must rise strictly across the join as well as inside each
    // input.
    for (auto* list : {&video, &audio}) {
        for (std::size_t i = 1; i < list->size(); ++i) {
            EXPECT_GT((*list)[i]->timestamp, (*list)[i - 1]->timestamp);
        }
    }
}

TEST(FlvJoin, DecodingTimeDecidesWhereTheNextInputStarts) {
    // B-frame style input: video shown 80 ms after decoding, audio starting at 57 ms.
    FlvBuilder b;
    b.AvcConfig(0).AacConfig(0);
    // The third argument gives every frame an 80 ms gap between decoding and display. The decoding
    // times stay at 0..360.
    for (int i = 0; i < 10; ++i) b.AvcFrame(i * 40, i == 0, 80);
    for (int i = 0; i < 16; ++i) b.AacFrame(57 + i * 23);
    std::string file = b.Bytes();
    ListedFile out = JoinAndList({file, file});
    auto video = Select(out, kVideo, 0, 1);
    auto audio = Select(out, kAudio, 0, 1);
    // Video is due at 360 + 40 = 400, audio at 57 + 345 + 23 = 425, which the second input's
    // 57 ms would reach with an offset of 368: the video decides, the audio keeps its 57 ms.
    EXPECT_EQ(video[10]->timestamp, 400);
    // With the offset of 400 chosen by the video, the second input's first audio frame moves from
    // 57 to 57 + 400 = 457. That is later than the 425 at which the audio was due.
    EXPECT_EQ(audio[16]->timestamp, 457);
}

// The second input's first video and audio timestamps, and where they land after a first
// input of video 0..360 every 40 ms and audio 0..391 every 23 ms.
struct Placement {
    const char* name;
    // The second input's first video and first audio timestamps, as written into it.
    std::int64_t video, audio;
    // The timestamps those same two frames are expected to have in the joined output.
    std::int64_t placedVideo, placedAudio;
    bool headersAtZero = false;  // else the sequence headers come with the first frames
};

class FlvPlacement : public ::testing::TestWithParam<Placement> {};

// The first input is AvFile without an end of sequence, so its video is due at 400 and its audio
// at 414. The second input's sequence headers are stamped either at 0 or at the timestamps of its
// own first frames.
TEST_P(FlvPlacement, NextInputGoesOnFromTheLastFrames) {
    const Placement& c = GetParam();
    FlvBuilder b;
    b.AvcConfig(c.headersAtZero ? 0 : c.video).AacConfig(c.headersAtZero ? 0 : c.audio);
    for (int i = 0; i < 10; ++i) b.AvcFrame(c.video + i * 40, i == 0);
    for (int i = 0; i < 18; ++i) b.AacFrame(c.audio + i * 23);
    ListedFile out = JoinAndList({AvFile("c", "\x12\x10", false), b.Bytes()});
    auto video = Select(out, kVideo, 0, 1);
    auto audio = Select(out, kAudio, 0, 1);
    ASSERT_EQ(video.size(), 20u);
    ASSERT_EQ(audio.size(), 36u);
    EXPECT_EQ(video[10]->timestamp, c.placedVideo);
    EXPECT_EQ(audio[18]->timestamp, c.placedAudio);
    // Besides the placement of the first frames, each stream must still rise strictly through the
    // whole output.
    for (auto* list : {&video, &audio}) {
        for (std::size_t i = 1; i < list->size(); ++i) {
            EXPECT_GT((*list)[i]->timestamp, (*list)[i - 1]->timestamp);
        }
    }
}

// Worked case "audio_first": to reach 414, the audio at 40 would need an offset of 374, which puts
// the video at 474. The video instead goes to 480, a whole number of 40 ms frames after 400, and
// the audio keeps the same offset of 380, landing at 420. The lambda turns each case's name into
// the test name.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FlvPlacement,
    ::testing::Values(
        // Video due at 400, audio at 414.
        // When the audio decides, the video waits whole frames.
        Placement{"starting_again_at_zero", 0, 0, 440, 440},
        Placement{"going_on_exactly", 400, 414, 400, 414},
        Placement{"going_on_one_ms_early", 400, 413, 400, 413},
        Placement{"going_on_a_frame_late", 440, 437, 440, 437},
        Placement{"too_late_to_go_on", 500, 514, 400, 414},
        Placement{"overlapping", 200, 200, 440, 440}, Placement{"audio_first", 100, 40, 480, 420},
        Placement{"video_decides", 0, 20, 400, 420},
        Placement{"going_on_with_headers_at_zero", 400, 414, 400, 414, true},
        Placement{"far_later_with_headers_at_zero", 4000, 4014, 400, 414, true}),
    [](const ::testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// Three inputs give two key frames each. The end-of-sequence and sequence header tags also start
// with the key-frame byte, so the index must be checked against the actual picture tags.
TEST(FlvJoin, TheKeyframeIndexPointsAtPicturesOnly) {
    // Each input ends with an end-of-sequence tag of key-frame type; the last input's is kept.
    std::string file = AvFile("c", "\x12\x10");
    TempDir dir;
    fs::path out = dir / "out.flv";
    ASSERT_TRUE(JoinFiles(out, WriteInputs(dir, {file, file, file})).ok);
    ListedFile listed = ListTags(ReadFileBytes(out));
    ToolResult dump = RunTool({"flvmeta", "-j", "-D", out.string()});
    // The keyframes object of onMetaData, as flvmeta dumps it in JSON, holds parallel
    // filepositions and times arrays.
    nlohmann::json index = nlohmann::json::parse(dump.out)["keyframes"];
    std::vector<std::int64_t> times;
    for (const auto& position : index["filepositions"]) {
        // Each stated file position must be exactly the offset of a tag in the joined file.
        auto tag = std::find_if(listed.tags.begin(), listed.tags.end(), [&](const ListedTag& t) {
            return t.offset == position.get<std::uint64_t>();
        });
        ASSERT_NE(tag, listed.tags.end()) << position;
        EXPECT_EQ(tag->type, kVideo);
        EXPECT_EQ(tag->data.substr(0, 2), "\x17\x01") << "not a key frame's picture";
        times.push_back(tag->timestamp);
    }
    // Key frames every 200 ms, the inputs 440 ms apart.
    EXPECT_EQ(times, (std::vector<std::int64_t>{0, 200, 440, 640, 880, 1080}));
    std::vector<std::int64_t> stated;
    // The index states times in seconds. They are rounded to milliseconds so they can be compared
    // with the tags' own timestamps.
    for (const auto& t : index["times"]) stated.push_back(std::llround(t.get<double>() * 1000));
    EXPECT_EQ(stated, times);
}

// What onMetaData says of the streams, as flvmeta reads it: channels from the
// AudioSpecificConfig (the tag's flag says stereo in every case), the frame rate from the
// common spacing of frames however long the pause between them.
TEST(FlvJoin, MetadataComesFromTheStreams) {
    struct Case {
        const char* name;
        std::string config;
        bool stereo;
    };
    // The third config is built with an explicit length because it contains a zero byte.
    for (const Case& c : {Case{"mono", "\x11\x88", false}, Case{"stereo", "\x12\x10", true},
                          Case{"channels_in_the_stream", std::string("\x12\x00", 2), true}}) {
        SCOPED_TRACE(c.name);
        FlvBuilder b;
        b.AvcConfig(0).AacConfig(0, c.config);
        // Frames 10..19 come after a 1000 ms pause: 0..360, then 1400..1760. Every other gap is 40
        // ms, so the expected frame rate is 25. Key frames fall at i = 0 and i = 10.
        for (int i = 0; i < 20; ++i) b.AvcFrame(i * 40 + (i >= 10 ? 1000 : 0), i % 10 == 0);
        for (int i = 0; i < 20; ++i) b.AacFrame(i * 21);
        TempDir dir;
        fs::path out = dir / "out.flv";
        ASSERT_TRUE(JoinFiles(out, WriteInputs(dir, {b.Bytes(), b.Bytes()})).ok);
        nlohmann::json metadata =
            nlohmann::json::parse(RunTool({"flvmeta", "-j", "-D", out.string()}).out);
        EXPECT_EQ(metadata["stereo"], c.stereo);
        EXPECT_DOUBLE_EQ(metadata["framerate"].get<double>(), 25);
    }
}

TEST(FlvJoin, TimestampsPastTwentyFourBitsUseTheExtendedByte) {
    // late is 2^24 − 50. The first input's audio runs late, late+23 and late+46, so the second
    // input is due at late+69. That is 2^24 + 19, already past 24 bits.
    const std::int64_t late = (std::int64_t{1} << 24) - 50;
    std::string first = FlvBuilder()
                            .Flags(4)
                            .AacConfig(0)
                            .AacFrame(late)
                            .AacFrame(late + 23)
                            .AacFrame(late + 46)
                            .Bytes();
    std::string second = FlvBuilder().Flags(4).AacConfig(0).AacFrame(0).AacFrame(23).Bytes();
    TempDir dir;
    fs::path out = dir / "out.flv";
    // The second input's frames at 0 and 23 are expected at late+69 and late+92.
    ASSERT_TRUE(JoinFiles(out, WriteInputs(dir, {first, second})).ok);
    std::string bytes = ReadFileBytes(out);
    ListedFile listed = ListTags(bytes);
    auto frames = Select(listed, kAudio, 0, 1);
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[3]->timestamp, late + 69);
    EXPECT_EQ(frames[4]->timestamp, late + 92);
    // An FLV tag header holds the type in 1 byte, the data size in 3 and the low 24 bits of the
    // timestamp in 3. Byte 7 then carries the upper 8 bits. late+92 is 2^24 + 42, so that byte
    // must read 1.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[frames[4]->offset + 7]), 1);  // the extended byte
}

TEST(FlvJoin, HeaderFlagsComeFromTheTagsFound) {
    // Both inputs claim audio and video; they hold audio only.
    std::string audio = FlvBuilder().Flags(5).Mp3Frame(0).Mp3Frame(26).Bytes();
    // The output flags must follow the tags actually present, not the inputs' headers: MP3 frames
    // only give 0x04, AVC only gives 0x01.
    EXPECT_EQ(JoinAndList({audio, audio}).flags, 0x04);
    std::string video =
        FlvBuilder().Flags(5).AvcConfig(0).AvcFrame(0, true).AvcFrame(40, false).Bytes();
    EXPECT_EQ(JoinAndList({video}).flags, 0x01);
}

TEST(FlvJoin, AudioOnlyVideoOnlyAndMixedInputsJoin) {
    std::string audio = FlvBuilder().Flags(4).AacConfig(0).AacFrame(0).AacFrame(23).Bytes();
    std::string video =
        FlvBuilder().Flags(1).AvcConfig(0).AvcFrame(0, true).AvcFrame(40, false).Bytes();
    // Audio, then video, then audio again: both flags are set, with the two inputs' four AAC
    // frames and the two AVC frames all kept.
    ListedFile out = JoinAndList({audio, video, audio});
    EXPECT_EQ(out.flags, 0x05);
    EXPECT_EQ(Select(out, kAudio, 0, 1).size(), 4u);
    EXPECT_EQ(Select(out, kVideo, 0, 1).size(), 2u);
}

// Bad inputs are refused naming the file and the byte offset; nothing is left behind and an
// earlier output stays as it was.
struct BadInput {
    const char* name;
    std::string bytes;
    // The message only has to contain this text, not equal it.
    std::string expected;  // part of the message
};

// GoogleTest prints a parameter through PrintTo, so a failing case shows the case name instead of
// its raw bytes.
void PrintTo(const BadInput& c, std::ostream* os) {
    *os << c.name;
}

std::string Good() {
    return AvFile("config-A", "\x12\x10");
}

// PreviousTagSize is a 4-byte big-endian field placed just before each tag. Flipping 0x40 in its
// last byte makes the size stated before the third tag wrong by 64.
std::string WithPreviousTagSizeBroken() {
    std::string bytes = Good();
    ListedFile listed = ListTags(bytes);
    std::size_t field = listed.tags[2].offset - 4;
    bytes[field + 3] ^= 0x40;
    return bytes;
}

// Keeps the file only up to 20 bytes past the start of the given tag.
std::string CutInsideTag(std::size_t tag) {
    std::string bytes = Good();
    return bytes.substr(0, ListTags(bytes).tags[tag].offset + 20);
}

std::string EncryptedTag() {
    std::string bytes = FlvBuilder().AacConfig(0).AacFrame(0).Bytes();
    // Byte 13 is where the first tag begins, after the 9-byte file header and the 4-byte
    // PreviousTagSize0. Adding the first tag's 11-byte header, 4 data bytes and 4-byte size
    // reaches the second tag's type byte, where 0x20 is the filter bit.
    bytes[13 + 11 + 4 + 4] = 0x28;  // the second tag: audio with the filter bit
    return bytes;
}

// Into FLV and into MP4 alike; a broken input is reported as such even after an input that
// could not go into MP4 anyway (the good one here carries no real H.264 configuration).
class FlvJoinRefuses : public ::testing::TestWithParam<std::tuple<BadInput, const char*>> {};

// The good input comes first, so the failure must come from the bad one. notForMp4 must stay false
// even for .mp4, which the good input alone could not have produced.
TEST_P(FlvJoinRefuses, BadInputWithFileNameAndOffset) {
    const auto& [input, extension] = GetParam();
    TempDir dir;
    fs::path good = dir / "good.flv";
    fs::path bad = dir / "bad.flv";
    fs::path out = dir / (std::string("out") + extension);
    WriteFileBytes(good, Good());
    WriteFileBytes(bad, input.bytes);
    // Pre-fills the output so the test can show that a failed join leaves it untouched.
    WriteFileBytes(out, "an earlier join");

    JoinResult result = JoinFiles(out, {good, bad});
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.notForMp4);
    EXPECT_NE(result.message.find(bad.string()), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(input.expected), std::string::npos) << result.message;
    EXPECT_EQ(ReadFileBytes(out), "an earlier join");
    std::size_t files = 0;
    // Only good.flv, bad.flv and the earlier out file may be in the directory.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 3u) << "a temporary file was left behind";
}

std::string Offset(std::size_t at) {
    return "(at byte " + std::to_string(at) + ")";
}

// Each bad input is tried with both output extensions. In "zero_filled_tail" the first zero byte
// after the complete file is read as a tag of type 0. In "data_offset_past_end" the header's data
// offset field, at byte 5, gives 1000 for a 13-byte file. In "short_avc_tag" the tag at byte 13
// holds only two bytes of AVC data.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FlvJoinRefuses,
    ::testing::Combine(
        ::testing::Values(
            BadInput{"text", "this is a web page, not a video\n", "not an FLV file (at byte 0)"},
            BadInput{"empty", "", "not an FLV file (at byte 0)"},
            BadInput{"truncated_header", std::string("FLV\x01\x05\x00", 6), "truncated"},
            BadInput{"truncated_tag", CutInsideTag(5), "truncated: the tag holds"},
            BadInput{"truncated_before_last_size", Good().substr(0, Good().size() - 2),
                     "truncated: the tag holds"},
            BadInput{"previous_tag_size", WithPreviousTagSizeBroken(),
                     "corrupt: PreviousTagSize is "},
            BadInput{"zero_filled_tail", Good() + std::string(4096, '\0'),
                     "unknown tag type 0 " + Offset(Good().size())},
            BadInput{"encrypted", EncryptedTag(), "encrypted tag"},
            BadInput{"data_offset_past_end", std::string("FLV\x01\x05\x00\x00\x03\xE8", 9) + "xxxx",
                     "truncated: the header says the data starts at byte 1000 (at byte 5)"},
            BadInput{"short_avc_tag", FlvBuilder().Tag(9, 0, "\x17\x01").Bytes(),
                     "corrupt AVC video tag " + Offset(13)},
            BadInput{"wrong_version",
                     std::string("FLV\x02\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13),
                     "unsupported FLV version 2 (at byte 3)"}),
        ::testing::Values(".flv", ".mp4")),
    [](const ::testing::TestParamInfo<std::tuple<BadInput, const char*>>& info) {
        // Adding 1 to the extension skips its dot, giving names such as text_flv.
        return std::string(std::get<0>(info.param).name) + "_" + (std::get<1>(info.param) + 1);
    });

TEST(FlvJoin, PreviousTagSizeErrorNamesTheField) {
    std::string bytes = WithPreviousTagSizeBroken();
    // Only one byte's value was changed, so the unbroken file has the same layout and gives the
    // field's offset.
    std::size_t field = ListTags(Good()).tags[2].offset - 4;
    TempDir dir;
    WriteFileBytes(dir / "bad.flv", bytes);
    JoinResult result = JoinFiles(dir / "out.flv", {dir / "bad.flv"});
    EXPECT_NE(result.message.find(Offset(field)), std::string::npos) << result.message;
}

TEST(FlvJoin, MissingFilesAndFoldersAreNamed) {
    TempDir dir;
    WriteFileBytes(dir / "good.flv", Good());
    fs::create_directory(dir / "folder.flv");
    // Both the missing file and the directory must be named in the message, and no output file may
    // be created.
    for (const char* name : {"missing.flv", "folder.flv"}) {
        JoinResult result = JoinFiles(dir / "out.flv", {dir / "good.flv", dir / name});
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.message.find(name), std::string::npos) << result.message;
        EXPECT_FALSE(fs::exists(dir / "out.flv"));
    }
}

TEST(FlvJoin, NeverWritesOverAnInput) {
    TempDir dir;
    fs::path input = dir / "in.flv";
    WriteFileBytes(input, Good());
    fs::create_hard_link(input, dir / "hard.flv");
    fs::create_symlink(input, dir / "soft.flv");
    // The output is spelled as the input itself, as a hard link to it, as a symbolic link to it,
    // and with a "." in the path. Each one must be refused, with the input's bytes unchanged.
    for (const fs::path& out : {input, dir / "hard.flv", dir / "soft.flv", dir / "." / "in.flv"}) {
        JoinResult result = JoinFiles(out, {dir / "other.flv", input});
        EXPECT_FALSE(result.ok) << out;
        EXPECT_EQ(ReadFileBytes(input), Good()) << out;
    }
}

TEST(FlvJoin, AnExistingOutputIsReplacedWhenTheJoinIsComplete) {
    TempDir dir;
    WriteFileBytes(dir / "in.flv", Good());
    WriteFileBytes(dir / "out.flv", "an earlier join");
    JoinResult result = JoinFiles(dir / "out.flv", {dir / "in.flv", dir / "in.flv"});
    ASSERT_TRUE(result.ok) << result.message;
    // Two copies of a ten-frame input: the earlier text is replaced by a full join of 20 frames.
    EXPECT_EQ(Select(ListTags(ReadFileBytes(dir / "out.flv")), kVideo, 0, 1).size(), 20u);
}

TEST(FlvJoin, NoInputsIsAnError) {
    TempDir dir;
    JoinResult result = JoinFiles(dir / "out.flv", {});
    EXPECT_FALSE(result.ok);
    // The message must be exactly this text, and no output file may appear.
    EXPECT_EQ(result.message, "no input files");
    EXPECT_FALSE(fs::exists(dir / "out.flv"));
}

// The flvbind program: exit status and message.
TEST(Flvbind, ExitStatusAndMessages) {
    TempDir dir;
    WriteFileBytes(dir / "good.flv", Good());
    WriteFileBytes(dir / "bad.flv", Good().substr(0, 100));
    std::string flvbind = FlvbindPath().string();
    std::string out = (dir / "out.flv").string();

    // An output with no inputs: exit status 2, with the message on standard error.
    ToolResult usage = RunTool({flvbind, out});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("no input files"), std::string::npos);

    // The second input is cut at 100 bytes. Expected: status 1, a message naming that file and a
    // byte offset, and no output.
    ToolResult bad =
        RunTool({flvbind, out, (dir / "good.flv").string(), (dir / "bad.flv").string()});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find((dir / "bad.flv").string()), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("(at byte "), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(out));

    // A good join gives status 0, writes nothing to standard error and creates the output.
    ToolResult good = RunTool({flvbind, out, (dir / "good.flv").string()});
    EXPECT_EQ(good.exitCode, 0) << good.err;
    EXPECT_EQ(good.err, "");
    EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace flvgrab::test
