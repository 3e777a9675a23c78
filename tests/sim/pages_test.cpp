// The video site's pages: each kind carries its markers and links exactly where the front ends
// look, amid lookalikes that must not be taken.
#include "HttpClient.h"
#include "net/CurlSetup.h"
#include "net/PageFetcher.h"
#include "site/Endpoints.h"
#include "support/Sitesim.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace flvgrab::test {
namespace {

// These three strings are what the front ends search pages for. The tests check where each one
// appears and where it must not.
const std::string kPaid = "该视频为付费视频";
const std::string kChannel = "最新发布";
const std::string kSingle = "<!--标题 播放器 播放列表-->";

// Every match of a pattern with the listing options (case ignored, "." stops at line ends).
std::vector<std::vector<std::string>> AllMatches(const std::string& pattern,
                                                 const std::string& text, int groups) {
    // Matching is case-insensitive. RE2's default options keep "." from matching a newline, so no
    // match spans lines.
    RE2::Options options;
    options.set_case_sensitive(false);
    // RE2 fails FindAndConsumeN when groups exceeds the pattern's capture count, so a wrong count
    // yields no rows and the size assertions catch it.
    RE2 re(pattern, options);
    EXPECT_TRUE(re.ok()) << re.error();
    std::vector<std::vector<std::string>> out;
    std::vector<std::string> g(groups);
    std::vector<RE2::Arg> args(groups);
    std::vector<RE2::Arg*> argp(groups);
    // Each RE2::Arg points at its string in g, and argp points at the Args, as FindAndConsumeN
    // takes them. g must therefore not be resized after this loop.
    for (int i = 0; i < groups; ++i) {
        args[i] = &g[i];
        argp[i] = &args[i];
    }
    // FindAndConsumeN moves input past each match, so the next search starts after it and rows
    // come out in page order.
    re2::StringPiece input(text);
    while (RE2::FindAndConsumeN(&input, re, argp.data(), groups)) out.push_back(g);
    return out;
}

std::string ChannelPattern() {
    // The two spaces before href are part of the pattern, so a lookalike with one space does not
    // match.
    return R"re(<a title="(.*?)" target="video"  href="(.*?)"></a>)re";
}

std::string ShowPattern() {
    // There are four groups: video id, title, charset, and link text. The host is fixed to
    // VideoPageHost.
    return std::string(R"re(<li><a href="http://)re") + VideoPageHost +
           R"re(/v_show/id_(.*?).html" title="(.*?)" charset="(.*?)" target="_blank">(.*?)</a></li>)re";
}

// Pages come through the program's own fetcher, routed to this sitesim.
class PagesTest : public SitesimTest {
  protected:
    // The base SetUp runs first, as sim() is used right after. The connect-to list then sends the
    // program's own fetches to this sitesim.
    void SetUp() override {
        SitesimTest::SetUp();
        SetConnectToList({sim().ConnectTo()});
    }
    std::string Fetch(const std::string& address) { return PageFetcher(address); }
};

TEST_F(PagesTest, SingleVideoPageCarriesOnlyTheSingleVideoMarker) {
    // The page is fetched by the program's fetcher, so it arrives exactly as the front ends would
    // see it.
    const std::string page = Fetch(Sitesim::VideoPageAddress("XNzM0MTI2NDM2"));
    EXPECT_NE(page.find(kSingle), std::string::npos);
    EXPECT_EQ(page.find(kPaid), std::string::npos);
    EXPECT_EQ(page.find(kChannel), std::string::npos);
    EXPECT_NE(page.find("城市夜景 延时摄影 第一部"), std::string::npos);
    EXPECT_NE(page.find("<script"), std::string::npos);

    // It went to the video host, as the fetcher sends it.
    auto log = sim().Requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].host, VideoPageHost);
    EXPECT_EQ(log[0].path, "/v_show/id_XNzM0MTI2NDM2.html");

    // A direct client checks the status and content type, which the fetcher's returned text does
    // not show.
    HttpClient client(sim());
    Reply r = client.Get(Sitesim::VideoPageAddress("XNzM0MTI2NDM2"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(PagesTest, PaidVideoPageCarriesThePaidMarkerBeforeAnythingElseMatters) {
    // A paid page also carries the single-video marker, so a reader must check for the paid marker
    // first.
    const std::string page = Fetch(Sitesim::VideoPageAddress("XNzQ5ODc2NTQw"));
    EXPECT_NE(page.find(kPaid), std::string::npos);
    EXPECT_NE(page.find(kSingle), std::string::npos);  // a paid page is a video page too
    EXPECT_EQ(page.find(kChannel), std::string::npos);
}

TEST_F(PagesTest, ChannelPageListsItsFiveVideosAndNoLookalike) {
    const std::string page = Fetch(Sitesim::ChannelPageAddress("u/UMjA0NzE2NjY4"));
    EXPECT_NE(page.find(kChannel), std::string::npos);
    EXPECT_EQ(page.find(kPaid), std::string::npos);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"城市夜景 延时摄影 第一部", "XNzM0MTI2NDM2"},
        {"周末vlog：去郊外骑车", "XNzUzMTU5MjY0"},
        {"测试视频! [第2集]  昜乚　全角空格 Special", "XNzQ1Njc4OTEy"},
        {"美食探店 第三期", "XNzU2NDgyOTEw"},
        {"一分钟短片", "XNzQxMjM0NTY4"},
    };
    // There are two groups, title and href. The rows must match the expected list in page order,
    // and each href must be the full video page address.
    auto rows = AllMatches(ChannelPattern(), page, 2);
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], expected[i].first);
        EXPECT_EQ(rows[i][1], Sitesim::VideoPageAddress(expected[i].second));
    }
    // The lookalikes are there (one space, other order, broken line), just not listable.
    for (const char* decoy : {"XMTAwMDAwMDAw", "XMTAwMDAwMDAx", "XMTAwMDAwMDAy"}) {
        EXPECT_NE(page.find(decoy), std::string::npos) << decoy;
    }
}

