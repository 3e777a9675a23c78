/*
 * Tests RunPageWork on pages already fetched and classified, in the cases that need no network. A
 * paid page yields nothing, channel and show pages yield their listing rows, and an empty page is
 * an empty show listing. The sink's onRow callback gets each row as it is made, so the tests check
 * that it sees exactly the rows of the result.
 */
#include "resolve/Analyze.h"

#include <gtest/gtest.h>

namespace flvgrab {
namespace {

// Work that needs no network: the paid refusal and the two listings.
TEST(RunPageWorkTest, PaidPageDoesNothing) {
    FetchedPage page{
        Utf8ToAnsi("该视频为付费视频 <a title=\"t\" target=\"video\"  href=\"x\"></a>"),
        PageKind::Paid};
    int calls = 0;
    AnalyzeSink sink;
    sink.onRow = [&calls](const ListingRow&) { ++calls; };
    const Analysis analysis = RunPageWork(page, "", Quality::Standard, {}, sink);
    EXPECT_EQ(analysis.kind, PageKind::Paid);
    EXPECT_TRUE(analysis.videos.empty());
    EXPECT_EQ(calls, 0);
}

TEST(RunPageWorkTest, ListingPagesReportRowsAsTheyAreMade) {
    const Text channelLink = "<a title=\"c\" target=\"video\"  href=\"/c\"></a>";
    const Text showLink =
        "<li><a href=\"http://v.youku.com/v_show/id_S.html\" title=\"s\" charset=\"x\" "
        "target=\"_blank\">s</a></li>";
    // Both link forms sit on one page, and the kind chooses which listing runs, so each case gets
    // only its own row.
    const Text both = channelLink + showLink;
    struct Case {
        PageKind kind;
        ListingRow row;
    };
    for (const Case& c : {Case{PageKind::Channel, {"c", "/c"}},
                          Case{PageKind::Show, {"s", "http://v.youku.com/v_show/id_S.html"}}}) {
        std::vector<ListingRow> seen;
        AnalyzeSink sink;
        sink.onRow = [&seen](const ListingRow& row) { seen.push_back(row); };
        const Analysis analysis = RunPageWork({both, c.kind}, "", Quality::Standard, {}, sink);
        EXPECT_EQ(analysis.kind, c.kind);
        EXPECT_FALSE(analysis.pageEmpty);
        EXPECT_EQ(analysis.videos, std::vector<ListingRow>{c.row});
        EXPECT_EQ(seen, analysis.videos);
    }
}

TEST(RunPageWorkTest, EmptyPageIsAnEmptyShowListing) {
    // No sink is passed here; ClassifyPage gives Show for an empty page.
    const Analysis analysis = RunPageWork({"", ClassifyPage("")}, "", Quality::Standard, {});
    EXPECT_EQ(analysis.kind, PageKind::Show);
    EXPECT_TRUE(analysis.pageEmpty);
    EXPECT_TRUE(analysis.videos.empty());
}

}  // namespace
}  // namespace flvgrab
