// Small proxies on loopback for the tests: an HTTP proxy (requests in absolute form, and CONNECT)
// and a SOCKS proxy (versions 4, 4a and 5), each optionally asking for a user and password. They
// record every request that reaches them and count the bytes they pass back.
//
//   TestProxy proxy({.kind = TestProxy::Kind::Socks, .user = "u", .password = "p@ss",
//                    .upstreamPort = sim.Port()});
//   ... "socks5h://u:p%40ss@" + proxy.HostPort() ...
//   EXPECT_EQ(proxy.Records().size(), 1u);
//
// upstreamPort set: every accepted request goes to upstreamHost:upstreamPort whatever it names
// (the proxy stands for a network that knows the site's names); 0: where the request says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flvgrab::test {

struct ProxyRecord {
    std::string protocol;  // "http", "socks4", "socks4a" or "socks5"
    std::string method;    // HTTP: the request's method; SOCKS: "CONNECT"
    std::string target;    // HTTP: the request target as sent; SOCKS: "host:port" asked for
    std::string host;      // the destination host as the client named it
    int port = 0;
    bool byName = false;  // SOCKS: the client sent a name, not an address, for the proxy to resolve
    bool offeredCredentials = false;
    std::string user;       // SOCKS: as offered (SOCKS 4: the user id); HTTP: empty
    std::string password;   // SOCKS 5: as offered
    bool accepted = false;  // false: refused (credentials, or a request the proxy does not serve)
};

class TestProxy {
  public:
    enum class Kind { Http, Socks };
    struct Options {
        Kind kind = Kind::Http;
        std::string user;  // empty: no credentials asked for
        std::string password;
        std::string upstreamHost = "127.0.0.1";
        int upstreamPort = 0;
    };

    explicit TestProxy(Options options);
    ~TestProxy();
    TestProxy(const TestProxy&) = delete;
    TestProxy& operator=(const TestProxy&) = delete;

    int Port() const { return port_; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<ProxyRecord> Records() const;
    std::vector<ProxyRecord> Accepted() const;  // the records that were served
    int Connections() const;
    std::uint64_t BytesToClients() const;

    // While held, accepted connections wait before anything is read from them.
    void Hold();
    void Release();
    // Waits until at least `count` connections have been accepted; false on time-out.
    bool WaitForConnections(int count, std::chrono::milliseconds limit) const;

  private:
    void AcceptLoop();
    void Serve(int client);
    void ServeHttp(int client);
    void ServeSocks(int client);
    void Relay(int client, int upstream);
    int ConnectUpstream(const std::string& host, int port);
    void Record(ProxyRecord record);
    void Forget(int fd);

    Options options_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool held_ = false;
    int connections_ = 0;
    std::uint64_t bytesToClients_ = 0;
    std::vector<ProxyRecord> records_;
    std::vector<int> openFds_;
    std::vector<std::thread> servers_;
};

}  // namespace flvgrab::test
