// ASCII case in UTF-8 and protocol text: only A-Z fold, byte by byte, so UTF-8 characters
// (whose bytes are all 0x80 and above) never change and never match a letter.
#include "text/Ascii.h"
#include "text/Text.h"

#include <gtest/gtest.h>

namespace flvgrab {
namespace {

TEST(AsciiLowerUtf8, FoldsLettersAfterAnyUtf8Character) {
    // A three-byte character before a capital: a code page 936 reading would pair the
    // character's last byte with the "A" and leave it.
    EXPECT_EQ(AsciiLowerUtf8("中A-Limit_Rate"), "中a-limit_rate");
    EXPECT_EQ(AsciiLowerUtf8("SOCKS5H"), "socks5h");
    EXPECT_EQ(AsciiLowerUtf8(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    // The difference from AsciiLower, which reads code page 936.
    EXPECT_NE(AsciiLower("中A"), AsciiLowerUtf8("中A"));
}

TEST(EqualsNoCase, FoldsOnlyAsciiLetters) {
    EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(EqualsNoCase("", ""));
    EXPECT_FALSE(EqualsNoCase("identity", "identit"));
    EXPECT_FALSE(EqualsNoCase("gzip", "gzi\xD0"));
    // Latin-1 capitals are not letters here, in any locale.
    EXPECT_FALSE(EqualsNoCase("\xC0", "\xE0"));
    EXPECT_FALSE(EqualsNoCase("@", "`"));  // one below 'A' and one below 'a'
}

}  // namespace
}  // namespace flvgrab
