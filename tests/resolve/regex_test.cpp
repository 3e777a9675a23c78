/*
 * Checks RegexObject through its public calls. Execute compiles a pattern and runs it over a text,
 * and keeps every match until the next Execute; the read calls then report those stored results.
 * Match and group numbers start at 1. Any read that is out of range, or that comes before a
 * successful Execute, gives empty text and offset -2. The calls here show the defaults as
 * case-insensitive, multiline and global, with quote escapes off. The texts are double-byte
 * code-page strings, so several tests check that a match never starts or ends inside a two-byte
 * character.
 */
#include "resolve/RegexObject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab {
namespace {

// Each of these two-byte characters has a trail byte that, read alone, equals an ASCII byte the
// patterns below use, so a matcher that walked single bytes would find brackets, a backslash or a
// letter inside them.
const Text kYang = "\x95\x5B";   // 昜, trail '['
const Text kYin = "\x81\x5D";    // 乚, trail ']'
const Text kTu = "\x88\x5C";     // 圽, trail '\'
const Text kShang = "\x81\x41";  // 丄, trail 'A'

// Five lazy groups capture, in order, the address between the furl markers, the type, the size,
// the seconds and the second size tag; since a dot never crosses a line feed, a run split over two
// lines cannot match.
const Text kSegmentPattern =
    "<furl><1<CDATA<(.*?)>>></furl><ftype>(.*?)</ftype><size>(.*?)</size><seconds>(.*?)"
    "</seconds><size>(.*?)</size><time>";

// Builds one run laid out exactly as kSegmentPattern expects, so each argument comes back as the
// group of the same position, address as group 1 and displaySize as group 5.
Text SegmentRun(const Text& address, const Text& type, const Text& size, const Text& seconds,
                const Text& displaySize) {
    return "<furl><1<CDATA<" + address + ">>></furl><ftype>" + type + "</ftype><size>" + size +
           "</size><seconds>" + seconds + "</seconds><size>" + displaySize + "</size><time>";
}

// A fresh object has no results: offset is overwritten from 7 to -2, GetPattern is empty and
// Replace gives empty text rather than its template.
TEST(RegexObject, ReadsBeforeAnyExecuteAreEmpty) {
    RegexObject re;
    int offset = 7;
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.SubmatchCount(), 0);
    EXPECT_EQ(re.MatchText(1, &offset), "");
    EXPECT_EQ(offset, -2);
    EXPECT_EQ(re.SubmatchText(1, 1), "");
    EXPECT_EQ(re.GetPattern(), "");
    EXPECT_EQ(re.Replace("x"), "");
}

// Execute's result tells whether the pattern compiled, not whether anything matched.
TEST(RegexObject, NoMatchIsStillASuccessfulExecute) {
    RegexObject re;
    EXPECT_TRUE(re.Execute("zzz", "abc"));
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.MatchText(1), "");
    EXPECT_EQ(re.SubmatchCount(), 0);
}

TEST(RegexObject, DefaultsIgnoreCaseAndFindEveryMatch) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("Video", "a VIDEO and a video"));
    EXPECT_EQ(re.MatchCount(), 2);
    EXPECT_EQ(re.MatchText(1), "VIDEO");
    EXPECT_EQ(re.MatchText(2), "video");

    // The third argument is caseSensitive; with it set, neither spelling equals the pattern's
    // mixed case.
    ASSERT_TRUE(re.Execute("Video", "a VIDEO and a video", /*caseSensitive=*/true));
    EXPECT_EQ(re.MatchCount(), 0);

    // The fifth argument turns global off, so only the first match is kept.
    ASSERT_TRUE(re.Execute("video", "a VIDEO and a video", false, true, /*global=*/false));
    EXPECT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.MatchText(1), "VIDEO");
}