TEST_F(PagesTest, ShowPageListsItsSevenEpisodesAndCarriesNoMarker) {
    const std::string page = Fetch(Sitesim::ShowPageAddress("z4f1c3ab8e3c411e2b2ac"));
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find(kPaid), std::string::npos);
    EXPECT_EQ(page.find(kChannel), std::string::npos);
    EXPECT_EQ(page.find(kSingle), std::string::npos);

    const std::vector<std::string> ids = {"XNzYxMDI5Mzg0", "XNzY0ODM5MjAx", "XNzY4MjAxOTQ3",
                                          "XNzcxOTMwNDYy", "XNzc1MDI4NDYx", "XNzc4MzkyMDE0",
                                          "XNzgxNzQ2MjA1"};
    // Column 0 is the id and column 1 the title. The titles differ only in the number, i + 1.
    auto rows = AllMatches(ShowPattern(), page, 4);
    ASSERT_EQ(rows.size(), ids.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][0], ids[i]);
        EXPECT_EQ(rows[i][1], "都市情缘 第" + std::to_string(i + 1) + "集");
    }
    for (const char* decoy : {"XMTAwMDAwMDEw", "XMTAwMDAwMDEx"}) {
        EXPECT_NE(page.find(decoy), std::string::npos) << decoy;
    }
    // Some episodes share a line, as the two-on-a-line case needs.
    EXPECT_NE(page.find("</a></li><li><a href="), std::string::npos);
}

TEST_F(PagesTest, PlayerPageShowsTitleAndId) {
    const std::string page = Fetch(Sitesim::PlayerAddress("XNzQxMjM0NTY4"));
    EXPECT_NE(page.find("<h1 id=\"title\">一分钟短片</h1>"), std::string::npos);
    EXPECT_NE(page.find("XNzQxMjM0NTY4"), std::string::npos);

    HttpClient client(sim());
    // An unknown player id gives 404, and the id is repeated in the body.
    Reply missing = client.Get(Sitesim::PlayerAddress("XNoSuchVideo"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("XNoSuchVideo"), std::string::npos);
}

TEST_F(PagesTest, UnknownPagesAndHostsAreNotFoundWithoutMarkers) {
    HttpClient client(sim());
    for (const std::string& url :
         {Sitesim::VideoPageAddress("XNoSuchVideo"), Sitesim::ChannelPageAddress("u/nobody"),
          Sitesim::ShowPageAddress("znothing"), std::string("http://elsewhere.example/")}) {
        // Each address, including a host the sitesim does not serve, gives 404. The fetcher's copy
        // of the error page must carry neither marker.
        EXPECT_EQ(client.Get(url).status, 404) << url;
        const std::string page = Fetch(url);  // the fetcher hands back the error page itself
        EXPECT_EQ(page.find(kSingle), std::string::npos) << url;
        EXPECT_EQ(page.find(kChannel), std::string::npos) << url;
    }
}

}  // namespace
}  // namespace flvgrab::test
