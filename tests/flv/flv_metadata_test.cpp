// Script data (AMF0) and the picture size in H.264 sequence headers.
#include "FlvTestTools.h"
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

const ListedTag& FirstTag(const ListedFile& file, int type, int packetType) {
    for (const ListedTag& tag : file.tags) {
        if (tag.type == type && (packetType < 0 || tag.data[1] == packetType)) return tag;
    }
    throw std::runtime_error("no such tag");
}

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
    EXPECT_EQ(ScriptName(out.Bytes()), "onMetaData");
}

TEST(Amf0, HostileDataIsRefusedNotFollowed) {
    std::string head("\x02\x00\x0AonMetaData", 13);
    // Nesting far deeper than any real file.
    std::string deep = head + "\x03";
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
    for (std::size_t n = 0; n < out.Bytes().size(); ++n) {
        EXPECT_FALSE(ReadScriptData(out.Bytes().substr(0, n))) << n;
    }
}

TEST(AvcPictureSize, ReadsTheSizeFromTheSequenceParameterSet) {
    struct Case {
        const char* fixture;
        int width, height;
    };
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
    for (std::size_t n = 0; n < 14; ++n) EXPECT_FALSE(AvcPictureSize(config.substr(0, n))) << n;
    std::string notSps = config;
    notSps[13] = 0x68;  // a picture parameter set where the SPS should be
    EXPECT_FALSE(AvcPictureSize(notSps));
}

}  // namespace
}  // namespace flvgrab::test