TEST(RegexObject, QuoteEscapesStandForADoubleQuote) {
    // The pattern carries the same two-byte marker twice; left as it is, it matches nothing in the
    // page, and only with quoteEscapes set is it turned into a double quote.
    const Text pattern = "href=#\xD2\xFD\xBA\xC5(.*?)#\xD2\xFD\xBA\xC5";  // href=#引号(.*?)#引号
    const Text page = "<a href=\"/v/1\">";
    RegexObject re;
    ASSERT_TRUE(re.Execute(pattern, page));
    EXPECT_EQ(re.MatchCount(), 0);
    ASSERT_TRUE(re.Execute(pattern, page, false, true, true, /*quoteEscapes=*/true));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubmatchText(1, 1), "/v/1");
    // GetPattern gives the rewritten pattern, not the one passed to Execute.
    EXPECT_EQ(re.GetPattern(), "href=\"(.*?)\"");
}

TEST(RegexObject, DotNeverCrossesALineFeed) {
    RegexObject re;
    // The first a and c are split by a line feed, so the only match is a2c with group text 2.
    ASSERT_TRUE(re.Execute("a(.*?)c", "a1\nc a2c"));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubmatchText(1, 1), "2");
    ASSERT_TRUE(re.Execute("a.b", "a\rb a\nb"));
    EXPECT_EQ(re.MatchCount(), 1);  // a carriage return is an ordinary character
}

TEST(RegexObject, LazyGroupsTakeTheShortestText) {
    RegexObject re;
    // The lazy group stops at the first closing tag, so two matches come out instead of one that
    // spans both.
    ASSERT_TRUE(re.Execute("<b>(.*?)</b>", "<b>1</b><b>22</b>"));
    ASSERT_EQ(re.MatchCount(), 2);
    EXPECT_EQ(re.SubmatchText(1, 1), "1");
    EXPECT_EQ(re.SubmatchText(2, 1), "22");
}

TEST(RegexObject, GroupsThatTookNoPartAndNumbersOutOfRangeGiveEmptyText) {
    RegexObject re;
    // Only the second alternative takes part, so group 1 still counts in SubmatchCount but reads
    // empty.
    ASSERT_TRUE(re.Execute("(x)|(y)", "y"));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubmatchCount(), 2);
    EXPECT_EQ(re.SubmatchText(1, 1), "");
    EXPECT_EQ(re.SubmatchText(1, 2), "y");
    int offset = 0;
    // Each pair is out of range in one way: match 0, a match past MatchCount, group 0, a group
    // past SubmatchCount, and both negative; every one also sets offset to -2.
    for (auto [n, k] : std::vector<std::pair<int, int>>{{0, 1}, {2, 1}, {1, 0}, {1, 3}, {-1, -1}}) {
        EXPECT_EQ(re.SubmatchText(n, k, &offset), "") << n << "," << k;
        EXPECT_EQ(offset, -2);
    }
    EXPECT_EQ(re.MatchText(0), "");
    EXPECT_EQ(re.MatchText(2), "");
}

TEST(RegexObject, RejectedPatternGivesFalseAndEmptyReads) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("a", "aaa"));
    ASSERT_EQ(re.MatchCount(), 3);
    // A pattern that does not compile makes Execute return false and drops the three matches kept
    // from the previous call.
    EXPECT_FALSE(re.Execute("(unclosed", "(unclosed"));
    EXPECT_EQ(re.MatchCount(), 0);
    EXPECT_EQ(re.SubmatchCount(), 0);
    EXPECT_EQ(re.MatchText(1), "");
    EXPECT_EQ(re.SubmatchText(1, 1), "");
    EXPECT_EQ(re.Replace("x"), "");
}

TEST(RegexObject, EachExecuteReplacesThePreviousResults) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("(a)(b)", "ab ab"));
    ASSERT_EQ(re.MatchCount(), 2);
    ASSERT_TRUE(re.Execute("c", "xcx"));
    EXPECT_EQ(re.MatchCount(), 1);
    // Counts and texts come from the latest pattern only; the two groups of the earlier pattern
    // are gone.
    EXPECT_EQ(re.SubmatchCount(), 0);
    EXPECT_EQ(re.MatchText(2), "");
    EXPECT_EQ(re.SubmatchText(1, 1), "");
    EXPECT_EQ(re.GetPattern(), "c");
}

