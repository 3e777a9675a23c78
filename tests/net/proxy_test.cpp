// A proxy the user names: reading it, hiding its password, and every kind of request going
// through it (pages and ranged file transfers), against sitesim behind the test proxies.
#include "net/Proxy.h"
#include "net/CurlSetup.h"
#include "net/PageFetcher.h"
#include "net/RangedDownloader.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"
#include "support/TestProxy.h"

#include "Generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace flvgrab {
namespace {

using test::ProxyRecord;
using test::Sitesim;
using test::TempDir;
using test::TestProxy;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Generated(std::uint64_t seed, std::uint64_t size) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(seed, 0, bytes.data(), size);
    return bytes;
}

// ---- reading a proxy ------------------------------------------------------------------------

struct GoodCase {
    const char* text;
    const char* curlAddress;
    bool hasUser;
    const char* user;
    const char* password;
};

TEST(ParseProxyAddress, AcceptsEverySchemeWithOptionalCredentialsAndPort) {
    const GoodCase cases[] = {
        {"http://proxy.example:3128", "http://proxy.example:3128", false, "", ""},
        {"HTTPS://Proxy.Example", "https://Proxy.Example", false, "", ""},
        {"socks4://10.0.0.1:1080", "socks4://10.0.0.1:1080", false, "", ""},
        {"socks4a://gate_1.example:9050/", "socks4a://gate_1.example:9050", false, "", ""},
        {"socks5://u:p@127.0.0.1:1080", "socks5://127.0.0.1:1080", true, "u", "p"},
        {"socks5h://user@[::1]:1080", "socks5h://[::1]:1080", true, "user", ""},
        // Percent escapes stand for their bytes; a "%" without two hex digits stays itself.
        {"http://a%40b:p%3As%2Fs%25@h:8080", "http://h:8080", true, "a@b", "p:s/s%"},
        {"http://u:100%zz@h", "http://h", true, "u", "100%zz"},
        // An "@" left unescaped in the password: the last one ends the user information.
        {"socks5://u:p@ss@h:1", "socks5://h:1", true, "u", "p@ss"},
        {"socks5://:secret@h:1", "socks5://h:1", true, "", "secret"},
        {"socks5://@h:1", "socks5://h:1", false, "", ""},
        // Without a scheme, as curl's -x takes it: an HTTP proxy.
        {"127.0.0.1:8118", "http://127.0.0.1:8118", false, "", ""},
        {"proxy.example", "http://proxy.example", false, "", ""},
        {"http://h:65535", "http://h:65535", false, "", ""},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyAddress proxy;
        std::string problem;
        ASSERT_TRUE(ParseProxyAddress(c.text, proxy, problem)) << problem;
        EXPECT_EQ(proxy.CurlAddress(), c.curlAddress);
        EXPECT_EQ(proxy.hasUser, c.hasUser);
        EXPECT_EQ(proxy.user, c.user);
        EXPECT_EQ(proxy.password, c.password);
    }
}

struct BadCase {
    const char* text;
    const char* problem;  // a piece of the message
};

