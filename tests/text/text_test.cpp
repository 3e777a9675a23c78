/*
 * Tests the code page 936 text helpers (marker extraction, line splitting, piece replacement,
 * search, blank checks and case folding) together with Base64 and conversions between UTF-8,
 * UTF-16 and the code page. Several tests are tables of named cases compared through Hex, so a
 * failure shows the exact bytes. A recurring case is a double-byte character whose trail byte
 * equals an ASCII character a helper looks for; the helpers must step over whole characters
 * instead of matching inside one. A round trip over the double-byte range and a megabyte of
 * pseudo-random bytes check that no mapped character is lost and that malformed input keeps its
 * character boundaries.
 */
#include "text/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

// Double-byte characters whose trail byte is an ASCII character that the helpers look for.
const Text kYang = "\x95\x5B";              // 昜, trail '['
const Text kYin = "\x81\x5D";               // 乚, trail ']'
const Text kTu = "\x88\x5C";                // 圽, trail '\'
const Text kShang = "\x81\x41";             // 丄, trail 'A'
const Text kZhongWen = "\xD6\xD0\xCE\xC4";  // 中文
// A double-byte character that IsBlank does not count as blank, yet ReplaceEach trims it around
// pieces.
const Text kFullWidthSpace = "\xA1\xA1";

// Renders bytes as lowercase hex pairs, each followed by a space; for example, "A[" becomes "41 5b
// ", so mismatches in double-byte text show byte by byte.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// start is a 1-based byte position; expected may be kLeftMarkerMissing, which TextBetween returns
// when no left marker is found.
struct BetweenCase {
    const char* name;
    Text text, left, right;
    int start;
    Text expected;
};

// The cases show that markers match regardless of ASCII case, that a missing right marker gives an
// empty string rather than the missing-left message, that an empty left marker begins at start,
// and that a start below 1 counts as 1 while a start past the end finds nothing.
TEST(TextBetween, Cases) {
    const std::vector<BetweenCase> cases = {
        {"markers in another letter case", "<TITLE> Abc</Title>", "<title> ", "</title>", 1, "Abc"},
        {"missing left marker", "abc", "<title> ", "</title>", 1, kLeftMarkerMissing},
        {"missing right marker", "<title> abc", "<title> ", "</title>", 1, ""},
        {"right follows left directly", "[]", "[", "]", 1, ""},
        {"empty left marker starts at 1", "abc]def]", "", "]", 1, "abc"},
        {"empty text", "", "<title> ", "</title>", 1, kLeftMarkerMissing},
        {"first left, first right after it", "a[1]b[2]", "[", "]", 1, "1"},
        {"right marker is searched after the left one", "]x[y]", "[", "]", 1, "y"},
        {"start position skips earlier markers", "[a][b]", "[", "]", 3, "b"},
        {"start beyond the end", "[a]", "[", "]", 9, kLeftMarkerMissing},
        {"start below 1 counts as 1", "[a]", "[", "]", -4, "a"},
        {"CDATA title", "<title> <![CDATA[Name]]></title>", "CDATA[", "]", 1, "Name"},
        {"left '[' is not the trail of 昜", kYang + "[abc]", "[", "]", 1, "abc"},
        {"right ']' is not the trail of 乚", "x" + kYin + "y]", "x", "]", 1, kYin + "y"},
        {"right '\\' is not the trail of 圽", "(" + kTu + "q\\", "(", "\\", 1, kTu + "q"},
        {"case folding never touches the trail of 丄", kShang + "xaYz", "a", "z", 1, "Y"},
        {"start inside a double-byte character", kYang + "[x]", "[", "]", 2, "x"},
        {"double-byte markers", "\xB1\xEA" + kZhongWen + "\xCE\xB2", "\xB1\xEA", "\xCE\xB2", 1,
         kZhongWen},
    };
    for (const BetweenCase& c : cases) {
        EXPECT_EQ(Hex(TextBetween(c.text, c.left, c.right, c.start)), Hex(c.expected)) << c.name;
    }
}

