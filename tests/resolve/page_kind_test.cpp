/*
 * Tests ClassifyPage, which picks a page kind from fixed marker strings in the page's code-page
 * text. Markers are checked in a set order: paid first, then channel, then single video. The first
 * marker present wins, wherever it sits in the page. A page with no marker, or with only a partial
 * or altered one, is a show page.
 */
#include "resolve/PageKind.h"

#include <gtest/gtest.h>

namespace flvgrab {
namespace {

struct KindCase {
    const char* name;
    const char* pageUtf8;
    PageKind expected;
};

class ClassifyPageTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(ClassifyPageTest, FirstMarkerInTableOrderDecides) {
    EXPECT_EQ(ClassifyPage(Utf8ToAnsi(GetParam().pageUtf8)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ClassifyPageTest,
    ::testing::Values(
        KindCase{"PaidBeatsSingle", "<!--标题 播放器 播放列表--><p>该视频为付费视频</p>",
                 PageKind::Paid},
        KindCase{"PaidBeatsChannel", "最新发布 该视频为付费视频", PageKind::Paid},
        KindCase{"ChannelBeatsSingleEvenWhenLater", "<!--标题 播放器 播放列表--> 最新发布",
                 PageKind::Channel},
        KindCase{"Single", "<html><!--标题 播放器 播放列表--></html>", PageKind::SingleVideo},
        KindCase{"AlteredSingleMarkerIsShow", "<!--标题 播放器  播放列表-->", PageKind::Show},
        KindCase{"PartOfPaidMarkerIsShow", "该视频为付费", PageKind::Show},
        KindCase{"NoMarkerIsShow", "<li>nothing here</li>", PageKind::Show},
        KindCase{"EmptyPageIsShow", "", PageKind::Show}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching steps over whole double-byte characters, so marker bytes that start on a trail byte are
// not found.
TEST(ClassifyPageTest, MarkerBytesStraddlingADoubleByteCharacterDoNotCount) {
    // 0x81 pairs with the marker's first byte, so the marker's bytes are there but misaligned;
    // an "x" then closes the last pair and what follows is aligned again.
    EXPECT_EQ(ClassifyPage("\x81" + ChannelMarker()), PageKind::Show);
    EXPECT_EQ(ClassifyPage("\x81" + PaidVideoMarker() + "x" + SingleVideoMarker()),
              PageKind::SingleVideo);
}

// The markers and the message are stored as code page 936 bytes, not as UTF-8.
TEST(PageKindTest, MarkersAndMessageAreCodePage936) {
    EXPECT_EQ(AnsiToUtf8(PaidVideoMessage()), "该视频为付费视频，无法解析或下载。");
    EXPECT_EQ(PaidVideoMarker(),
              "\xB8\xC3\xCA\xD3\xC6\xB5\xCE\xAA\xB8\xB6\xB7\xD1\xCA\xD3\xC6\xB5");
}

}  // namespace
}  // namespace flvgrab
