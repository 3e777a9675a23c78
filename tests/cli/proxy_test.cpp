// flvgrab-cli --proxy and [network] proxy: pages, the parsing service and the file transfers all
// through the proxy; the option over the file; the environment only when neither is given; a
// malformed proxy refused before any request; the password in no message and no process listing.
#include "site/Endpoints.h"
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"
#include "support/TestProxy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kVideo = "XNzM0MTI2NDM2";  // three segments in the default fixtures

class CliProxyTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(config_ / "flvgrab"); }

    void WriteSetting(const std::string& proxyLine) {
        WriteFileBytes(config_ / "flvgrab" / "flvgrab.ini", "[network]\n" + proxyLine + "\n");
    }

    // No proxy from the test's own environment, no settings of the user's; `env` on top.
    ProgramResult Cli(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        std::map<std::string, std::string> all = {
            {"http_proxy", ""},       {"HTTP_PROXY", ""},
            {"https_proxy", ""},      {"HTTPS_PROXY", ""},
            {"all_proxy", ""},        {"ALL_PROXY", ""},
            {"no_proxy", ""},         {"NO_PROXY", ""},
            {"HOME", home_.string()}, {"XDG_CONFIG_HOME", config_.string()}};
        for (const auto& [name, value] : env) all[name] = value;
        args.insert(args.begin(), FLVGRAB_CLI);
        return RunProgram(args, all);
    }

    Sitesim sim_;
    TempDir dir_;
    fs::path home_ = dir_ / "home";
    fs::path config_ = dir_ / "config";
    fs::path out_ = dir_ / "out";
};

