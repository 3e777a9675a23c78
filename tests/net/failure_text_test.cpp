// What a failed download says: each cause in words a user can act on, with the address (a
// proxy's password masked) and curl's code, against loopback servers that fail that way.
#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "net/RangedDownloader.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"
#include "support/TestProxy.h"
#include "support/TlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

using test::TempDir;
using test::TestProxy;
using test::TlsServer;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Cause {
    Untrusted,
    OtherName,
    Expired,
    Refused,
    TimedOut,
    NoSuchName,
    ProxyWantsPassword,
    ProxyRejectsPassword,
    TunnelRejectsPassword,
    SocksRejectsPassword,
};

struct FailureCase {
    const char* name;
    Cause cause;
    std::vector<std::string> says;  // each must appear; "{where}" stands for host:port
};

// A loopback port where nothing listens (it was free a moment ago).
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    return ntohs(address.sin_port);
}

class FailureTextTest : public ::testing::TestWithParam<FailureCase> {
  protected:
    void SetUp() override {
        test::ClearProxyEnvironment();
        SetConnectToList({});
    }
    void TearDown() override {
        SetProgramProxy({});
        SetTrustedCertificates({});
        SetConnectToList({});
    }
    void UseProxy(const std::string& text) {
        std::string error;
        ASSERT_TRUE(ChooseProgramProxy(text, std::nullopt, "", error)) << error;
    }
};

TEST_P(FailureTextTest, NamesTheCauseTheAddressAndCurlsCode) {
    const FailureCase& c = GetParam();
    std::unique_ptr<TlsServer> tls;
    std::unique_ptr<TestProxy> proxy;
    std::string address;
    std::string where;
    DownloadTuning tuning;
    tuning.retries = 0;
    tuning.connectTimeoutMs = 5000;
    auto tlsCase = [&](TlsServer::Show show) {
        tls = std::make_unique<TlsServer>(show);
        SetTrustedCertificates(tls->AuthorityFile().string());
        address = tls->Address("/v/a.flv");
        where = "127.0.0.1:" + std::to_string(tls->Port());
    };
    auto proxyCase = [&](TestProxy::Kind kind, const std::string& scheme,
                         const std::string& credentials) {
        proxy = std::make_unique<TestProxy>(
            TestProxy::Options{kind, "user", "right-pass", "127.0.0.1", FreePort()});
        UseProxy(scheme + "://" + credentials + proxy->HostPort());
    };
    switch (c.cause) {
        case Cause::Untrusted:
            tlsCase(TlsServer::Show::SelfSigned);
            break;
        case Cause::OtherName:
            tlsCase(TlsServer::Show::OtherName);
            break;
        case Cause::Expired:
            tlsCase(TlsServer::Show::Expired);
            break;
        case Cause::TimedOut:
            // The connection is taken, the secure handshake never answered.
            tlsCase(TlsServer::Show::Nothing);
            tuning.connectTimeoutMs = 300;
            break;
        case Cause::Refused:
            where = "127.0.0.1:" + std::to_string(FreePort());
            address = "http://" + where + "/v/a.flv";
            break;
        case Cause::NoSuchName:
            where = "no-such-host.invalid:80";
            address = "http://no-such-host.invalid/v/a.flv";
            break;
        case Cause::ProxyWantsPassword:
            proxyCase(TestProxy::Kind::Http, "http", "");
            address = "http://files.example/v/a.flv";
            break;
        case Cause::ProxyRejectsPassword:
            proxyCase(TestProxy::Kind::Http, "http", "user:wrong-pass@");
            address = "http://files.example/v/a.flv";
            break;
        case Cause::TunnelRejectsPassword:
            proxyCase(TestProxy::Kind::Http, "http", "user:wrong-pass@");
            address = "https://files.example/v/a.flv";
            break;
        case Cause::SocksRejectsPassword:
            proxyCase(TestProxy::Kind::Socks, "socks5h", "user:wrong-pass@");
            address = "http://files.example/v/a.flv";
            break;
    }

    TempDir dir;
    std::string failure;
    auto job = BeginRangedDownload(address, dir / "a.flv", 2, {}, tuning, &failure);
    ASSERT_FALSE(job) << "the download started";
    for (std::string says : c.says) {
        const auto at = says.find("{where}");
        if (at != std::string::npos) says.replace(at, 7, where);
        EXPECT_THAT(failure, HasSubstr(says));
    }
    // Never the words of another cause, nor a password.
    EXPECT_THAT(failure, Not(HasSubstr("SSH")));
    EXPECT_THAT(failure, Not(HasSubstr("wrong-pass")));
    EXPECT_THAT(failure, Not(HasSubstr("cannot reach")));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.flv"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, FailureTextTest,
    ::testing::Values(
        FailureCase{
            "Untrusted",
            Cause::Untrusted,
            {"the certificate of {where} is not signed by an authority this computer trusts",
             "curl error 60"}},
        FailureCase{"OtherName",
                    Cause::OtherName,
                    {"the certificate of {where} is made out for another name", "curl error 60"}},
        FailureCase{
            "Expired", Cause::Expired, {"the certificate of {where} has expired", "curl error 60"}},
        FailureCase{"Refused", Cause::Refused, {"{where} refused the connection", "curl error 7"}},
        FailureCase{
            "TimedOut", Cause::TimedOut, {"{where} did not answer in time", "curl error 28"}},
        FailureCase{"NoSuchName",
                    Cause::NoSuchName,
                    {"the name of {where} does not resolve", "curl error 6"}},
        FailureCase{
            "ProxyWantsPassword",
            Cause::ProxyWantsPassword,
            {"the proxy http://127.0.0.1:", "asks for a user name and password (HTTP 407)"}},
        FailureCase{"ProxyRejectsPassword",
                    Cause::ProxyRejectsPassword,
                    {"the proxy http://user:***@127.0.0.1:",
                     "rejected the user name and password (HTTP 407)"}},
        FailureCase{"TunnelRejectsPassword",
                    Cause::TunnelRejectsPassword,
                    {"the proxy http://user:***@127.0.0.1:",
                     "rejected the user name and password (HTTP 407)", "curl error"}},
        FailureCase{"SocksRejectsPassword",
                    Cause::SocksRejectsPassword,
                    {"the proxy socks5h://user:***@127.0.0.1:",
                     "rejected the user name and password", "curl error 97"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The server's own certificate, trusted: the same server that the table's failures come from
// does serve a download, so the failures above are the certificates' doing.
TEST(TrustedCertificate, DownloadsOverTheSecureConnection) {
    test::ClearProxyEnvironment();
    SetConnectToList({});
    TlsServer tls(TlsServer::Show::Trusted);
    SetTrustedCertificates(tls.AuthorityFile().string());
    TempDir dir;
    std::string failure;
    auto job = BeginRangedDownload(tls.Address("/v/a.flv"), dir / "a.flv", 1, {}, {}, &failure);
    ASSERT_TRUE(job) << failure;
    job->Wait();
    SetTrustedCertificates({});
    EXPECT_EQ(job->State(), DownloadState::Running) << job->FailureReason();
    EXPECT_EQ(test::ReadFileBytes(dir / "a.flv"), "hello");
}

}  // namespace
}  // namespace flvgrab