// kLeftMarkerMissing holds code page 936 bytes, so it is compared after converting one side.
TEST(TextBetween, MissingLeftMarkerTextIsTheChineseMessage) {
    EXPECT_EQ(kLeftMarkerMissing, Utf8ToAnsi("找不到左边的文本"));
    EXPECT_EQ(AnsiToUtf8(TextBetween("", "a", "b")), "找不到左边的文本");
}

struct LinesCase {
    const char* name;
    Text text;
    std::vector<Text> lines;
};

// Lines are cut only at the CR LF pair: a trailing pair adds no line, a lone CR or LF stays in the
// text, and LineAt gives an empty string for 0, for negatives and for one past the last line.
TEST(Lines, CountAndPick) {
    const std::vector<LinesCase> cases = {
        {"empty text", "", {}},
        {"two lines", "a\r\nb", {"a", "b"}},
        {"trailing separator adds no line", "a\r\nb\r\n", {"a", "b"}},
        {"empty middle line", "a\r\n\r\nb", {"a", "", "b"}},
        {"lone separator", "\r\n", {""}},
        {"lone LF and CR do not cut", "a\nb\rc", {"a\nb\rc"}},
        {"CR before the pair stays", "\r\r\n", {"\r"}},
        {"double-byte lines", kYin + "\r\n" + kYang + kTu, {kYin, kYang + kTu}},
    };
    for (const LinesCase& c : cases) {
        ASSERT_EQ(CountLines(c.text), static_cast<int>(c.lines.size())) << c.name;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(LineAt(c.text, static_cast<int>(i) + 1), c.lines[i]) << c.name << " " << i;
        }
        EXPECT_EQ(LineAt(c.text, 0), "") << c.name;
        EXPECT_EQ(LineAt(c.text, -3), "") << c.name;
        EXPECT_EQ(LineAt(c.text, static_cast<int>(c.lines.size()) + 1), "") << c.name;
    }
}

struct ReplaceCase {
    const char* name;
    Text text, items, replacement, expected;
};

// items is split on ASCII spaces into pieces applied in turn, each to the previous output; an
// empty piece from two spaces does nothing, full-width blanks around a piece are trimmed, and
// matching is case-sensitive and never overlapping.
TEST(ReplaceEach, Cases) {
    const std::vector<ReplaceCase> cases = {
        {"scheme separator", "http://v.x/a?u=http://y", "://", ":##", "http:##v.x/a?u=http:##y"},
        {"two items, two spaces", "abc", "a  b", "-", "--c"},
        {"leading space piece does nothing", "abc", " a", "-", "-bc"},
        {"full-width blanks are trimmed", "abc", kFullWidthSpace + "a" + kFullWidthSpace, "-",
         "-bc"},
        {"only blanks does nothing", "a b", kFullWidthSpace, "-", "a b"},
        {"empty replacement deletes", "a!b!", "!", "", "ab"},
        {"empty text stays empty", "", "a", "b", ""},
        {"empty items do nothing", "abc", "", "-", "abc"},
        {"occurrences do not overlap", "aaa", "aa", "b", "ba"},
        {"the replacement is not searched again", "ab", "a", "aa", "aab"},
        {"later pieces see earlier output", "ab", "a bb", "b", "b"},
        {"letter case matters", "A", "a", "b", "A"},
        {"'[' inside 昜 stays", kYang + "[", "[", "<", kYang + "<"},
        {"']' inside 乚 stays", kYin + "]", "]", ">", kYin + ">"},
        {"'\\' inside 圽 stays", kTu + "\\", "\\", "/", kTu + "/"},
        {"'A' inside 丄 stays", kShang + "A", "A", "a", kShang + "a"},
        {"a piece never spans two characters", kYin + kYang, "\x5D\x95", "X", kYin + kYang},
        {"whole double-byte characters are replaced", kYang + "a" + kYang, kYang, "[", "[a["},
    };
    for (const ReplaceCase& c : cases) {
        EXPECT_EQ(Hex(ReplaceEach(c.text, c.items, c.replacement)), Hex(c.expected)) << c.name;
    }
}

