// flvgrab-cli analyze against sitesim: every page kind, every answer form, settings and errors.
#include "site/Endpoints.h"
#include "support/ResolveSite.h"
#include "support/RunProgram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace flvgrab::test {
namespace {

using ::testing::HasSubstr;

// Runs the flvgrab-cli binary's analyze subcommand as a child process against the sitesim fake
// site, then checks its stdout, stderr, exit code and the requests sitesim logged.
// AnalyzeCommandTest builds a fresh ResolveSite for each test, and its Cli helper puts the binary
// path and a --connect-to route ahead of the test's arguments. It also points XDG_CONFIG_HOME at
// the site's config folder, so a test can write a settings file there between calls. The
// AnalyzeOutputTest table pins the tab-separated text output byte for byte, while the other tests
// cover JSON output, paid videos, where settings come from, unreachable hosts and usage errors.
// The exit codes seen here are 0 for success, 1 for usage errors, 2 when nothing usable came back
// or a host was unreachable, and 3 for a paid video.
std::string Page(const std::string& id) {
    return Sitesim::VideoPageAddress(id);
}
std::string File(const std::string& name) {
    return Sitesim::FileAddress(name);
}

class AnalyzeCommandTest : public ::testing::Test {
  protected:
    // A new site per test keeps the request log and the settings folder empty at the start, which
    // the tests that read Requests() or write flvgrab.ini depend on.
    void SetUp() override { site_ = std::make_unique<ResolveSite>(); }

    // flvgrab-cli with the routing to sitesim and an empty settings folder, then args.
    ProgramResult Cli(std::vector<std::string> args, const std::string& connectTo = "") {
        // An empty connectTo means sitesim's own route; the unreachable-host test passes a route
        // to a closed port instead. The caller's args follow the route, so they may put global
        // options before or after "analyze".
        std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to",
                                      connectTo.empty() ? site_->sim().ConnectTo() : connectTo};
        argv.insert(argv.end(), args.begin(), args.end());
        // XDG_CONFIG_HOME is the only variable set here; tests place flvgrab/flvgrab.ini under it
        // to feed the program settings.
        return RunProgram(argv, {{"XDG_CONFIG_HOME", site_->configHome().string()}});
    }

    std::unique_ptr<ResolveSite> site_;
};

// One row of the text-output table: name becomes the gtest case name, args go after the route, and
// out must equal the whole of stdout.
struct TextCase {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;
};

class AnalyzeOutputTest : public AnalyzeCommandTest,
                          public ::testing::WithParamInterface<TextCase> {};

// Comparing stdout as a whole means a missing, extra or reordered row fails; stderr is printed
// only to explain an exit-code mismatch.
TEST_P(AnalyzeOutputTest, PrintsExactlyTheRows) {
    const ProgramResult result = Cli(GetParam().args);
    EXPECT_EQ(result.exitCode, GetParam().exitCode) << result.err;
    EXPECT_EQ(result.out, GetParam().out);
}

// The three-run video's page address, which appears as a listing row on both the channel and the
// show page, twice on the channel page.
const std::string kThreeRunsRow = Page(ResolveSite::kThreeRuns);