TEST(RegexObject, CopiesKeepTheirOwnResults) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("a(.)", "a1 a2"));
    // The copy is taken before re runs again and must keep its two matches and their group texts.
    RegexObject copy(re);
    ASSERT_TRUE(re.Execute("zz", "zz"));
    EXPECT_EQ(copy.MatchCount(), 2);
    EXPECT_EQ(copy.SubmatchText(2, 1), "2");
    // Replace works on the copy's own searched text: a1 and a2 each become a dash, and the space
    // between them stays.
    EXPECT_EQ(copy.Replace("-"), "- -");
    RegexObject assigned;
    assigned = copy;
    EXPECT_EQ(assigned.MatchText(1), "a1");
    EXPECT_EQ(re.MatchText(1), "zz");
}

// Of the four runs, the third has a line feed inside it, so only three match, and match numbers
// follow their order in the text.
TEST(RegexObject, SegmentPatternReadsEveryRunInOrder) {
    const Text chinese = "\xD6\xD0\xCE\xC4";  // 中文
    const Text answer =
        "<title> <1<CDATA<" + chinese + ">>></title>\n" +
        SegmentRun("http://f/1/" + kYang + kYin + ".flv", "flv", "100", "10.5", "1.2M") +
        "</time>\n" +
        SegmentRun("http://f/2/" + kTu + kShang + ".flv", "FLV", "200", "20", chinese + "2M") +
        "</time>\n" +
        // A line break inside a run: this one is not a segment.
        "<furl><1<CDATA<http://f/x>>></furl><ftype>flv</ftype>\n<size>1</size>"
        "<seconds>1</seconds><size>1</size><time>\n" +
        SegmentRun("http://f/3.flv", "flv", "300", "30", "3M") + "</time>";
    RegexObject re;
    ASSERT_TRUE(re.Execute(kSegmentPattern, answer));
    ASSERT_EQ(re.MatchCount(), 3);
    EXPECT_EQ(re.SubmatchCount(), 5);
    // The addresses hold the characters whose trail bytes look like punctuation; group 1 must
    // return them byte for byte.
    EXPECT_EQ(re.SubmatchText(1, 1), "http://f/1/" + kYang + kYin + ".flv");
    EXPECT_EQ(re.SubmatchText(1, 5), "1.2M");
    EXPECT_EQ(re.SubmatchText(2, 1), "http://f/2/" + kTu + kShang + ".flv");
    EXPECT_EQ(re.SubmatchText(2, 2), "FLV");
    EXPECT_EQ(re.SubmatchText(2, 5), chinese + "2M");
    EXPECT_EQ(re.SubmatchText(3, 1), "http://f/3.flv");
    EXPECT_EQ(re.SubmatchText(3, 3), "300");
    EXPECT_EQ(re.SubmatchText(3, 4), "30");
}

TEST(RegexObject, DoubleByteCharactersAreMatchedWhole) {
    RegexObject re;
    // The bracket-like trail bytes inside kYang and kYin must not count, so the match is the real
    // bracket pair and group 1 is exactly kYin.
    ASSERT_TRUE(re.Execute("\\[(.*?)\\]", kYang + "[" + kYin + "]" + kTu));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubmatchText(1, 1), kYin);
    ASSERT_TRUE(re.Execute("a", kShang + kShang));  // case ignored, yet no 'A' inside 丄
    EXPECT_EQ(re.MatchCount(), 0);
    // The pattern is one escaped backslash; the backslash-like byte inside kTu is not matched.
    ASSERT_TRUE(re.Execute("\\\\", kTu));
    EXPECT_EQ(re.MatchCount(), 0);
    // A Chinese literal in the pattern.
    ASSERT_TRUE(re.Execute("\xB1\xEA(.*?)\xCE\xB2", "x\xB1\xEA" + kShang + "\xCE\xB2"));
    ASSERT_EQ(re.MatchCount(), 1);
    EXPECT_EQ(re.SubmatchText(1, 1), kShang);
}