// Three one-character passes in sequence; the double-byte characters whose trail bytes are '[' and
// ']' must pass unchanged while the real brackets and '!' are replaced.
TEST(ReplaceEach, ServiceAnswerMappingKeepsDoubleByteCharacters) {
    // The three passes that turn CDATA delimiters into "<1<CDATA<" and ">>>".
    Text answer = "<furl><![CDATA[http://h/" + kYang + kYin + "!x]]></furl>";
    answer = ReplaceEach(answer, "!", "1");
    answer = ReplaceEach(answer, "[", "<");
    answer = ReplaceEach(answer, "]", ">");
    EXPECT_EQ(Hex(answer), Hex("<furl><1<CDATA<http://h/" + kYang + kYin + "1x>>></furl>"));
}

// Standard Base64 with '=' padding: 1, 2 or 3 input bytes give 4 characters, as "a" gives "YQ==",
// and the high-bit byte cases bring out '+' and '/'.
TEST(Base64Encode, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xFF\xFE", 3), "AP/+"},
        {std::string("\xFB\xEF\xBE", 3), "++++"},
        {"http:##v.youku.com/v_show/id_XNDk.html",
         "aHR0cDojI3YueW91a3UuY29tL3Zfc2hvdy9pZF9YTkRrLmh0bWw="},
    };
    for (const auto& [in, expected] : cases) EXPECT_EQ(Base64Encode(in), expected) << in;
}

// 3000 bytes are exactly 1000 groups of three, so 4000 characters with no padding, and no CR or LF
// shows there is no line wrapping.
TEST(Base64Encode, LongInputHasNoLineBreaks) {
    const std::string encoded = Base64Encode(std::string(3000, 'x'));
    EXPECT_EQ(encoded.size(), 4000u);
    EXPECT_EQ(encoded.find_first_of("\r\n="), std::string::npos);
}

struct ConvertCase {
    const char* name;
    std::string utf8;
    Text expected;
};

// Each unmappable character, invalid byte or truncated sequence becomes one '?', a character
// beyond the BMP is one '?' as well, and conversion stops at the first zero byte.
TEST(Utf8ToAnsi, Cases) {
    const std::vector<ConvertCase> cases = {
        {"empty", "", ""},
        {"ASCII", "abc <x>", "abc <x>"},
        {"Chinese", "中文", kZhongWen},
        {"characters with ASCII trail bytes", "昜乚圽丄", kYang + kYin + kTu + kShang},
        {"full-width space", "\u3000", kFullWidthSpace},
        {"euro sign", "\u20AC", "\x80"},
        {"Hangul is not in the code page", "a\uD55Cb", "a?b"},
        {"a character beyond the BMP is one '?'", "a\U0001F600b", "a?b"},
        {"byte-order mark is kept and not mappable",
         "\xEF\xBB\xBF"
         "a",
         "?a"},
        {"stray continuation byte", "a\x80z", "a?z"},
        {"byte that never starts UTF-8", "a\xFFz", "a?z"},
        {"truncated sequence", "a\xE4\xB8z", "a?z"},
        {"truncated at the end", "a\xE4", "a?"},
        {"cut at a zero byte", std::string("ab\0cd", 5), "ab"},
        {"zero byte first", std::string("\0ab", 3), ""},
    };
    for (const ConvertCase& c : cases) {
        EXPECT_EQ(Hex(Utf8ToAnsi(c.utf8)), Hex(c.expected)) << c.name;
    }
}

// UTF-16 input follows the same rules: it stops at a zero unit, and a lone surrogate or a
// character missing from the code page becomes '?'.
TEST(WideToAnsi, Cases) {
    EXPECT_EQ(WideToAnsi(u""), "");
    EXPECT_EQ(WideToAnsi(u"\u4E2D\u6587"), kZhongWen);
    EXPECT_EQ(WideToAnsi(std::u16string(u"a\0b", 3)), "a");
    EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800)) + u"x"), "?x");  // lone surrogate
    EXPECT_EQ(WideToAnsi(u"\U0001F600"), "?");
    EXPECT_EQ(Hex(WideToAnsi(u"\u661C\u4E5A\u573D\u4E04")), Hex(kYang + kYin + kTu + kShang));
}