// Listing pages print "title<TAB>address" rows. A video page prints a title row, then one row per
// segment with address, type, byte size, seconds and display size. The display size is taken from
// the answer rather than computed: 11 bytes shows as 0.1K. Exit 2 goes with the service's
// not-found title or an empty listing.
INSTANTIATE_TEST_SUITE_P(
    Pages, AnalyzeOutputTest,
    ::testing::Values(
        // Lookalike links on the channel page (one space, other order, broken line) are skipped;
        // the duplicate stays.
        TextCase{"Channel",
                 {"analyze", Sitesim::ChannelPageAddress(ResolveSite::kChannel)},
                 0,
                 std::string("三段 视频\t") + kThreeRunsRow + "\n乕乚 腫誡　[测试!] 完\t" +
                     Page(ResolveSite::kOddTitle) + "\n三段 视频\t" + kThreeRunsRow + "\n"},
        TextCase{"Show",
                 {"analyze", Sitesim::ShowPageAddress(ResolveSite::kShow)},
                 0,
                 std::string("三段 视频\t") + kThreeRunsRow + "\n原始 答案\t" +
                     Page(ResolveSite::kRawAnswer) + "\n乕乚 腫誡　[测试!] 完\t" +
                     Page(ResolveSite::kOddTitle) + "\n"},
        // Three runs in answer order; the second size is the display size.
        TextCase{"ThreeRunsStandard",
                 {"analyze", Page(ResolveSite::kThreeRuns)},
                 0,
                 "title\t三段 视频\n" + File("seg-a.flv") + "\tflv\t1000\t2\t1.0K\n" +
                     File("seg-b.flv") + "\tflv\t2000\t2\t2.0K\n" + File("seg-c.flv") +
                     "\tflv\t3000\t2\t2.9K\n"},
        TextCase{"HighQualityAsksForDigitTwo",
                 {"analyze", "--quality", "hd", Page(ResolveSite::kThreeRuns)},
                 0,
                 "title\t三段 视频\n" + File("seg-c.flv") + "\tflv\t3000\t2\t2.9K\n"},
        // The title stops at its first real "]"; the double-byte characters whose trail byte is
        // "]" do not cut it. "!" in the address becomes "1".
        TextCase{"OddTitleAndBangInAddress",
                 {"analyze", Page(ResolveSite::kOddTitle)},
                 0,
                 "title\t乕乚 腫誡　[测试!\n" + File("seg1bang.flv") + "\tflv\t10\t2\t0.0K\n"},
        // A run with a line feed between its elements gives no row.
        TextCase{"RawAnswer",
                 {"analyze", Page(ResolveSite::kRawAnswer)},
                 0,
                 "title\t原始 答案\nhttp://f.test/r0.flv\tflv\t11\t1.5\t0.1K\n"
                 "http://f.test/r21x.flv?k=1\tmp4\t33\t3\t0.3K\n"},
        TextCase{"ServiceErrorAnswerHasNoSegment",
                 {"analyze", Page(ResolveSite::kNoSegments)},
                 2,
                 "title\t找不到左边的文本\n"},
        TextCase{"WrongTokenGivesNotFoundTitleAndNoRows",
                 {"--service-token", "0123456789abcdef0123456789abcdef", "analyze",
                  Page(ResolveSite::kThreeRuns)},
                 2,
                 "title\t找不到左边的文本\n"},
        // A 404 page holds no marker: an empty show listing.
        TextCase{"UnknownPageListsNothing", {"analyze", Page("XNoSuchVideo")}, 2, ""},
        // Global options may follow the subcommand too.
        TextCase{"OptionsAfterSubcommand",
                 {"analyze", "--service-token", "wrong", Page(ResolveSite::kThreeRuns)},
                 2,
                 "title\t找不到左边的文本\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AnalyzeCommandTest, PaidVideoIsRefusedOnStderr) {
    // A paid page gives exit 3, an empty stdout and the refusal text on stderr alone.
    const ProgramResult result = Cli({"analyze", Page(ResolveSite::kPaid)});
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "该视频为付费视频，无法解析或下载。\n");
    // The service was never asked.
    for (const LoggedRequest& request : site_->sim().Requests()) {
        // The paid marker sits on the video page itself, so the program refuses before ever
        // calling the service; every logged host must differ from the service host.
        EXPECT_NE(request.host, DefaultParsingServiceHost) << request.target;
    }
}

TEST_F(AnalyzeCommandTest, RequestCarriesTheEncodedAddressTokenAndQuality) {
    ASSERT_EQ(Cli({"analyze", "--quality", "hd", Page(ResolveSite::kThreeRuns)}).exitCode, 0);
    std::vector<std::string> serviceTargets;
    for (const LoggedRequest& request : site_->sim().Requests()) {
        // Only requests to the default service host are kept, and ElementsAre then demands exactly
        // one of them. The quality "hd" becomes the path segments "hd/2".
        if (request.host == DefaultParsingServiceHost) serviceTargets.push_back(request.target);
    }
    // base64 of "http:##v.youku.com/v_show/id_XThreeRuns.html"
    EXPECT_THAT(serviceTargets,
                ::testing::ElementsAre(
                    std::string("/token/") + DefaultServiceToken +
                    "/url/aHR0cDojI3YueW91a3UuY29tL3Zfc2hvdy9pZF9YVGhyZWVSdW5zLmh0bWw=/hd/2"));
}

// In JSON every segment field, numbers included, is a string. A show listing has a null title and
// a videos array of title/address objects. A paid video still writes an object to stdout, and an
// unknown page is reported as an empty show with exit 2.
TEST_F(AnalyzeCommandTest, JsonForEachKind) {
    using nlohmann::json;
    const ProgramResult single = Cli({"analyze", "--json", Page(ResolveSite::kRawAnswer)});
    EXPECT_EQ(single.exitCode, 0);
    EXPECT_EQ(json::parse(single.out),
              json::parse(R"({"kind": "single", "title": "原始 答案", "segments": [
                  {"address": "http://f.test/r0.flv", "type": "flv", "size": "11",
                   "seconds": "1.5", "display_size": "0.1K"},
                  {"address": "http://f.test/r21x.flv?k=1", "type": "mp4", "size": "33",
                   "seconds": "3", "display_size": "0.3K"}]})"));

    const ProgramResult show =
        Cli({"analyze", "--json", Sitesim::ShowPageAddress(ResolveSite::kShow)});
    EXPECT_EQ(show.exitCode, 0);
    const json shown = json::parse(show.out);
    EXPECT_EQ(shown["kind"], "show");
    // A show listing has no title of its own; the key is present but null.
    EXPECT_TRUE(shown["title"].is_null());
    ASSERT_EQ(shown["videos"].size(), 3u);
    EXPECT_EQ(shown["videos"][2], (json{{"title", ResolveSite::kOddTitleUtf8},
                                        {"address", Page(ResolveSite::kOddTitle)}}));

    const ProgramResult channel =
        Cli({"analyze", "--json", Sitesim::ChannelPageAddress(ResolveSite::kChannel)});
    EXPECT_EQ(json::parse(channel.out)["kind"], "channel");
    EXPECT_EQ(json::parse(channel.out)["videos"].size(), 3u);

    const ProgramResult paid = Cli({"analyze", "--json", Page(ResolveSite::kPaid)});
    EXPECT_EQ(paid.exitCode, 3);
    // Unlike the text form, which leaves stdout empty, the JSON form still prints a result object
    // for a paid video.
    EXPECT_EQ(json::parse(paid.out), json::parse(R"({"kind": "paid", "title": null})"));

    const ProgramResult none = Cli({"analyze", "--json", Page("XNoSuchVideo")});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(json::parse(none.out),
              json::parse(R"({"kind": "show", "title": null, "videos": []})"));
}

