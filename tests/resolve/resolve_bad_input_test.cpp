// Hostile pages and answers: huge, many links, zero bytes, broken UTF-8. Results must still be
// the specified ones; speed and memory are measured by the benchmarks.
#include "resolve/Analyze.h"

#include <gtest/gtest.h>

#include <string>

namespace flvgrab {
namespace {

// Builds one channel-page link whose title is t followed by i and whose address is /v followed by
// i, so row i is expected to read {"t<i>", "/v<i>"}.
std::string ChannelLink(int i) {
    return "<a title=\"t" + std::to_string(i) + "\" target=\"video\"  href=\"/v" +
           std::to_string(i) + "\"></a>";
}

TEST(BadInputTest, HundredThousandChannelLinksAllListedInOrder) {
    // This heading decides the kind; when it is cut off, as in ZeroByteEndsThePage, the same links
    // are classified as a show page.
    std::string page = "<h3>最新发布</h3>\n";
    constexpr int kLinks = 100000;
    // Odd-numbered links end a line and even-numbered ones share a line with the next link, so
    // both layouts must be listed.
    for (int i = 0; i < kLinks; ++i) page += ChannelLink(i) + (i % 2 ? "\n" : "");
    const Text text = Utf8ToAnsi(page);
    ASSERT_EQ(ClassifyPage(text), PageKind::Channel);
    const std::vector<ListingRow> rows = ListChannelPage(text);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kLinks));
    EXPECT_EQ(rows[0], (ListingRow{"t0", "/v0"}));
    // A row from the middle checks that order holds all the way through, not only at the two ends.
    EXPECT_EQ(rows[54321], (ListingRow{"t54321", "/v54321"}));
    EXPECT_EQ(rows.back(), (ListingRow{"t99999", "/v99999"}));
}

TEST(BadInputTest, TenMegabyteAnswerOnOneLine) {
    std::string answer = "<title> <![CDATA[长]]></title>";
    int runs = 0;
    // Runs are appended to one line until it passes 10 MiB; runs counts them, and each run is
    // followed by 400 bytes of filler.
    while (answer.size() < 10 * 1024 * 1024) {
        const std::string n = std::to_string(runs++);
        answer += "<furl><![CDATA[http://f/" + n + "!.flv]]></furl><ftype>flv</ftype><size>" + n +
                  "</size><seconds>1</seconds><size>" + n + "K</size><time>x</time>" + "<pad>" +
                  std::string(400, 'p') + "</pad>";
    }
    const Resolution resolution = ReadServiceAnswer(Utf8ToAnsi(answer));
    EXPECT_EQ(AnsiToUtf8(resolution.title), "长");
    // Every run yields one record, in order, and the last record's display size is its run number
    // followed by K.
    ASSERT_EQ(resolution.records.size(), static_cast<std::size_t>(runs));
    EXPECT_EQ(resolution.records.back().address, "http://f/" + std::to_string(runs - 1) + "1.flv");
    EXPECT_EQ(resolution.records.back().displaySize, std::to_string(runs - 1) + "K");
}

TEST(BadInputTest, TenMegabyteLineOfUnclosedRunsGivesNothing) {
    std::string answer;
    while (answer.size() < 10 * 1024 * 1024) answer += "<furl><![CDATA[x]]></furl><ftype>";
    const Resolution resolution = ReadServiceAnswer(answer);
    // With no complete run and no title marker, the title holds the missing-marker value and no
    // records come out.
    EXPECT_EQ(resolution.title, kLeftMarkerMissing);
    EXPECT_TRUE(resolution.records.empty());
}

TEST(BadInputTest, ZeroByteEndsThePage) {
    // The body is cut at its first zero byte, so markers and links after it are not seen.
    const std::string body = ChannelLink(1) + std::string(1, '\0') + "最新发布" + ChannelLink(2);
    const Text text = Utf8ToAnsi(body);
    EXPECT_EQ(ClassifyPage(text), PageKind::Show);
    EXPECT_TRUE(ListShowPage(text).empty());
    EXPECT_EQ(ListChannelPage(text), (std::vector<ListingRow>{{"t1", "/v1"}}));
}

TEST(BadInputTest, BrokenUtf8DoesNotDisturbTheRestOfThePage) {
    const std::string page =
        "\xFF\xFE\xC3 最新发布 <a title=\"a\xE4\xB8\" target=\"video\"  "
        "href=\"/x\"></a>\xF0\x9F <a title=\"好\" target=\"video\"  "
        "href=\"/y\xC0\xAF\"></a>\xED\xA0\x80";
    const Text text = Utf8ToAnsi(page);
    EXPECT_EQ(ClassifyPage(text), PageKind::Channel);
    const std::vector<ListingRow> rows = ListChannelPage(text);
    // The broken bytes around and inside the links must not drop either row.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].title.substr(0, 1), "a");
    EXPECT_EQ(rows[0].address, "/x");
    EXPECT_EQ(AnsiToUtf8(rows[1].title), "好");
    EXPECT_EQ(rows[1].address.substr(0, 2), "/y");
    // Converting each title out and back must give the same bytes, which holds only when whatever
    // replaced the broken input is valid in the code page.
    for (const ListingRow& row : rows) {
        // Whatever replaced the broken bytes is valid text of the code page.
        EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(row.title)), row.title);
    }
}

TEST(BadInputTest, FiftyMegabytePageWithoutMarkersIsAnEmptyShowListing) {
    std::string chunk;
    // A chunk is a thousand link openings that never close, followed by a line feed; repeated to
    // about 50 MiB, the page has neither markers nor complete links.
    for (int i = 0; i < 1000; ++i) chunk += "<li><a href=\"http://v.youku.com/v_show/id_";
    chunk += "中文\n";
    std::string page;
    page.reserve(50 * 1024 * 1024 + chunk.size());
    while (page.size() < 50 * 1024 * 1024) page += chunk;
    const Text text = Utf8ToAnsi(page);
    EXPECT_EQ(ClassifyPage(text), PageKind::Show);
    EXPECT_TRUE(ListShowPage(text).empty());
}

}  // namespace
}  // namespace flvgrab
