/*
 * Tests turning a video page address into a playback plan against a local site simulator, and the
 * two helpers beneath it: reading a segment length from text and writing the playlist JSON. The
 * fixture points the connect-to list at the simulator before each test and clears it afterwards,
 * so requests for the site's hosts reach the simulator. Plan only builds the page address for an
 * id and passes it to PlanPlayback with the chosen quality and service settings.
 */
#include "play/PlayPlan.h"

#include "net/CurlSetup.h"
#include "settings/Settings.h"
#include "support/Sitesim.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace flvgrab {
namespace {

using test::Sitesim;

class PlayPlanTest : public test::SitesimTest {
  protected:
    void SetUp() override {
        SitesimTest::SetUp();
        // Set after the base SetUp, so the simulator already exists and its ConnectTo value is
        // known.
        SetConnectToList({sim().ConnectTo()});
    }
    void TearDown() override {
        // Cleared before the base TearDown, so no later test keeps routing its requests to this
        // simulator.
        SetConnectToList({});
        SitesimTest::TearDown();
    }
    PlayPlan Plan(const std::string& id, Quality quality = Quality::Standard,
                  ServiceSettings settings = DefaultServiceSettings()) {
        return PlanPlayback(Sitesim::VideoPageAddress(id), quality, settings);
    }
};

// The segments of either quality, in order, with their lengths from the service's answer.
TEST_F(PlayPlanTest, ResolvedVideoPlaysItsSegments) {
    struct Case {
        Quality quality;
        std::vector<std::string> files;
        double seconds;
    };
    const Case cases[] = {
        {Quality::Standard, {"lo-00.flv", "lo-01.flv", "lo-02.flv"}, 2},
        {Quality::High, {"hi-00.flv", "hi-01.flv", "hi-02.flv"}, 3},
    };
    for (const Case& c : cases) {
        // Both cases use the same video id; only the quality changes which files and lengths come
        // back.
        const PlayPlan plan = Plan("XNzM0MTI2NDM2", c.quality);
        ASSERT_EQ(plan.outcome, PlayOutcome::Play);
        ASSERT_EQ(plan.segments.size(), c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(plan.segments[i].address, Sitesim::FileAddress(c.files[i]));
            EXPECT_EQ(plan.segments[i].seconds, c.seconds);
        }
        // The plan's title is in the local code page, so it is converted to UTF-8 before the
        // comparison.
        EXPECT_EQ(AnsiToUtf8(plan.title), "城市夜景 延时摄影 第一部");
    }
}

// A paid page is refused whatever the service says; no segment, for an unknown video or a
// service that cannot be reached, falls back to the site's player.
TEST_F(PlayPlanTest, PaidAndUnplayableVideos) {
    EXPECT_EQ(Plan("XNzQ5ODc2NTQw").outcome, PlayOutcome::Paid);

    const PlayPlan unknown = Plan("XNoSuchVideo");
    EXPECT_EQ(unknown.outcome, PlayOutcome::Fallback);
    EXPECT_TRUE(unknown.segments.empty());
    // The fallback player address is built from the id in the page address, even when the service
    // knows nothing of that id.
    EXPECT_EQ(unknown.playerAddress, "http://player.youku.com/player.php/sid/XNoSuchVideo/v.swf");

    ServiceSettings away = DefaultServiceSettings();
    // Nothing listens on port 1 of the loopback address, so the connection fails, and the plan
    // falls back instead of failing.
    away.host = "127.0.0.1:1";  // nothing listens there
    const PlayPlan unreachable = Plan("XNzM0MTI2NDM2", Quality::Standard, away);
    EXPECT_EQ(unreachable.outcome, PlayOutcome::Fallback);
    EXPECT_EQ(unreachable.playerAddress,
              "http://player.youku.com/player.php/sid/XNzM0MTI2NDM2/v.swf");
}

TEST(SegmentSeconds, ReadsPlainDecimalNumbersOnly) {
    // Only unsigned plain decimals are read, with surrounding spaces allowed. A sign, an exponent,
    // a suffix or a word such as nan gives 0, which PlaylistJson treats as a missing length.
    const std::pair<const char*, double> cases[] = {
        {"2", 2},  {"196.5", 196.5}, {" 7 ", 7}, {"", 0},    {"abc", 0},
        {"-3", 0}, {"1e3", 0},       {"12s", 0}, {"nan", 0}, {"0.040", 0.04},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_DOUBLE_EQ(SegmentSeconds(text), seconds) << text;
    }
}

TEST(PlaylistJson, NamesSegmentsByIndexWithTheirLengths) {
    // Lengths in seconds become whole milliseconds. 2.5 gives 2500 and 0.04 gives 40, and the
    // total of 2 + 2.5 + 0.04 gives 4540.
    auto known = nlohmann::json::parse(PlaylistJson("flv", {2, 2.5, 0.04}));
    EXPECT_EQ(known["kind"], "flv");
    ASSERT_EQ(known["segments"].size(), 3u);
    // Each segment's url is seg/ followed by its index, not the file's own address.
    EXPECT_EQ(known["segments"][1]["url"], "seg/1");
    EXPECT_EQ(known["segments"][1]["duration"], 2500);
    EXPECT_EQ(known["segments"][2]["duration"], 40);
    EXPECT_EQ(known["duration"], 4540);

    // One length missing: none is given, the player reads them from the files.
    auto unknown = nlohmann::json::parse(PlaylistJson("flv", {2, 0}));
    EXPECT_FALSE(unknown.contains("duration"));
    EXPECT_FALSE(unknown["segments"][0].contains("duration"));
    EXPECT_EQ(unknown["segments"][1]["url"], "seg/1");

    // A single zero length still yields one segment entry, and the kind is passed through
    // unchanged.
    auto file = nlohmann::json::parse(PlaylistJson("mp4", {0}));
    EXPECT_EQ(file["kind"], "mp4");
    EXPECT_EQ(file["segments"].size(), 1u);
}

}  // namespace
}  // namespace flvgrab