TEST_F(AnalyzeCommandTest, HostileAnswerGivesValidUtf8AndStopsAtTheZeroByte) {
    using nlohmann::json;
    const ProgramResult result = Cli({"analyze", "--json", Page(ResolveSite::kHostileAnswer)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // json::parse throws on invalid UTF-8, so reaching the next line already proves the output
    // encoding. The title checks then pin its first and last characters and the absence of any raw
    // 0xFF byte.
    const json answer = json::parse(result.out);  // throws on broken UTF-8
    const std::string title = answer["title"];
    EXPECT_EQ(title.rfind("坏", 0), 0u) << title;
    EXPECT_EQ(title.substr(title.size() - std::string("字节").size()), "字节");
    EXPECT_EQ(title.find('\xFF'), std::string::npos);
    // Only the first segment survives, as reading of the answer stops at the zero byte.
    ASSERT_EQ(answer["segments"].size(), 1u);
    EXPECT_EQ(answer["segments"][0]["address"], "http://f.test/h0.flv");
}

TEST_F(AnalyzeCommandTest, SettingsFileAndCommandLine) {
    std::filesystem::create_directories(site_->configHome() / "flvgrab");
    const auto ini = site_->configHome() / "flvgrab" / "flvgrab.ini";
    const std::vector<std::string> analyze{"analyze", Page(ResolveSite::kOddTitle)};

    // WriteFileBytes replaces the whole file. A wrong token in the file yields exit 2, and
    // --service-token on the command line overrides it to give exit 0.
    WriteFileBytes(ini, "[service]\ntoken=not-the-right-one\n");
    EXPECT_EQ(Cli(analyze).exitCode, 2);
    std::vector<std::string> withToken{"--service-token", DefaultServiceToken};
    withToken.insert(withToken.end(), analyze.begin(), analyze.end());
    EXPECT_EQ(Cli(withToken).exitCode, 0);

    // A host of the file that sitesim does not serve as the service.
    WriteFileBytes(ini, "[service]\nhost=elsewhere.test\n");
    const ProgramResult elsewhere = Cli(analyze);
    EXPECT_EQ(elsewhere.exitCode, 2);
    EXPECT_EQ(elsewhere.out, "title\t找不到左边的文本\n");
    std::vector<std::string> withHost{"--service-host", DefaultParsingServiceHost};
    withHost.insert(withHost.end(), analyze.begin(), analyze.end());
    // --service-host on the command line beats the file's host, bringing the request back to
    // sitesim's service.
    EXPECT_EQ(Cli(withHost).exitCode, 0);
}

TEST(AnalyzeServiceSettingsTest, ServiceHostAndTokenFromTheFile) {
    // sitesim names the service by host alone; the client adds a port of its choosing.
    ResolveSite site({"--service-host", "parse.test", "--service-token", "tok-in-file"});
    std::filesystem::create_directories(site.configHome() / "flvgrab");
    WriteFileBytes(site.configHome() / "flvgrab" / "flvgrab.ini",
                   "[service]\nhost = parse.test:8080\ntoken = tok-in-file\n");
    // There is no fixture here, so the program is started directly with the same route and config
    // home that Cli would use.
    const ProgramResult result = RunProgram({FLVGRAB_CLI, "--connect-to", site.sim().ConnectTo(),
                                             "analyze", Page(ResolveSite::kOddTitle)},
                                            {{"XDG_CONFIG_HOME", site.configHome().string()}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr(File("seg1bang.flv")));
    // The token never shows in what the command prints.
    EXPECT_THAT(result.out + result.err, ::testing::Not(HasSubstr("tok-in-file")));
}

// A loopback port with nothing listening on it.
int ClosedPort() {
    // Binding to port 0 lets the kernel pick a free loopback port. getsockname reads it back, and
    // closing the socket leaves that port with no listener; ntohs turns it into host order.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(AnalyzeCommandTest, UnreachablePageHostIsNamed) {
    // A route with empty host and port sends every host to the closed port, so the page fetch
    // fails first and nothing reaches stdout.
    const ProgramResult result = Cli({"analyze", Page(ResolveSite::kThreeRuns)},
                                     "::127.0.0.1:" + std::to_string(ClosedPort()));
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err,
                HasSubstr(std::string("cannot reach the page host ") + VideoPageHost + ":80"));
}

TEST_F(AnalyzeCommandTest, UnreachableServiceIsNamed) {
    // The video host goes to sitesim; everything else, the service included, nowhere.
    const std::vector<std::string> argv{
        FLVGRAB_CLI,
        "--connect-to",
        std::string(VideoPageHost) + ":80:127.0.0.1:" + std::to_string(site_->sim().Port()),
        "--connect-to",
        "::127.0.0.1:" + std::to_string(ClosedPort()),
        "analyze",
        Page(ResolveSite::kThreeRuns)};
    const ProgramResult result =
        RunProgram(argv, {{"XDG_CONFIG_HOME", site_->configHome().string()}});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, HasSubstr(std::string("cannot reach the parsing service ") +
                                      DefaultParsingServiceHost + ":80"));
    // The unreachable-service message names the host but must not carry the token.
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr(DefaultServiceToken)));
}

TEST(AnalyzeUsageTest, UsageErrorsExitOne) {
    // The lists cover a missing address, an unknown quality, an empty address and an unknown
    // option. None needs a site, because each must fail with exit 1 before any request.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"analyze"},
                                                 {"analyze", "--quality", "uhd", "http://x/"},
                                                 {"analyze", ""},
                                                 {"analyze", "--bogus", "http://x/"}}) {
        std::vector<std::string> argv{FLVGRAB_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        const ProgramResult result = RunProgram(argv);
        // args.back() identifies which list failed; for the first one it is just "analyze".
        EXPECT_EQ(result.exitCode, 1) << args.back();
        // A usage error must print no title row and must explain itself on stderr.
        EXPECT_EQ(result.out.find("title"), std::string::npos);
        EXPECT_FALSE(result.err.empty()) << args.back();
    }
}

}  // namespace
}  // namespace flvgrab::test
