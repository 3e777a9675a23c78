// A video whose title holds escape sequences and other control characters, as a hostile page
// could send it: every command shows them escaped on stdout and stderr, and --json still parses
// to the exact title.
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;

// Clears the screen, resets the terminal, rings, hides text behind a carriage return, forges a
// tab column and ends with DEL. (No "]": the service's title ends at the first one.)
const std::string kHostileTitle =
    "恶意\x1b[2J\x1b"
    "c标题\x07\r假\tX\x7f";
const std::string kShownTitle = "恶意\\x1b[2J\\x1bc标题\\x07\\x0d假\\x09X\\x7f";
constexpr const char* kVideo = "XHostile";
constexpr const char* kChannel = "u/UHostile";

// The first control byte in `text` other than the line ends and tabs of the output format
// itself, described for the failure message; empty when there is none.
std::string FirstControl(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        const bool control =
            (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F ||
            (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0);
        if (control) {
            return "byte " + std::to_string(byte) + " at " + std::to_string(i) +
                   " in: " + text.substr(i >= 40 ? i - 40 : 0, 80);
        }
    }
    return {};
}

class TerminalTextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const fs::path media = Sitesim::DefaultFixtures() / "media";
        json manifest;
        manifest["files"] = {
            {"h0.flv", {{"path", (media / "lo-00.flv").string()}, {"seconds", 2}}},
            {"h1.flv", {{"path", (media / "lo-01.flv").string()}, {"seconds", 2}}}};
        manifest["videos"] = json::array({{{"id", kVideo},
                                           {"title", kHostileTitle},
                                           {"segments", {{"0", {"h0.flv", "h1.flv"}}}}}});
        manifest["channels"] =
            json::array({{{"path", kChannel}, {"owner", "测试"}, {"videos", {kVideo}}}});
        manifest["shows"] = json::array();
        WriteFileBytes(site_ / "manifest.json", manifest.dump(1));
        Sitesim::Options options;
        options.manifest = site_ / "manifest.json";
        sim_ = std::make_unique<Sitesim>(options);
        fs::create_directories(work_);
    }

    ProgramResult Cli(std::vector<std::string> args) {
        std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim_->ConnectTo()};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv,
                          {{"no_proxy", "*"},
                           {"NO_PROXY", "*"},
                           {"HOME", (tmp_ / "home").string()},
                           {"XDG_CONFIG_HOME", (tmp_ / "config").string()}},
                          "/dev/null", work_.string());
    }

    TempDir tmp_;
    fs::path site_ = tmp_.path();
    fs::path work_ = tmp_ / "work";
    std::unique_ptr<Sitesim> sim_;
};

TEST_F(TerminalTextTest, AnalyzeShowsTheTitleEscapedInEveryForm) {
    const ProgramResult single = Cli({"analyze", Sitesim::VideoPageAddress(kVideo)});
    ASSERT_EQ(single.exitCode, 0) << single.err;
    EXPECT_EQ(FirstControl(single.out), "");
    EXPECT_EQ(FirstControl(single.err), "");
    // One line, one tab: the format's own.
    EXPECT_THAT(single.out, HasSubstr("title\t" + kShownTitle + "\n"));

    const ProgramResult listing = Cli({"analyze", Sitesim::ChannelPageAddress(kChannel)});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_EQ(FirstControl(listing.out), "");
    EXPECT_EQ(listing.out, kShownTitle + "\t" + Sitesim::VideoPageAddress(kVideo) + "\n");
}

TEST_F(TerminalTextTest, AnalyzeJsonStaysValidAndKeepsTheExactTitle) {
    for (const std::string& page :
         {Sitesim::VideoPageAddress(kVideo), Sitesim::ChannelPageAddress(kChannel)}) {
        const ProgramResult result = Cli({"analyze", "--json", page});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(FirstControl(result.out), "");
        const json parsed = json::parse(result.out);  // throws (fails) when not JSON
        const std::string title = parsed["title"].is_null()
                                      ? parsed["videos"].at(0)["title"].get<std::string>()
                                      : parsed["title"].get<std::string>();
        EXPECT_EQ(title, kHostileTitle) << page;
    }
}

TEST_F(TerminalTextTest, GetAndBatchPrintNoControlCharacter) {
    const ProgramResult get =
        Cli({"get", "--dir", (work_ / "get").string(), Sitesim::ChannelPageAddress(kChannel)});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(FirstControl(get.out), "");
    EXPECT_EQ(FirstControl(get.err), "");
    EXPECT_THAT(get.err, HasSubstr(kShownTitle));
    EXPECT_THAT(get.out, HasSubstr("1 of 1 video done\ndone\t"));

    const fs::path list = tmp_ / "list.txt";
    WriteFileBytes(list, Sitesim::VideoPageAddress(kVideo) + "\n");
    const ProgramResult batch =
        Cli({"batch", "--folder", (work_ / "batch").string(), list.string()});
    ASSERT_EQ(batch.exitCode, 0) << batch.err;
    EXPECT_EQ(FirstControl(batch.out), "");
    EXPECT_EQ(FirstControl(batch.err), "");
    EXPECT_THAT(batch.out, HasSubstr("line 1\tjoined\t"));
}

}  // namespace
}  // namespace flvgrab::test
