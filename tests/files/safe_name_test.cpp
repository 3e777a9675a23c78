// Turning web text into one safe file name part.
#include "files/SafeName.h"

#include <gtest/gtest.h>

namespace flvgrab {
namespace {

TEST(SafeNameTest, RemoveSpacesTakesAsciiAndFullWidthSpacesOnly) {
    struct Case {
        Text in, out;
    } cases[] = {
        {"my video 01", "myvideo01"},
        {"  ", ""},
        {"\xA1\xA1"
         "a\xA1\xA1",
         "a"},
        // 啊 (B0 A1) followed by a full-width space: only the space goes.
        {"\xB0\xA1\xA1\xA1", "\xB0\xA1"},
        // Trail byte A1 followed by the lead byte A1 of another character: nothing is a space.
        {"\x81\xA1\xA1\x41", "\x81\xA1\xA1\x41"},
        // A double-byte character whose trail byte is 0x20 is not a space either.
        {"\x81\x20z", "\x81\x20z"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const Case& c : cases) EXPECT_EQ(RemoveSpaces(c.in), c.out) << c.in;
}

TEST(SafeNameTest, NamePartHasNoSeparatorsNoDotNamesNoControls) {
    struct Case {
        Text in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},
        {"a/b\\c", "a_b_c"},
        {"../x", ".._x"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"", "_"},
        {"a\tb\x7F"
         "c",
         "a_b_c"},
        {"\xB3\xC7\xCA\xD0!", "城市!"},
        {"[1]", "[1]"},
    };
    for (const Case& c : cases) EXPECT_EQ(SafeFileNamePart(c.in), c.out) << c.in;
}

TEST(SafeNameTest, LongTitlesAreCutOnACharacterBoundary) {
    Text title;
    for (int i = 0; i < 150; ++i) title += "\xB3\xC7";  // 城, three bytes in UTF-8
    const std::string name = SafeFileNamePart(title);
    EXPECT_LE(name.size(), kMaxNamePartBytes);
    EXPECT_EQ(name.size() % 3, 0u);
    EXPECT_EQ(name.substr(0, 3), "城");
    EXPECT_GT(name.size(), kMaxNamePartBytes - 3);
}

}  // namespace
}  // namespace flvgrab