// The reverse conversion also stops at a zero byte, and 0x80 maps back to the euro sign.
TEST(AnsiToUtf8, Cases) {
    EXPECT_EQ(AnsiToUtf8(""), "");
    EXPECT_EQ(AnsiToUtf8(kYang + kYin + kTu + kShang), "昜乚圽丄");
    EXPECT_EQ(AnsiToUtf8("\x80"), "\u20AC");
    EXPECT_EQ(AnsiToUtf8(std::string("a\0b", 3)), "a");
    // A lead byte without its trail byte cannot be read.
    EXPECT_EQ(AnsiToUtf8("a\x95"), "a\uFFFD");
}

struct ListTextCase {
    const char* name;
    std::string bytes;
    std::string utf8;
};

// A list saved by any editor a Chinese user has: UTF-8 with or without a byte-order mark, or
// code page 936. Valid UTF-8 is taken as UTF-8, everything else as code page 936.
TEST(Utf8OrAnsiToUtf8, Cases) {
    // A byte-order mark is stripped only at the very start, and a lead byte with no valid trail
    // byte becomes U+FFFD in the output.
    const std::vector<ListTextCase> cases = {
        {"empty", "", ""},
        {"ASCII", "http://v.youku.com/v_show/id_X1.html\r\n",
         "http://v.youku.com/v_show/id_X1.html\r\n"},
        {"UTF-8", "\xE4\xB8\xAD\xE6\x96\x87 a\n", "中文 a\n"},
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF\xE4\xB8\xAD\xE6\x96\x87\n", "中文\n"},
        {"a byte-order mark alone", "\xEF\xBB\xBF", ""},
        {"a byte-order mark inside stays", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"code page 936",
         "x?"
         "\xC0\xB4\xD4\xB4"
         "="
         "\xC6\xB5\xB5\xC0"
         "\r\n",
         "x?来源=频道\r\n"},
        {"code page 936 characters that look like UTF-8 lead bytes", kZhongWen, "中文"},
        {"code page 936 with a trail byte that is ASCII", kYang + kTu, "昜圽"},
        {"mixed line endings, UTF-8", "a\r\n\xE4\xB8\xAD\nb\rc\n", "a\r\n中\nb\rc\n"},
        {"mixed line endings, code page 936", "a\r\n" + kZhongWen + "\nb\r\n", "a\r\n中文\nb\r\n"},
        // The first two bytes of 中 in UTF-8 are 涓 in code page 936.
        {"UTF-8 cut inside a character", "a\xE4\xB8", "a涓"},
        // Not UTF-8, so code page 936, where Windows reads a lone 0xFF as U+F8F5.
        {"an invalid byte in ASCII text", "a\xFF\nb", "a\uF8F5\nb"},
        {"a lead byte before a line end", "a\x81\r\nb", "a\xEF\xBF\xBD\r\nb"},
        {"a lead byte at the end", kZhongWen + "\xD6", "中文\xEF\xBF\xBD"},
    };
    for (const ListTextCase& c : cases) {
        EXPECT_EQ(Hex(Utf8OrAnsiToUtf8(c.bytes)), Hex(c.utf8)) << c.name;
    }
}

// Tries every lead from 0x81 to 0xFE with every trail from 0x40 to 0xFE except 0x7F; each pair
// that maps to something other than U+FFFD must convert back to the same two bytes. ASSERT stops
// at the first failure, so one bad mapping does not flood the output.
TEST(AnsiToUtf8, EveryDoubleByteCharacterSurvivesTheRoundTrip) {
    int mapped = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F) continue;
            const Text ch{static_cast<char>(lead), static_cast<char>(trail)};
            const std::string utf8 = AnsiToUtf8(ch);
            if (utf8 == "\uFFFD") continue;  // unassigned in the code page
            ++mapped;
            ASSERT_EQ(Hex(Utf8ToAnsi(utf8)), Hex(ch)) << utf8;
        }
    }
    EXPECT_GT(mapped, 21000);  // GBK assigns 21,886 double-byte characters
}

