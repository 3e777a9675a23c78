// Script data (AMF0) and the picture size in H.264 sequence headers.
#include "FlvTestTools.h"
#include "JoinFiles.h"
#include "flv/Amf0.h"
#include "flv/AvcConfig.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace flvgrab::test {
namespace {

using flv::Amf0Writer;
using flv::AvcPictureSize;
using flv::ReadScriptData;
using flv::ScriptName;

// A negative `packetType` takes the first tag of the type. Otherwise data[1] must match: 0 picks
// the AVC sequence header. With no match it throws, so the test fails instead of reading a missing
// tag.
const ListedTag& FirstTag(const ListedFile& file, int type, int packetType) {
    for (const ListedTag& tag : file.tags) {
        if (tag.type == type && (packetType < 0 || tag.data[1] == packetType)) return tag;
    }
    throw std::runtime_error("no such tag");
}

// The fixture's onMetaData holds numbers, a boolean and a string; audiocodecid 10 is AAC in FLV.
TEST(Amf0, ReadsTheScalarsOfFfmpegsOnMetaData) {
    ListedFile file = ListTags(ReadFileBytes(Fixture("av-2300")));
    std::optional<flv::ScriptData> data = ReadScriptData(FirstTag(file, 18, -1).data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->name, "onMetaData");
    EXPECT_EQ(data->Number("width"), 160);
    EXPECT_EQ(data->Number("height"), 120);
    EXPECT_EQ(data->Number("audiocodecid"), 10);
    EXPECT_EQ(data->booleans.at("stereo"), false);
    EXPECT_EQ(data->strings.count("encoder"), 1u);
}

// Writes an ECMA array of four entries. One of them is a nested object holding a strict array. The
// first ObjectEnd closes that object and the second closes the array. Reading it back must get
// past the nesting to reach the scalars after it.
TEST(Amf0, WhatItWritesReadsBack) {
    Amf0Writer out;
    out.String("onMetaData");
    out.EcmaArrayStart(4);
    out.Key("duration");
    out.Number(12.5);
    out.Key("stereo");
    out.Boolean(true);
    out.Key("keyframes");
    out.ObjectStart();
    out.Key("times");
    out.StrictArrayStart(2);
    out.Number(0);
    out.Number(1.5);
    out.ObjectEnd();
    out.Key("metadatacreator");
    out.String("flvbind");
    out.ObjectEnd();
    std::optional<flv::ScriptData> data = ReadScriptData(out.Bytes());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Number("duration"), 12.5);
    EXPECT_EQ(data->booleans.at("stereo"), true);
    EXPECT_EQ(data->strings.at("metadatacreator"), "flvbind");
    // ScriptName reads only the leading name, without parsing the values.
    EXPECT_EQ(ScriptName(out.Bytes()), "onMetaData");
}

TEST(Amf0, HostileDataIsRefusedNotFollowed) {
    // The AMF0 string marker, a two-byte length of 10 and the name: 13 bytes.
    std::string head("\x02\x00\x0AonMetaData", 13);
    // Nesting far deeper than any real file.
    std::string deep = head + "\x03";
    // Each repetition adds key "k" followed by another object marker, giving 100000 levels of
    // objects.
    for (int i = 0; i < 100000; ++i) deep += std::string("\x00\x01k\x03", 4);
    EXPECT_FALSE(ReadScriptData(deep));
    // An array that claims four billion values.
    EXPECT_FALSE(ReadScriptData(head + std::string("\x03\x00\x01k\x0A\xFF\xFF\xFF\xFF\x05", 10)));
    // Cut short anywhere.
    Amf0Writer out;
    out.String("onMetaData");
    out.EcmaArrayStart(1);
    out.Key("duration");
    out.Number(1);
    out.ObjectEnd();
    // Every proper prefix, from the empty string up to one byte short, must be refused.
    for (std::size_t n = 0; n < out.Bytes().size(); ++n) {
        EXPECT_FALSE(ReadScriptData(out.Bytes().substr(0, n))) << n;
    }
}

