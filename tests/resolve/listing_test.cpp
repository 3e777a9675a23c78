/*
 * Tests the two listing readers, which pull title and address pairs out of page text by fixed
 * patterns, one per page kind. Each case is written in UTF-8 and converted to the local code page
 * before the reader runs, and the expected rows are converted the same way, so the comparison
 * happens in the reader's encoding. The patterns match within one line, need attributes in a set
 * order with exact spacing, and ignore letter case. Every match is kept in page order, duplicates
 * included, and an optional callback gets each row as it is found.
 */
#include "resolve/Listing.h"

#include <gtest/gtest.h>

#include <vector>

namespace flvgrab {
namespace {

struct ListCase {
    const char* name;
    const char* pageUtf8;
    std::vector<std::pair<const char*, const char*>> rowsUtf8;  // title, address
};

// Converts each UTF-8 title and address pair into a ListingRow in the local code page, keeping
// their order.
std::vector<ListingRow> Rows(const std::vector<std::pair<const char*, const char*>>& utf8) {
    std::vector<ListingRow> rows;
    for (const auto& [title, address] : utf8)
        rows.push_back({Utf8ToAnsi(title), Utf8ToAnsi(address)});
    return rows;
}

class ChannelListingTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ChannelListingTest, ListsTheLinksOfThePattern) {
    EXPECT_EQ(ListChannelPage(Utf8ToAnsi(GetParam().pageUtf8)), Rows(GetParam().rowsUtf8));
}

// A channel link needs title, then target="video", then exactly two spaces before href. A single
// space, another target or a line break inside the tag drops the link, and the address is kept as
// written, even a relative one.
INSTANTIATE_TEST_SUITE_P(
    Pages, ChannelListingTest,
    ::testing::Values(
        ListCase{
            "TwoLinksOnOneLineInOrder",
            R"(<a title="第一" target="video"  href="http://v.youku.com/v_show/id_A.html"></a>)"
            R"(<a title="第二" target="video"  href="http://v.youku.com/v_show/id_B.html"></a>)",
            {{"第一", "http://v.youku.com/v_show/id_A.html"},
             {"第二", "http://v.youku.com/v_show/id_B.html"}}},
        ListCase{"OneSpaceBeforeHrefIsNotListed",
                 R"(<a title="t" target="video" href="http://v.youku.com/v_show/id_A.html"></a>)",
                 {}},
        ListCase{"AddressKeptAsWritten",
                 R"(<a title="t" target="video"  href="/u/ab!c[1]"></a>)",
                 {{"t", "/u/ab!c[1]"}}},
        ListCase{"DuplicatesKept",
                 "<a title=\"t\" target=\"video\"  href=\"x\"></a>\n"
                 "<a title=\"t\" target=\"video\"  href=\"x\"></a>",
                 {{"t", "x"}, {"t", "x"}}},
        ListCase{"LinkBrokenOverTwoLinesIsNotListed",
                 "<a title=\"t\" target=\"video\"\n  href=\"x\"></a>",
                 {}},
        ListCase{
            "LetterCaseIgnored", R"(<A TITLE="T" TARGET="VIDEO"  HREF="X"></A>)", {{"T", "X"}}},
        ListCase{"OtherTargetIsNotListed", R"(<a title="t" target="_blank"  href="x"></a>)", {}},
        ListCase{"EmptyPage", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A show-page row takes its title from the title attribute, not the link text, and its address is
// rebuilt from the captured id.
class ShowListingTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ShowListingTest, ListsTheLinksOfThePattern) {
    EXPECT_EQ(ListShowPage(Utf8ToAnsi(GetParam().pageUtf8)), Rows(GetParam().rowsUtf8));
}

// The show pattern wants li, then href, title, charset and target="_blank" in that order on one
// line. The dots in the host and before html match any character, but the rebuilt address uses the
// fixed lower-case host with the id as captured, so id_Q1Zhtml becomes id_Q1.html.
INSTANTIATE_TEST_SUITE_P(
    Pages, ShowListingTest,
    ::testing::Values(
        ListCase{"TitleFromAttributeAddressRebuilt",
                 R"(<li><a href="http://v.youku.com/v_show/id_XMTE=.html" title="第1集 [高清]" )"
                 R"(charset="420-1" target="_blank">链接文字</a></li>)",
                 {{"第1集 [高清]", "http://v.youku.com/v_show/id_XMTE=.html"}}},
        ListCase{"DotsOfHostAndEndingMatchAnyCharacter",
                 R"(<li><a href="http://vXyoukuYcom/v_show/id_Q1Zhtml" title="t" charset="c" )"
                 R"(target="_blank">x</a></li>)",
                 {{"t", "http://v.youku.com/v_show/id_Q1.html"}}},
        ListCase{"LetterCaseIgnoredIdKeptAsCaptured",
                 R"(<LI><A HREF="HTTP://V.YOUKU.COM/V_SHOW/ID_AbC.HTML" TITLE="T" CHARSET="C" )"
                 R"(TARGET="_BLANK">X</A></LI>)",
                 {{"T", "http://v.youku.com/v_show/id_AbC.html"}}},
        ListCase{"AttributesInAnotherOrderAreNotListed",
                 R"(<li><a title="t" href="http://v.youku.com/v_show/id_A.html" charset="c" )"
                 R"(target="_blank">x</a></li>)",
                 {}},
        ListCase{"OtherHostIsNotListed",
                 R"(<li><a href="http://www.youku.com/v_show/id_A.html" title="t" charset="c" )"
                 R"(target="_blank">x</a></li>)",
                 {}},
        ListCase{"TwoOnOneLineAndADuplicate",
                 R"(<li><a href="http://v.youku.com/v_show/id_A.html" title="a" charset="c" )"
                 R"(target="_blank">x</a></li><li><a href="http://v.youku.com/v_show/id_B.html" )"
                 R"(title="b" charset="c" target="_blank">y</a></li>)"
                 "\n"
                 R"(<li><a href="http://v.youku.com/v_show/id_A.html" title="a" charset="c" )"
                 R"(target="_blank">x</a></li>)",
                 {{"a", "http://v.youku.com/v_show/id_A.html"},
                  {"b", "http://v.youku.com/v_show/id_B.html"},
                  {"a", "http://v.youku.com/v_show/id_A.html"}}},
        ListCase{"LinkBrokenOverTwoLinesIsNotListed",
                 "<li><a href=\"http://v.youku.com/v_show/id_A.html\" title=\"a\"\ncharset=\"c\" "
                 "target=\"_blank\">x</a></li>",
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds five links, one per line, titled and addressed a to e.
TEST(ListingTest, SinkGetsTheRowsInTheSameOrderAsTheResult) {
    Text page;
    for (char c = 'a'; c <= 'e'; ++c) {
        page += std::string("<a title=\"") + c + "\" target=\"video\"  href=\"" + c + "\"></a>\n";
    }
    std::vector<ListingRow> seen;
    // The callback form also returns its result; the rows the sink sees must match the plain
    // call's result, in order.
    ListChannelPage(page, [&seen](const ListingRow& row) { seen.push_back(row); });
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen.front().title, "a");
    EXPECT_EQ(seen.back().address, "e");
    EXPECT_EQ(seen, ListChannelPage(page));
}

}  // namespace
}  // namespace flvgrab