// TextFind returns a 1-based position or -1; an empty needle is found at 1 unless the text is
// empty, the fourth argument ignores ASCII case, and a match never begins on a trail byte.
TEST(TextFind, Cases) {
    EXPECT_EQ(TextFind("abcabc", "c"), 3);
    EXPECT_EQ(TextFind("abcabc", "c", 4), 6);
    EXPECT_EQ(TextFind("abc", "C"), -1);
    EXPECT_EQ(TextFind("abc", "C", 1, true), 3);
    EXPECT_EQ(TextFind("", ""), -1);
    EXPECT_EQ(TextFind("abc", ""), 1);
    EXPECT_EQ(TextFind(kYang + "[", "["), 3);
    EXPECT_EQ(TextFind(kShang + "a", "a", 1, true), 3);
    EXPECT_EQ(TextFind(kShang, kShang, 1, true), 1);
    EXPECT_EQ(TextFind(kYin + kYang, "\x5D\x95"), -1);
    EXPECT_EQ(TextFind("x\x95", "\x95"), 2);  // a lone lead byte at the very end
}

TEST(IsBlank, OnlySpacesAndTabs) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank(" \t  "));
    EXPECT_FALSE(IsBlank(" x "));
    EXPECT_FALSE(IsBlank(" \r"));
    EXPECT_FALSE(IsBlank(kFullWidthSpace));  // a character, though it looks blank
}

TEST(AsciiLower, LeavesDoubleByteCharactersWhole) {
    EXPECT_EQ(Hex(AsciiLower("V.YouKu.COM" + kShang)), Hex("v.youku.com" + kShang));
}

TEST(BadInput, LongMalformedTextKeepsCharacterBoundaries) {
    // A megabyte of every byte value but zero, lone lead bytes included.
    std::string noise;
    // A fixed seed keeps runs repeatable; (state >> 16) % 255 + 1 keeps every byte in the range 1
    // to 255, so there is no zero byte.
    std::uint32_t state = 12345;
    for (unsigned i = 0; i < 1u << 20; ++i) {
        state = state * 1103515245u + 12345u;
        noise += static_cast<char>((state >> 16) % 255 + 1);
    }
    // Walking by CharLength counts '[' standing alone apart from '[' as the trail of a two-byte
    // character; both must occur, or the checks below prove nothing.
    std::size_t looseBrackets = 0;
    std::size_t trailBrackets = 0;
    for (std::size_t i = 0; i < noise.size(); i += CharLength(noise, i)) {
        if (noise[i] == '[') ++looseBrackets;
        if (CharLength(noise, i) == 2 && noise[i + 1] == '[') ++trailBrackets;
    }
    ASSERT_GT(looseBrackets, 0u);
    ASSERT_GT(trailBrackets, 0u);
    // Replacing '[' one for one keeps the size, and only trail-byte '[' may remain, so the count
    // left equals trailBrackets.
    const Text replaced = ReplaceEach(noise, "[", "<");
    EXPECT_EQ(replaced.size(), noise.size());
    EXPECT_EQ(static_cast<std::size_t>(std::count(replaced.begin(), replaced.end(), '[')),
              trailBrackets);

    // Read as UTF-8, the noise must give output no longer than the input, with no zero byte and at
    // least one '?'; read as the code page, it must also give no zero byte.
    const Text ansi = Utf8ToAnsi(noise);
    EXPECT_LE(ansi.size(), noise.size());
    EXPECT_EQ(ansi.find('\0'), std::string::npos);
    EXPECT_GT(std::count(ansi.begin(), ansi.end(), '?'), 0);
    EXPECT_EQ(AnsiToUtf8(noise).find('\0'), std::string::npos);
}

}  // namespace
}  // namespace flvgrab