TEST_F(CliProxyTest, GetSendsPagesServiceAndFilesThroughAnHttpProxy) {
    // No connect-to list: the site's names mean nothing here, so whatever arrives went through
    // the proxy, which knows where they live.
    TestProxy proxy({TestProxy::Kind::Http, "me", "p@ss word", "127.0.0.1", sim_.Port()});
    const ProgramResult result =
        Cli({"--proxy", "http://me:p%40ss%20word@" + proxy.HostPort(), "get", "--dir",
             out_.string(), Sitesim::VideoPageAddress(kVideo)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> hosts;
    for (const ProxyRecord& record : proxy.Accepted()) {
        EXPECT_EQ(record.method, "GET");
        EXPECT_TRUE(record.offeredCredentials);
        hosts.insert(record.host);
    }
    EXPECT_EQ(hosts, (std::set<std::string>{VideoPageHost, DefaultParsingServiceHost,
                                            Sitesim::FileHost()}));
    // Every request sitesim saw came through the proxy, and it carried no proxy credentials.
    EXPECT_EQ(sim_.Requests().size(), proxy.Accepted().size());
    for (const LoggedRequest& request : sim_.Requests())
        EXPECT_FALSE(request.HasHeader("Proxy-Authorization")) << request.target;
    EXPECT_THAT(result.out, HasSubstr("1 of 1 video done"));
    EXPECT_THAT(result.err + result.out, Not(HasSubstr("p@ss")));
}

TEST_F(CliProxyTest, GetSendsEverythingThroughASocks5hProxyWithAPassword) {
    TestProxy proxy({TestProxy::Kind::Socks, "me", "s:cr/t", "127.0.0.1", sim_.Port()});
    const ProgramResult result =
        Cli({"--proxy", "socks5h://me:s%3Acr%2Ft@" + proxy.HostPort(), "get", "--dir",
             out_.string(), Sitesim::VideoPageAddress(kVideo)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> names;
    for (const ProxyRecord& record : proxy.Accepted()) {
        EXPECT_TRUE(record.byName) << record.host;  // the proxy resolved every name
        names.insert(record.host);
    }
    EXPECT_EQ(names, (std::set<std::string>{VideoPageHost, DefaultParsingServiceHost,
                                            Sitesim::FileHost()}));
    // The three segments arrived whole through it.
    std::set<std::string> served;
    for (const LoggedRequest& request : sim_.Requests())
        if (request.path.starts_with("/f/")) served.insert(request.path);
    EXPECT_EQ(served.size(), 3u);
    EXPECT_THAT(result.out, HasSubstr("1 of 1 video done"));
}

TEST_F(CliProxyTest, SettingIsFollowedAndTheOptionWinsOverIt) {
    TestProxy fromFile({TestProxy::Kind::Socks, "", "", "127.0.0.1", sim_.Port()});
    TestProxy fromOption({TestProxy::Kind::Http, "", "", "127.0.0.1", sim_.Port()});
    WriteSetting("proxy = socks5h://" + fromFile.HostPort());
    const std::string file = Sitesim::GeneratedAddress(300000, 9);

    ProgramResult result = Cli({"fetch", "-o", (dir_ / "a").string(), file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // One block: the length request, whose answer is the file.
    EXPECT_EQ(fromFile.Accepted().size(), 1u);

    result = Cli(
        {"--proxy", "http://" + fromOption.HostPort(), "fetch", "-o", (dir_ / "b").string(), file});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(fromOption.Accepted().size(), 1u);
    EXPECT_EQ(fromFile.Connections(), 1);

    // An empty option, and "--proxy=", mean a direct connection whatever the file says.
    for (const std::vector<std::string>& direct :
         {std::vector<std::string>{"--proxy", ""}, std::vector<std::string>{"--proxy="}}) {
        std::vector<std::string> args = direct;
        for (const std::string& arg :
             {std::string("--connect-to"), sim_.ConnectTo(), std::string("fetch"),
              std::string("-o"), (dir_ / "c").string(), file})
            args.push_back(arg);
        result = Cli(args);
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
    EXPECT_EQ(fromFile.Connections(), 1);
    EXPECT_EQ(fromOption.Connections(), 1);

    // So does an empty setting, even with a proxy in the environment.
    TestProxy fromEnvironment({TestProxy::Kind::Http, "", "", "127.0.0.1", sim_.Port()});
    WriteSetting("proxy =");
    result = Cli({"--connect-to", sim_.ConnectTo(), "fetch", "-o", (dir_ / "d").string(), file},
                 {{"http_proxy", "http://" + fromEnvironment.HostPort()}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(fromEnvironment.Connections(), 0);
}

TEST_F(CliProxyTest, EnvironmentAppliesWhenNeitherOptionNorSettingIsGiven) {
    TestProxy fromEnvironment({TestProxy::Kind::Http, "", "", "127.0.0.1", sim_.Port()});
    const std::string file = Sitesim::GeneratedAddress(300000, 8);
    const ProgramResult result =
        Cli({"--connect-to", sim_.ConnectTo(), "fetch", "-o", (dir_ / "a").string(), file},
            {{"http_proxy", "http://" + fromEnvironment.HostPort()}});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(fromEnvironment.Accepted().size(), 1u);
}

struct MalformedCase {
    const char* name;
    const char* proxy;
    const char* shown;    // as the message shows it
    const char* problem;  // a piece of the message
};

std::ostream& operator<<(std::ostream& out, const MalformedCase& c) {
    return out << c.name;
}

class MalformedProxyTest : public CliProxyTest,
                           public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedProxyTest, IsAUsageErrorBeforeAnyRequestFromOptionOrFile) {
    const MalformedCase& c = GetParam();
    const std::vector<std::string> get = {"--connect-to", sim_.ConnectTo(),
                                          "get",          "--dir",
                                          out_.string(),  Sitesim::VideoPageAddress(kVideo)};
    std::vector<std::string> withOption = {"--proxy", c.proxy};
    withOption.insert(withOption.end(), get.begin(), get.end());
    ProgramResult result = Cli(withOption);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              std::string("flvgrab-cli: --proxy \"") + c.shown + "\": " + c.problem + "\n");
    EXPECT_EQ(result.out, "");

    WriteSetting(std::string("proxy = ") + c.proxy);
    result = Cli(get);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err,
                HasSubstr(std::string("the proxy \"") + c.shown + "\" in [network] of " +
                          (config_ / "flvgrab" / "flvgrab.ini").string()));
    EXPECT_THAT(result.err, HasSubstr(c.problem));
    EXPECT_THAT(result.err, Not(HasSubstr("hunter2")));

    EXPECT_TRUE(sim_.Requests().empty());
    EXPECT_FALSE(fs::exists(out_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedProxyTest,
    ::testing::Values(
        MalformedCase{"UnknownScheme", "ftp://me:hunter2@127.0.0.1:21", "ftp://me:***@127.0.0.1:21",
                      "unknown scheme \"ftp\" (use http, https, socks4, socks4a, socks5 or "
                      "socks5h)"},
        MalformedCase{"NoHost", "socks5://me:hunter2@:1080", "socks5://me:***@:1080",
                      "it names no host"},
        MalformedCase{"BadPort", "http://me:hunter2@127.0.0.1:99999",
                      "http://me:***@127.0.0.1:99999", "the port is not a number from 1 to 65535"},
        MalformedCase{"Space", "socks5h://me:hunter2@proxy host:1080",
                      "socks5h://me:***@proxy host:1080", "a proxy address holds no spaces"},
        MalformedCase{"Path", "http://me:hunter2@127.0.0.1:3128/x",
                      "http://me:***@127.0.0.1:3128/x",
                      "a proxy address is scheme://[user:password@]host[:port], with no path"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliProxyTest, BrokenSettingHoldsUpNoCommandThatMakesNoRequest) {
    WriteSetting("proxy = gopher://me:hunter2@h");
    const ProgramResult completion = Cli({"completion", "bash"});
    EXPECT_EQ(completion.exitCode, 0) << completion.err;
    EXPECT_THAT(completion.out, HasSubstr("--proxy"));
    // Nothing to join is join's own failure, not the proxy's.
    const ProgramResult join = Cli({"join", (dir_ / "all.flv").string(), "missing.flv"});
    EXPECT_THAT(join.err, Not(HasSubstr("proxy")));
}

TEST_F(CliProxyTest, RefusingProxyIsNamedWithoutThePassword) {
    TestProxy proxy({TestProxy::Kind::Socks, "me", "right", "127.0.0.1", sim_.Port()});
    const std::string given = "socks5h://me:hunter2@" + proxy.HostPort();
    const std::string shown = "(through the proxy socks5h://me:***@" + proxy.HostPort() + ")";
    // A download's failure blames the proxy, not the server, and says what to check.
    const std::string refused =
        "the proxy socks5h://me:***@" + proxy.HostPort() + " rejected the user name and password";

    ProgramResult result =
        Cli({"--proxy", given, "fetch", "-o", (dir_ / "a").string(), Sitesim::FileAddress("x")});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr(refused));
    EXPECT_THAT(result.err, Not(HasSubstr("hunter2")));

    result =
        Cli({"--proxy", given, "get", "--dir", out_.string(), Sitesim::VideoPageAddress(kVideo)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.out + result.err, HasSubstr(shown));

    result = Cli({"--proxy", given, "analyze", Sitesim::VideoPageAddress(kVideo)});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("cannot reach the page host v.youku.com:80 " + shown));

    for (const ProxyRecord& record : proxy.Records()) EXPECT_FALSE(record.accepted);
    EXPECT_EQ(proxy.Connections(), static_cast<int>(proxy.Records().size()));
    EXPECT_GE(proxy.Connections(), 3);
    EXPECT_TRUE(sim_.Requests().empty());
}

// The child of this process that runs `program`; 0 when there is none.
pid_t ChildRunning(const fs::path& program) {
    const fs::path wanted = fs::canonical(program);
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != wanted || error) continue;
        // The fourth field of stat is the parent's id; the second, the name, holds no spaces.
        std::istringstream stat(ReadFileBytes(entry.path() / "stat"));
        std::string pid, command, state;
        pid_t parent = 0;
        stat >> pid >> command >> state >> parent;
        if (parent == getpid()) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
}

TEST_F(CliProxyTest, PasswordIsGoneFromTheProcessListingBeforeTheFirstRequest) {
    TestProxy proxy({TestProxy::Kind::Socks, "me", "pw-in-argv-42", "127.0.0.1", sim_.Port()});
    proxy.Hold();  // the program waits at its first connection, while the listing is read
    ProgramResult result;
    std::thread runner([&] {
        result = Cli({"--proxy=socks5h://me:pw-in-argv-42@" + proxy.HostPort(), "fetch", "-o",
                      (dir_ / "a").string(), Sitesim::GeneratedAddress(1000, 1)});
    });
    struct Joiner {
        TestProxy& proxy;
        std::thread& runner;
        ~Joiner() {
            proxy.Release();
            runner.join();
        }
    } joiner{proxy, runner};

    ASSERT_TRUE(proxy.WaitForConnections(1, 60s));
    const pid_t child = ChildRunning(FLVGRAB_CLI);
    ASSERT_NE(child, 0);
    const std::string listing = ReadFileBytes("/proc/" + std::to_string(child) + "/cmdline");
    EXPECT_THAT(listing, HasSubstr("--proxy=socks5h://me:"));
    EXPECT_THAT(listing, Not(HasSubstr("pw-in-argv-42")));
    proxy.Release();
    runner.join();
    runner = std::thread([] {});  // for the guard
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace flvgrab::test
