// The explanation file, the exported addresses and the player address, byte for byte.
#include "files/AppFiles.h"
#include "play/PlayerAddress.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace flvgrab {
namespace {

TEST(AppFilesTest, ExplanationFileIsCodePage936WithCrLfBetweenLines) {
    const Text text = ExplanationFileText();
    // "本程序支持4种解析" in code page 936, then CR LF.
    EXPECT_EQ(text.substr(0, 19),
              "\xB1\xBE\xB3\xCC\xD0\xF2\xD6\xA7\xB3\xD6"
              "4"
              "\xD6\xD6\xBD\xE2\xCE\xF6\r\n");
    // Line 2 starts with "①" (A2 D9) and names the single-video form.
    EXPECT_NE(text.find("\r\n\xA2\xD9"), Text::npos);
    EXPECT_NE(text.find("http://v.youku.com/v_show/id_***.html\r\n"), Text::npos);
    EXPECT_NE(text.find("http://i.youku.com/****\r\n"), Text::npos);
    EXPECT_NE(text.find("http://www.youku.com/show_page/id_***.html\r\n\r\n\r\n"), Text::npos);
    // Nine lines: eight separators, the last line 33 spaces without a line break.
    std::size_t separators = 0;
    for (std::size_t at = text.find("\r\n"); at != Text::npos; at = text.find("\r\n", at + 2))
        ++separators;
    EXPECT_EQ(separators, 8u);
    EXPECT_EQ(text.substr(text.size() - 37), "\r\n\r\n" + std::string(33, ' '));
    EXPECT_EQ(text.find('\n', text.size() - 33), Text::npos);
}

TEST(AppFilesTest, ExportPutsABlankLineAfterEveryAddress) {
    EXPECT_EQ(ExportedAddressText({}), "");
    EXPECT_EQ(ExportedAddressText({"http://a/1", "http://a/2"}),
              "http://a/1\r\n\r\nhttp://a/2\r\n\r\n");
}

TEST(AppFilesTest, WriteReplacesTheWholeFile) {
    test::TempDir temp;
    const auto file = temp / "x.txt";
    ASSERT_TRUE(WriteTextFile(file, "long old content"));
    ASSERT_TRUE(WriteTextFile(file, "new"));
    EXPECT_EQ(test::ReadFileBytes(file), "new");
    EXPECT_FALSE(WriteTextFile(temp / "missing" / "x.txt", "x"));
}

TEST(AppFilesTest, PlayerAddressCutsTheIdBetweenIdAndDot) {
    struct Case {
        Text page, player;
    } cases[] = {
        {"http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html",
         "http://player.youku.com/player.php/sid/XNzM0MTI2NDM2/v.swf"},
        {"http://v.youku.com/v_show/ID_XNzM0MTI2NDM2.html",
         "http://player.youku.com/player.php/sid/XNzM0MTI2NDM2/v.swf"},
        {"http://v.youku.com/v_show/id_ab.cd.html",
         "http://player.youku.com/player.php/sid/ab/v.swf"},
        // No "id_": the id is the not-found text of TextBetween.
        {"http://v.youku.com/x.html",
         "http://player.youku.com/player.php/sid/" + kLeftMarkerMissing + "/v.swf"},
        {"", "http://player.youku.com/player.php/sid/" + kLeftMarkerMissing + "/v.swf"},
    };
    for (const Case& c : cases) EXPECT_EQ(PlayerAddressFor(c.page), c.player) << c.page;
}

}  // namespace
}  // namespace flvgrab