TEST(AvcPictureSize, ReadsTheSizeFromTheSequenceParameterSet) {
    struct Case {
        const char* fixture;
        int width, height;
    };
    // 170 by 98 is not a whole number of 16-pixel macroblocks, so the reader must apply the SPS
    // cropping to get it.
    for (Case c : {Case{"av-2300", 160, 120}, Case{"odd-2000", 170, 98}}) {
        ListedFile file = ListTags(ReadFileBytes(Fixture(c.fixture)));
        std::optional<flv::PictureSize> size = AvcPictureSize(FirstTag(file, 9, 0).data);
        ASSERT_TRUE(size) << c.fixture;
        EXPECT_EQ(size->width, c.width) << c.fixture;
        EXPECT_EQ(size->height, c.height) << c.fixture;
    }
}

TEST(AvcPictureSize, BrokenRecordsGiveNothing) {
    ListedFile file = ListTags(ReadFileBytes(Fixture("av-2300")));
    std::string config = FirstTag(file, 9, 0).data;
    // Fourteen bytes reach the first SPS's NAL header: 5 bytes of tag header, 5 fixed bytes of the
    // record, the SPS count and its two-byte length. Every shorter prefix must give nothing.
    for (std::size_t n = 0; n < 14; ++n) EXPECT_FALSE(AvcPictureSize(config.substr(0, n))) << n;
    std::string notSps = config;
    notSps[13] = 0x68;  // a picture parameter set where the SPS should be
    EXPECT_FALSE(AvcPictureSize(notSps));
}

// A picture size that the first input's onMetaData states is taken only when it is one: numbers
// far out of range neither reach the joined FLV's onMetaData nor an MP4 sample description.
TEST(MetadataPictureSize, NumbersOutOfRangeAreNoSize) {
    // The widths tried are too large for a double-to-integer range, negative, zero, and above the
    // 65535 that 16 bits hold.
    for (double width : {1e40, -5.0, 0.0, 70000.0}) {
        Amf0Writer meta;
        meta.String("onMetaData");
        meta.EcmaArrayStart(2);
        meta.Key("width");
        meta.Number(width);
        meta.Key("height");
        meta.Number(120);
        meta.ObjectEnd();
        // A sequence header MP4 can carry but whose picture size cannot be read.
        std::string input = FlvBuilder()
                                .Flags(1)
                                .Tag(18, 0, meta.Bytes())
                                .AvcConfig(0, std::string("\x01\x64\x00\x1f\xff\xe0\x00", 7))
                                .AvcFrame(0, true)
                                .AvcFrame(40, false)
                                .Bytes();
        TempDir dir;
        WriteFileBytes(dir / "in.flv", input);
        // The join itself must still succeed; only the width and height are left out.
        ASSERT_TRUE(flvbind::JoinFiles(dir / "out.flv", {dir / "in.flv"}).ok);
        ListedFile joined = ListTags(ReadFileBytes(dir / "out.flv"));
        std::optional<flv::ScriptData> data = ReadScriptData(FirstTag(joined, 18, -1).data);
        ASSERT_TRUE(data);
        EXPECT_FALSE(data->Number("width")) << width;
        EXPECT_FALSE(data->Number("height")) << width;

        flvbind::JoinResult mp4 = flvbind::JoinFiles(dir / "out.mp4", {dir / "in.flv"});
        ASSERT_TRUE(mp4.ok) << mp4.message;
        ToolResult probe = RunTool({"ffprobe", "-v", "quiet", "-show_entries", "stream=width",
                                    "-of", "csv=p=0", (dir / "out.mp4").string()});
        // ffprobe reports a width of 0 when the MP4 sample description states none.
        EXPECT_EQ(probe.out, "0\n") << width;
    }
    // A plausible one is taken.
    Amf0Writer meta;
    meta.String("onMetaData");
    meta.EcmaArrayStart(2);
    meta.Key("width");
    meta.Number(640);
    meta.Key("height");
    meta.Number(360);
    meta.ObjectEnd();
    TempDir dir;
    WriteFileBytes(
        dir / "in.flv",
        FlvBuilder().Flags(1).Tag(18, 0, meta.Bytes()).AvcConfig(0).AvcFrame(0, true).Bytes());
    ASSERT_TRUE(flvbind::JoinFiles(dir / "out.flv", {dir / "in.flv"}).ok);
    std::optional<flv::ScriptData> data =
        ReadScriptData(FirstTag(ListTags(ReadFileBytes(dir / "out.flv")), 18, -1).data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Number("width"), 640);
    EXPECT_EQ(data->Number("height"), 360);
}

}  // namespace
}  // namespace flvgrab::test