TEST(ParseProxyAddress, RefusesMalformedAddressesWithoutQuotingThePassword) {
    const BadCase cases[] = {
        {"ftp://u:secret@h:21", "unknown scheme \"ftp\""},
        {"socks6://h:1", "unknown scheme \"socks6\""},
        {"://h:1", "does not begin with a scheme"},
        {"u:secret@h://x", "does not begin with a scheme"},
        {"http://", "no host"},
        {"socks5://u:secret@:1080", "no host"},
        {"http://u:secret@h:0", "port"},
        {"http://u:secret@h:65536", "port"},
        {"http://u:secret@h:80x", "port"},
        {"http://u:secret@h:", "no port"},
        {"http://u:secret@h:-1", "port"},
        {"http://u:se cret@h:1", "no spaces"},
        {" http://h:1", "no spaces"},
        {"http://h:1\n", "control"},
        {"http://u:secret@h:1/path", "no path"},
        {"http://u:secret@h:1?x=1", "no path"},
        {"http://u:secret@h!x:1", "not a host name"},
        {"http://[::1:1080", "no closing"},
        {"http://[not-v6]:1080", "not an IPv6 address"},
        {"http://[::1]x", "PORT"},
        // A slash typed into a password ends the host part early.
        {"socks5://u:sec/ret@h:1", "port"},
        {"http://u:secret%0A@h:1", "control character"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        ProxyAddress proxy;
        std::string problem;
        EXPECT_FALSE(ParseProxyAddress(c.text, proxy, problem));
        EXPECT_THAT(problem, HasSubstr(c.problem));
        EXPECT_THAT(problem, Not(HasSubstr("secret")));
        EXPECT_THAT(problem, Not(HasSubstr("ret")));
    }
}

TEST(ProxyForMessages, HidesThePasswordEvenOfMalformedText) {
    const std::pair<const char*, const char*> cases[] = {
        {"socks5://user:secret@127.0.0.1:1080", "socks5://user:***@127.0.0.1:1080"},
        {"socks5://user:p@ss@h:1", "socks5://user:***@h:1"},
        {"http://u:sec/ret@h:1", "http://u:***@h:1"},
        {"u:secret@h:3128", "u:***@h:3128"},
        {"http://u:@h:1", "http://u:***@h:1"},
        {"ftp://u:secret@h", "ftp://u:***@h"},
        {"u:secret@weird://h", "u:***@weird://h"},
        // Nothing to hide.
        {"http://h:3128", "http://h:3128"},
        {"socks5://user@h:1", "socks5://user@h:1"},
        // A path has no place in a proxy address; an "@" after one still hides what is before.
        {"http://h:1/a@b", "http://h:***@b"},
        {"", ""},
        // A message never carries control bytes from the text.
        {"http://h:1\n\x1b[2J", "http://h:1??[2J"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(ProxyForMessages(text), shown) << text;
}

TEST(HideProxyPasswords, OverwritesOnlyProxyPasswordsInPlace) {
    std::vector<std::string> words = {
        "flvgrab-cli", "--proxy", "socks5://u:secret@h:1", "get", "--proxy=http://v:pw@h:2",
        "--dir",       "a:b@c",   "http://x:y@z/"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    HideProxyPasswords(static_cast<int>(argv.size()), argv.data());
    EXPECT_STREQ(argv[2], "socks5://u:******@h:1");
    EXPECT_STREQ(argv[4], "--proxy=http://v:**@h:2");
    // Other arguments are left as they are, whatever they look like.
    EXPECT_STREQ(argv[6], "a:b@c");
    EXPECT_STREQ(argv[7], "http://x:y@z/");
}

TEST(ProxyArguments, AnEmptyValueAfterTheEqualsSignBecomesAnArgumentOfItsOwn) {
    std::vector<std::string> words = {"prog", "--proxy=", "get", "--proxy=http://h:1", "u"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    EXPECT_EQ(ProxyArguments(static_cast<int>(argv.size()), argv.data()),
              (std::vector<std::string>{"--proxy", "", "get", "--proxy=http://h:1", "u"}));
}

// ---- the program-wide choice ----------------------------------------------------------------

class ProgramProxyTest : public ::testing::Test {
  protected:
    void TearDown() override { SetProgramProxy({}); }
};

TEST_F(ProgramProxyTest, OptionWinsOverTheSettingAndEmptyMeansDirect) {
    std::string error;
    using Kind = ProgramProxy::Kind;
    ASSERT_TRUE(ChooseProgramProxy(std::nullopt, std::nullopt, "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().kind, Kind::Unset);

    ASSERT_TRUE(ChooseProgramProxy(std::nullopt, "socks5://u:pw@h:1", "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().kind, Kind::Given);
    EXPECT_EQ(CurrentProgramProxy().address.CurlAddress(), "socks5://h:1");
    EXPECT_EQ(ProxyNote(), " (through the proxy socks5://u:***@h:1)");

    ASSERT_TRUE(ChooseProgramProxy("http://o:3128", "socks5://u:pw@h:1", "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().address.CurlAddress(), "http://o:3128");

    ASSERT_TRUE(ChooseProgramProxy("", "socks5://u:pw@h:1", "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().kind, Kind::Direct);
    EXPECT_EQ(ProxyNote(), "");
    ASSERT_TRUE(ChooseProgramProxy(std::nullopt, "", "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().kind, Kind::Direct);

    // The option wins even over a broken setting.
    ASSERT_TRUE(ChooseProgramProxy("socks4://h:1", "ftp://broken", "f.ini", error));
    EXPECT_EQ(CurrentProgramProxy().address.scheme, "socks4");
}

TEST_F(ProgramProxyTest, MalformedValueNamesItsSourceAndInstallsNothing) {
    std::string error;
    ASSERT_TRUE(ChooseProgramProxy("socks5://h:1", std::nullopt, "f.ini", error));

    EXPECT_FALSE(ChooseProgramProxy("socks5://u:secret@h:99999", std::nullopt, "f.ini", error));
    EXPECT_EQ(error,
              "--proxy \"socks5://u:***@h:99999\": the port is not a number from 1 to 65535");
    EXPECT_FALSE(
        ChooseProgramProxy(std::nullopt, "gopher://u:secret@h", "/cfg/flvgrab.ini", error));
    EXPECT_THAT(error, HasSubstr("/cfg/flvgrab.ini"));
    EXPECT_THAT(error, HasSubstr("gopher://u:***@h"));
    EXPECT_THAT(error, Not(HasSubstr("secret")));
    // The choice made before stays.
    EXPECT_EQ(CurrentProgramProxy().address.CurlAddress(), "socks5://h:1");
}

// ---- requests through the proxies -----------------------------------------------------------

// The environment's proxy variables, cleared for a test and put back after it.
class ProxyEnvironment {
  public:
    ProxyEnvironment() {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        for (const char* name : kNames) unsetenv(name);
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    static constexpr const char* kNames[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                             "HTTPS_PROXY", "all_proxy",  "ALL_PROXY",
                                             "no_proxy",    "NO_PROXY"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

struct ProxyKind {
    const char* name;
    TestProxy::Kind kind;
    const char* scheme;
    const char* user;
    const char* password;        // as the proxy wants it
    const char* passwordInText;  // as written in the address
};

std::ostream& operator<<(std::ostream& out, const ProxyKind& kind) {
    return out << kind.name;
}

const ProxyKind kKinds[] = {
    {"Http", TestProxy::Kind::Http, "http", "", "", ""},
    {"HttpWithPassword", TestProxy::Kind::Http, "http", "me", "p@ss:w/rd", "p%40ss%3Aw%2Frd"},
    {"Socks4", TestProxy::Kind::Socks, "socks4", "", "", ""},
    {"Socks4a", TestProxy::Kind::Socks, "socks4a", "", "", ""},
    {"Socks5", TestProxy::Kind::Socks, "socks5", "", "", ""},
    {"Socks5WithPassword", TestProxy::Kind::Socks, "socks5", "me", "p@ss:w/rd", "p%40ss%3Aw%2Frd"},
    {"Socks5h", TestProxy::Kind::Socks, "socks5h", "", "", ""},
    {"Socks5hWithPassword", TestProxy::Kind::Socks, "socks5h", "me", "s3cr3t", "s3cr3t"},
};

std::string ProxyText(const ProxyKind& kind, const TestProxy& proxy) {
    std::string credentials;
    if (*kind.user) credentials = std::string(kind.user) + ":" + kind.passwordInText + "@";
    return std::string(kind.scheme) + "://" + credentials + proxy.HostPort();
}

class ThroughProxy : public ::testing::TestWithParam<ProxyKind> {
  protected:
    void SetUp() override {
        const ProxyKind& kind = GetParam();
        // The proxy stands for a network that knows the site's names. Only where the program
        // resolves names itself (socks4, socks5) does the connect-to list turn them into
        // sitesim's address; any request that passed the proxy by would fail.
        proxy_ = std::make_unique<TestProxy>(
            TestProxy::Options{kind.kind, kind.user, kind.password, "127.0.0.1", sim_.Port()});
        const std::string scheme = kind.scheme;
        if (scheme == "socks4" || scheme == "socks5") SetConnectToList({sim_.ConnectTo()});
        std::string error;
        ASSERT_TRUE(ChooseProgramProxy(ProxyText(kind, *proxy_), std::nullopt, "", error)) << error;
    }
    void TearDown() override {
        SetProgramProxy({});
        SetConnectToList({});
    }

    ProxyEnvironment environment_;
    Sitesim sim_;
    std::unique_ptr<TestProxy> proxy_;
};

TEST_P(ThroughProxy, PagesAndRangedTransfersPassThroughIt) {
    const Text page = PageFetcher(Sitesim::VideoPageAddress("XNzM0MTI2NDM2"));
    EXPECT_THAT(page, HasSubstr("XNzM0MTI2NDM2"));
    const auto pageRequests = sim_.RequestsFor("/v_show/id_XNzM0MTI2NDM2.html");
    ASSERT_EQ(pageRequests.size(), 1u) << [&] {
        std::string all;
        for (const auto& r : proxy_->Records()) all += r.method + " " + r.target + "\n";
        for (const auto& r : sim_.Requests()) all += "sim: " + r.target + " " + r.host + "\n";
        return all;
    }();
    EXPECT_EQ(pageRequests[0].host, "v.youku.com");
    // Only the proxy reached sitesim.
    ASSERT_FALSE(proxy_->Accepted().empty());

    TempDir dir;
    const std::int64_t size = 3 * kDownloadBlockSize + 1234;
    std::string failure;
    auto job =
        BeginRangedDownload(Sitesim::GeneratedAddress(size, 7) + "?slow_start=0&slow_rate=4000000",
                            dir / "f.flv", 3, {}, {}, &failure);
    ASSERT_TRUE(job) << failure;
    job->Wait();
    EXPECT_EQ(job->FailureReason(), "");
    EXPECT_TRUE(test::ReadFileBytes(dir / "f.flv") == Generated(7, size)) << "bytes differ";

    const auto ranged = sim_.RequestsFor("/gen/" + std::to_string(size) + "/7");
    // The length request, whose answer brings the first run of blocks (slowly, so the other
    // connections find their runs), then one request for each further run.
    EXPECT_GE(ranged.size(), 3u);
    // Each connection the program made is one the proxy accepted: the page's, the length
    // request's, and one at least for the runs that go alongside it (a connection whose run
    // ended cleanly may carry a later run: connections are kept alive).
    std::size_t connections = 0;
    for (const ProxyRecord& record : proxy_->Accepted()) {
        if (GetParam().kind == TestProxy::Kind::Http) {
            // The HTTP proxy sees each request, with the whole address in its request line.
            EXPECT_THAT(record.target, ::testing::StartsWith("http://"));
            EXPECT_EQ(record.method, "GET");
        } else {
            const std::string scheme = GetParam().scheme;
            EXPECT_EQ(record.protocol, scheme.starts_with("socks4") ? scheme : "socks5");
            // A name for the proxy to resolve, or the address the program found.
            EXPECT_EQ(record.byName, scheme == "socks4a" || scheme.starts_with("socks5h"));
            EXPECT_EQ(record.port, record.byName ? 80 : sim_.Port());
        }
        if (*GetParam().user) {
            EXPECT_TRUE(record.offeredCredentials);
        }
        ++connections;
    }
    EXPECT_GE(connections, 3u) << "the page's and two at least for the file";
    EXPECT_GE(proxy_->BytesToClients(), static_cast<std::uint64_t>(size));
}

using ThroughProxyWithPassword = ThroughProxy;

TEST_P(ThroughProxyWithPassword, RefusedCredentialsAreReportedWithThePasswordHidden) {
    const ProxyKind& kind = GetParam();
    std::string error;
    const std::string wrong =
        std::string(kind.scheme) + "://" + kind.user + ":wrong-pass@" + proxy_->HostPort();
    ASSERT_TRUE(ChooseProgramProxy(wrong, std::nullopt, "", error)) << error;

    TempDir dir;
    std::string failure;
    auto job =
        BeginRangedDownload(Sitesim::GeneratedAddress(1000, 1), dir / "f.flv", 1, {}, {}, &failure);
    EXPECT_FALSE(job);
    EXPECT_THAT(failure, HasSubstr(std::string(kind.scheme) + "://" + kind.user + ":***@" +
                                   proxy_->HostPort()));
    EXPECT_THAT(failure, Not(HasSubstr("wrong-pass")));
    EXPECT_TRUE(sim_.Requests().empty());
    ASSERT_FALSE(proxy_->Records().empty());
    EXPECT_FALSE(proxy_->Records().back().accepted);
    EXPECT_TRUE(proxy_->Accepted().empty());
}

auto KindName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Kinds, ThroughProxy, ::testing::ValuesIn(kKinds), KindName);
INSTANTIATE_TEST_SUITE_P(Kinds, ThroughProxyWithPassword,
                         ::testing::Values(kKinds[1], kKinds[5], kKinds[7]), KindName);

class ProxyRoutingTest : public ::testing::Test {
  protected:
    void TearDown() override {
        SetProgramProxy({});
        SetConnectToList({});
    }
    // Downloads a small file; empty when it worked, else why not.
    std::string Download(const std::string& address) {
        TempDir dir;
        std::string failure;
        auto job = BeginRangedDownload(address, dir / "f.flv", 1, {}, {}, &failure);
        if (!job) return failure.empty() ? "failed" : failure;
        job->Wait();
        return job->FailureReason();
    }

    ProxyEnvironment environment_;
    Sitesim sim_;
};

TEST_F(ProxyRoutingTest, Socks5hAnd4aLeaveNamesToTheProxy5And4ResolveThemThemselves) {
    // No connect-to list: the address names "localhost", which only a resolver turns into an
    // address.
    Sitesim sim({{}, {}, {"--file-host", "localhost"}});
    const std::string address = "http://localhost:" + std::to_string(sim.Port()) + "/gen/1000/1";
    const std::pair<const char*, bool> cases[] = {
        {"socks5h", true}, {"socks4a", true}, {"socks5", false}, {"socks4", false}};
    for (const auto& [scheme, byName] : cases) {
        SCOPED_TRACE(scheme);
        TestProxy proxy({TestProxy::Kind::Socks, "", "", "127.0.0.1", sim.Port()});
        std::string error;
        ASSERT_TRUE(ChooseProgramProxy(std::string(scheme) + "://" + proxy.HostPort(), std::nullopt,
                                       "", error));
        ASSERT_EQ(Download(address), "");
        ASSERT_EQ(proxy.Accepted().size(), 1u);  // the length request, whose answer is the file
        for (const ProxyRecord& record : proxy.Accepted()) {
            EXPECT_EQ(record.byName, byName);
            EXPECT_EQ(record.host == "localhost", byName) << record.host;
        }
    }
}

TEST_F(ProxyRoutingTest, EnvironmentAppliesUntilAChoiceIsMadeEmptyGoesDirect) {
    SetConnectToList({sim_.ConnectTo()});
    TestProxy fromEnvironment({TestProxy::Kind::Http, "", "", "127.0.0.1", sim_.Port()});
    const std::string proxyAddress = "http://" + fromEnvironment.HostPort();
    setenv("http_proxy", proxyAddress.c_str(), 1);

    // Nothing chosen: file transfers follow the environment, pages connect directly.
    // A file of one block: the length request's answer brings it.
    ASSERT_EQ(Download(Sitesim::GeneratedAddress(1000, 2)), "");
    EXPECT_EQ(fromEnvironment.Accepted().size(), 1u);
    EXPECT_THAT(PageFetcher(Sitesim::VideoPageAddress("XNzM0MTI2NDM2")), HasSubstr("XNzM0"));
    EXPECT_EQ(fromEnvironment.Accepted().size(), 1u);

    // An empty choice: a direct connection, the environment's proxy included.
    std::string error;
    ASSERT_TRUE(ChooseProgramProxy("", std::nullopt, "", error));
    ASSERT_EQ(Download(Sitesim::GeneratedAddress(1000, 3)), "");
    EXPECT_EQ(fromEnvironment.Connections(), 1);
    EXPECT_EQ(sim_.RequestsFor("/gen/1000/3").size(), 1u);

    // A named proxy takes every request, even one that no_proxy would let pass.
    TestProxy named({TestProxy::Kind::Socks, "", "", "127.0.0.1", sim_.Port()});
    setenv("no_proxy", "*", 1);
    ASSERT_TRUE(ChooseProgramProxy("socks5://" + named.HostPort(), std::nullopt, "", error));
    ASSERT_EQ(Download(Sitesim::GeneratedAddress(1000, 4)), "");
    EXPECT_EQ(named.Accepted().size(), 1u);
    EXPECT_EQ(fromEnvironment.Connections(), 1);
}

TEST_F(ProxyRoutingTest, HttpProxyTunnelsWhereTheConnectToListReroutes) {
    // curl asks an HTTP proxy for a tunnel to the rerouted address; the page request inside it
    // then names the path alone.
    SetConnectToList({sim_.ConnectTo()});
    TestProxy proxy({TestProxy::Kind::Http, "", "", "127.0.0.1", 0});
    std::string error;
    ASSERT_TRUE(ChooseProgramProxy("http://" + proxy.HostPort(), std::nullopt, "", error));
    EXPECT_THAT(PageFetcher(Sitesim::VideoPageAddress("XNzM0MTI2NDM2")), HasSubstr("XNzM0"));
    ASSERT_EQ(proxy.Accepted().size(), 1u);
    EXPECT_EQ(proxy.Accepted()[0].method, "CONNECT");
    EXPECT_EQ(proxy.Accepted()[0].target, "127.0.0.1:" + std::to_string(sim_.Port()));
    const auto requests = sim_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v_show/id_XNzM0MTI2NDM2.html");
    EXPECT_EQ(requests[0].host, "v.youku.com");
}

TEST_F(ProxyRoutingTest, ProxyThatIsNotThereIsNamedWithoutItsPassword) {
    SetConnectToList({sim_.ConnectTo()});
    int port = 0;
    {
        TestProxy gone({TestProxy::Kind::Socks, "", "", "127.0.0.1", 0});
        port = gone.Port();
    }
    for (const char* scheme : {"http", "socks5h"}) {
        const std::string text =
            std::string(scheme) + "://me:hunter2@127.0.0.1:" + std::to_string(port);
        std::string error;
        ASSERT_TRUE(ChooseProgramProxy(text, std::nullopt, "", error));
        const std::string failure = Download(Sitesim::GeneratedAddress(1000, 5));
        EXPECT_THAT(failure, HasSubstr("the proxy " + std::string(scheme) +
                                       "://me:***@127.0.0.1:" + std::to_string(port)));
        EXPECT_THAT(failure, Not(HasSubstr("hunter2")));
        EXPECT_EQ(PageFetcher(Sitesim::VideoPageAddress("XNzM0MTI2NDM2")), "");
    }
    EXPECT_TRUE(sim_.Requests().empty());
}

}  // namespace
}  // namespace flvgrab