TEST(RegexObject, ByteOffsetsPointAtTheMatchInTheSearchedText) {
    const Text text =
        "\xD6\xD0\xCE\xC4"
        "ab"
        "\xD6\xD0"
        "ab";  // 中文ab中ab
    RegexObject re;
    ASSERT_TRUE(re.Execute("a(b)", text));
    ASSERT_EQ(re.MatchCount(), 2);
    int offset = -1;
    EXPECT_EQ(re.MatchText(1, &offset), "ab");
    // The four bytes of the two leading characters put the first ab at byte 4.
    EXPECT_EQ(offset, 4);
    EXPECT_EQ(re.MatchText(2, &offset), "ab");
    // The first ab, then a two-byte character, put the second ab at byte 8, and its group b at
    // byte 9.
    EXPECT_EQ(offset, 8);
    EXPECT_EQ(re.SubmatchText(2, 1, &offset), "b");
    EXPECT_EQ(offset, 9);
    EXPECT_EQ(re.MatchText(1, &offset), "ab");  // asking backwards works too
    EXPECT_EQ(offset, 4);

    // A group's offset is its own, even when its text occurs earlier in the match.
    ASSERT_TRUE(re.Execute("a(.)c(.)", "xabcb"));
    // The match abcb starts at byte 1; group 2 is the b at byte 4, not the earlier b at byte 2.
    EXPECT_EQ(re.SubmatchText(1, 2, &offset), "b");
    EXPECT_EQ(offset, 4);
    // A group that took no part reports the match's offset.
    ASSERT_TRUE(re.Execute("(x)|(y)", "..y"));
    EXPECT_EQ(re.SubmatchText(1, 1, &offset), "");
    // The match y starts at byte 2, so group 1, which took no part, reports 2.
    EXPECT_EQ(offset, 2);
}

TEST(RegexObject, EmptyMatchesAdvance) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("x*",
                           "a\xD6\xD0"
                           "b"));
    // The text is four bytes with five byte positions, yet only four empty matches occur, because
    // the position between the two bytes of the middle character is skipped.
    EXPECT_EQ(re.MatchCount(), 4);  // before a, before 中, before b, at the end
    // An empty pattern on empty text still gives one empty match.
    ASSERT_TRUE(re.Execute("", ""));
    EXPECT_EQ(re.MatchCount(), 1);
}

TEST(RegexObject, MultilineSwitchesLineAnchors) {
    RegexObject re;
    // Multiline is on by default, so ^ also matches right after the line feed.
    ASSERT_TRUE(re.Execute("^b", "a\nb"));
    EXPECT_EQ(re.MatchCount(), 1);
    ASSERT_TRUE(re.Execute("^b", "a\nb", false, /*multiline=*/false));
    EXPECT_EQ(re.MatchCount(), 0);
}

TEST(RegexObject, ReplaceExpandsGroupsAndLeavesTheSearchedText) {
    RegexObject re;
    ASSERT_TRUE(re.Execute("a(b)", "xAbyab"));
    // There are two matches, Ab at byte 1 and ab at byte 4: $1 gives the group, $& the whole match
    // and $$ one dollar sign, while $2 (no such group) and a lone $ stay literal.
    EXPECT_EQ(re.Replace("[$1|$&|$$|$2|$]"), "x[b|Ab|$|$2|$]y[b|ab|$|$2|$]");
    // $` is all text before the match: x for the first match, xAby for the second.
    EXPECT_EQ(re.Replace("<$`>"), "x<x>y<xAby>");
    // $' is all text after the match: yab for the first match, nothing for the last.
    EXPECT_EQ(re.Replace("<$'>"), "x<yab>y<>");
    // Replace only builds a new string; the stored matches stay as they were.
    EXPECT_EQ(re.MatchCount(), 2);
    // An empty template deletes each match, leaving x and y.
    EXPECT_EQ(re.Replace(""), "xy");
    ASSERT_TRUE(re.Execute("a(b)", "xAbyab", false, true, /*global=*/false));
    // With global off only the first match, Ab, is replaced, and the later ab stays.
    EXPECT_EQ(re.Replace("\xD6\xD0"), "x\xD6\xD0yab");
}

TEST(RegexObject, MalformedTextDoesNotBreakMatching) {
    RegexObject re;
    const Text text =
        "id_1\xFF\xFF"
        "id_2\x95";  // a lead byte without trail at the end
    // The stray 0xFF bytes and the unfinished lead byte at the end do not stop the scan; both ids
    // are still found.
    ASSERT_TRUE(re.Execute("id_(\\d)", text));
    ASSERT_EQ(re.MatchCount(), 2);
    EXPECT_EQ(re.SubmatchText(2, 1), "2");
}

}  // namespace
}  // namespace flvgrab
