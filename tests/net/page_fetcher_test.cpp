/*
 * Tests the page fetcher and the URL splitter against a loopback server that records each request
 * byte for byte. RecordingServer listens on a port the kernel picks, and its single thread accepts
 * connections one after another. For each one it reads the whole request, stores it, hands the
 * socket to a per-test handler and closes the connection, and tests read the stored requests
 * afterwards through requests(). Handlers that must hold back their answer coordinate with the
 * test through WaitFor and Notify, which share the server's mutex and condition variable. Stop,
 * which the destructor calls, releases those handlers and ends the accept loop, and tests that
 * change the environment or the connect-to list undo the change before checking results.
 */
#include "net/CurlSetup.h"
#include "net/PageFetcher.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flvgrab {
namespace {

// The default header lines the fetcher is expected to send after User-Agent, in the order Accept,
// Referer, Accept-Language.
const std::string kAgentLine = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)\r\n";
const std::string kAcceptLine =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*\r\n";
const std::string kLanguageLine = "Accept-Language: zh-cn\r\n";

// Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE, and false lets a handler stop streaming once the client has
// gone.
bool SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Content-Length is counted from the body, so "hello" gives 5. Every line in headers must end in
// CRLF, because the blank line follows it directly.
std::string Response(const std::string& status, const std::string& body,
                     const std::string& headers = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// A loopback HTTP server on an ephemeral port. It records the raw bytes of every request and
// answers each connection once, through the handler, then closes it.
class RecordingServer {
  public:
    using Handler = std::function<void(int fd, const std::string& request, int index)>;

    // Port 0 lets the kernel choose a free port, which getsockname then reads back. The thread
    // starts last, so Serve sees listener_ and port_ already set.
    explicit RecordingServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 16);
        socklen_t length = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }

    // Answers every request with the same response.
    static Handler Always(std::string response) {
        return [response](int fd, const std::string&, int) { SendAll(fd, response); };
    }

    // Stop shuts the listener so that the accept blocked in Serve fails and the loop ends, and
    // only then can join return. The descriptor is closed after the join so it stays valid while
    // the thread uses it.
    ~RecordingServer() {
        Stop();
        thread_.join();
        close(listener_);
    }

    // stopping_ is changed under the lock so that a waiter in WaitFor cannot test it between the
    // change and the notify.
    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        shutdown(listener_, SHUT_RDWR);
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // For handlers that hold their answer back: waits until stopped or the predicate holds.
    bool WaitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
        // Returns true only if the predicate held within the limit and the server is not stopping.
        // A timeout or a stop gives false.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return stopping_ || ready(); }) && !stopping_;
    }
    void Notify() {
        { std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
    bool WaitUntilStopped() {
        // The predicate never holds, so this returns false either after Stop or after 60 seconds.
        return WaitFor([] { return false; }, std::chrono::seconds(60));
    }

  private:
    // Reads until the blank line, then reads on until the body is complete. For example, if the
    // headers end at 60 and carry Content-Length: 7, it needs 7 + 60 + 4 = 71 bytes. Without that
    // field it stops at the blank line. If the peer closes or the receive timeout expires,
    // whatever has arrived is returned.
    static std::string ReadRequest(int fd) {
        std::string request;
        char buffer[65536];
        std::size_t bodyNeeded = std::string::npos;
        for (;;) {
            const std::size_t headerEnd = request.find("\r\n\r\n");
            if (headerEnd != std::string::npos && bodyNeeded == std::string::npos) {
                bodyNeeded = 0;
                std::string lower = request.substr(0, headerEnd);
                for (char& c : lower) c = static_cast<char>(std::tolower(c));
                // The lowercased copy makes the match case-insensitive, and exactly one space must
                // follow the colon. 18 is the length of this prefix including the leading CRLF.
                const std::size_t at = lower.find("\r\ncontent-length: ");
                if (at != std::string::npos) bodyNeeded = std::stoul(lower.substr(at + 18));
                bodyNeeded += headerEnd + 4;
            }
            if (bodyNeeded != std::string::npos && request.size() >= bodyNeeded) return request;
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return request;
            request.append(buffer, static_cast<std::size_t>(got));
        }
    }

    void Serve() {
        // index counts connections from 0, so a handler can answer the first request differently
        // from later ones. When Stop has shut the listener, accept fails and the thread ends.
        for (int index = 0;; ++index) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // A 10-second receive limit stops a client that never finishes its request from
            // blocking this thread indefinitely.
            timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            const std::string request = ReadRequest(fd);
            {
                // The request is stored before the handler runs, so tests see it even if the
                // handler blocks.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            handler_(fd, request, index);
            // Half-closing signals end of stream to a client that reads until the connection
            // closes. Draining then waits for the client to close its side before the descriptor
            // is closed.
            shutdown(fd, SHUT_WR);
            char drain[256];
            while (recv(fd, drain, sizeof drain, 0) > 0) {
            }
            close(fd);
        }
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // mutable so the const requests() can lock it. The mutex guards stopping_ and requests_, and
    // changed_ is the condition WaitFor waits on.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::string> requests_;
};

std::string Host(const RecordingServer& server) {
    // The Host line expected for a direct request, which includes the port.
    return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

// ---------------------------------------------------------------------------------------------

struct SplitCase {
    // The results expected from UrlHost, UrlPort and UrlPath for one address.
    const char* address;
    Text host;
    int port;
    Text path;
};

TEST(UrlSplit, Cases) {
    const std::vector<SplitCase> cases = {
        {"http://Video.YouKu.COM:8080", "video.youku.com", 8080, "/"},
        {"HTTP://v.youku.com/v_show/id_X.html?a=1&b=/c#top", "v.youku.com", 80,
         "/v_show/id_X.html?a=1&b=/c#top"},
        {"hTtP://h/", "h", 80, "/"},
        {"http://tp/x", "tp", 80, "/x"},  // a host that also occurs inside "http://"
        {"v.youku.com/v_show/id_X.html", "v.youku.com", 80, "/v_show/id_X.html"},
        {"v.youku.com:/x", "v.youku.com", 0, "/x"},
        {"http://h:/", "h", 0, "/"},
        {"http://h?q=1", "h?q=1", 80, "/"},
        {"https://h.example/p", "https", 0, "//h.example/p"},
        {"ftp://files/a", "ftp", 0, "//files/a"},
        {"http://h:81x/p", "h", 81, "/p"},
        {"http://h:99999999999/", "h", 2147483647, "/"},
        {"http://h:1:2/p", "h", 1, "/p"},
        {"http://", "", 80, "/"},
        {"http:///p", "", 80, "/p"},
        {"", "", 80, "/"},
        {"host", "host", 80, "/"},
        {"http://H/a/H/b", "h", 80, "/a/H/b"},
        {"http://h\xD6\xD0/\xD6\xD0", "h\xD6\xD0", 80, "/\xD6\xD0"},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(UrlHost(c.address), c.host) << c.address;
        EXPECT_EQ(UrlPort(c.address), c.port) << c.address;
        EXPECT_EQ(UrlPath(c.address), c.path) << c.address;
    }
}

TEST(UrlSplit, TenThousandCharacterAddress) {
    const Text address = "http://h.example:8080/" + std::string(10000, 'a');
    EXPECT_EQ(UrlHost(address), "h.example");
    EXPECT_EQ(UrlPort(address), 8080);
    // 10001 is the leading '/' plus the 10000 'a' characters.
    EXPECT_EQ(UrlPath(address).size(), 10001u);
}

// ---------------------------------------------------------------------------------------------

TEST(PageFetcher, DefaultRequestIsExactlyTheExpectedBytes) {
    RecordingServer server(RecordingServer::Always(Response("200 OK", "hello")));
    const Text address = server.base() + "/v_show/id_X.html?a=1&b=/c";
    EXPECT_EQ(PageFetcher(address), "hello");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The Referer is the requested address itself. Nothing else is added, and the request has no
    // body.
    EXPECT_EQ(requests[0], "GET /v_show/id_X.html?a=1&b=/c HTTP/1.1\r\n" + Host(server) +
                               kAgentLine + kAcceptLine + "Referer: " + address + "\r\n" +
                               kLanguageLine + "\r\n");
}

// A nullopt field leaves the matching option unset.
struct RequestCase {
    const char* name;
    std::optional<Text> method;
    std::optional<Text> extraHeaders;
    std::optional<Text> postData;
    std::string requestLineMethod;
    std::string expectedHeaders;  // the lines after User-Agent; "<R>" stands for the Referer line
    std::string expectedBody;
};

TEST(PageFetcher, MethodsHeadersAndBodies) {
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // A default line is dropped when the extra headers name the same field in any case, and extra
    // lines come first. Only "POST", in any case, keeps its method and sends a non-empty body,
    // with the form type and its length ("a=1&b=2" gives 7). Every other method becomes GET.
    const std::vector<RequestCase> cases = {
        {"absent method is GET", std::nullopt, std::nullopt, std::nullopt, "GET",
         kAcceptLine + "<R>" + kLanguageLine, ""},
        {"lower-case accept suppresses the default", std::nullopt, "accept: text/html\r\n",
         std::nullopt, "GET", "accept: text/html\r\n<R>" + kLanguageLine, ""},
        {"referer and language given", std::nullopt,
         "REFERER: http://x/\r\naccept-language: en\r\n", std::nullopt, "GET",
         "REFERER: http://x/\r\naccept-language: en\r\n" + kAcceptLine, ""},
        {"extra lines come first, unchanged", std::nullopt, "X-One: 1\r\nX-Two:  2 \r\n",
         std::nullopt, "GET", "X-One: 1\r\nX-Two:  2 \r\n" + kAcceptLine + "<R>" + kLanguageLine,
         ""},
        {"POST with data", "POST", std::nullopt, "a=1&b=2", "POST",
         kAcceptLine + "<R>" + kLanguageLine + form + "Content-Length: 7\r\n", "a=1&b=2"},
        {"lower-case post is sent unchanged", "post", std::nullopt, "x=%D6%D0", "post",
         kAcceptLine + "<R>" + kLanguageLine + form + "Content-Length: 8\r\n", "x=%D6%D0"},
        {"POST with empty data has no form lines", "POST", std::nullopt, "", "POST",
         kAcceptLine + "<R>" + kLanguageLine, ""},
        {"PUT becomes GET and sends no body", "PUT", std::nullopt, "a=1", "GET",
         kAcceptLine + "<R>" + kLanguageLine, ""},
        {"HEAD becomes GET", "HEAD", std::nullopt, std::nullopt, "GET",
         kAcceptLine + "<R>" + kLanguageLine, ""},
        {"empty method is GET", "", std::nullopt, std::nullopt, "GET",
         kAcceptLine + "<R>" + kLanguageLine, ""},
    };
    // Each case gets a fresh server, so requests() holds only that case's single request.
    for (const RequestCase& c : cases) {
        RecordingServer server(RecordingServer::Always(Response("200 OK", "ok")));
        const Text address = server.base() + "/p";
        FetchOptions options;
        options.method = c.method;
        options.extraHeaders = c.extraHeaders;
        options.postData = c.postData;
        EXPECT_EQ(PageFetcher(address, options), "ok") << c.name;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        std::string headers = c.expectedHeaders;
        // 3 is the length of "<R>". The marker is absent when the case's extra headers supply
        // their own Referer.
        const std::size_t referer = headers.find("<R>");
        if (referer != std::string::npos) {
            headers.replace(referer, 3, "Referer: " + address + "\r\n");
        }
        EXPECT_EQ(requests[0], c.requestLineMethod + " /p HTTP/1.1\r\n" + Host(server) +
                                   kAgentLine + headers + "\r\n" + c.expectedBody)
            << c.name;
    }
}

TEST(PageFetcher, StatusIsNotLookedAt) {
    // The body comes back whatever the status is.
    for (const std::string status : {"404 Not Found", "500 Internal Server Error", "403 No"}) {
        RecordingServer server(RecordingServer::Always(Response(status, "page of " + status)));
        EXPECT_EQ(PageFetcher(server.base() + "/missing"), "page of " + status);
    }
}

TEST(PageFetcher, BodyEndsAtItsFirstZeroByte) {
    // The explicit length 7 keeps the zero byte in the body, and the fetcher is expected to stop
    // there and return "abc".
    RecordingServer server(RecordingServer::Always(Response("200 OK", std::string("abc\0def", 7))));
    EXPECT_EQ(PageFetcher(server.base() + "/"), "abc");
}

TEST(PageFetcher, BodyArrivesAsSentWithoutContentDecoding) {
    // The gzip label is not acted on, so the bytes come back undecoded. The request must not offer
    // any encoding or send cache-control lines.
    RecordingServer server(RecordingServer::Always(
        Response("200 OK", "not really gzip \xD6\xD0", "Content-Encoding: gzip\r\n")));
    EXPECT_EQ(PageFetcher(server.base() + "/"), "not really gzip \xD6\xD0");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(server.requests()[0].find("Pragma"), std::string::npos);
    EXPECT_EQ(server.requests()[0].find("Cache-Control"), std::string::npos);
}

TEST(PageFetcher, ChunkedBodyIsJoined) {
    // The chunks of 3 and 2 bytes are joined, and the 0-sized chunk ends the body.
    RecordingServer server(RecordingServer::Always(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
    EXPECT_EQ(PageFetcher(server.base() + "/"), "abcde");
}

TEST(PageFetcher, RedirectsAreFollowed) {
    RecordingServer server([](int fd, const std::string& request, int) {
        if (request.rfind("GET /start", 0) == 0) {
            SendAll(fd, Response("302 Found", "moved", "Location: /next?x=1\r\n"));
        } else if (request.rfind("GET /next", 0) == 0) {
            SendAll(fd, Response("301 Moved", "", "Location: final\r\n"));
        } else {
            SendAll(fd, Response("200 OK", "final page"));
        }
    });
    // "final" is resolved against "/next?x=1" to give "/final". responseHeaders receives only the
    // last response's head, without the blank line, and its Content-Length of 10 matches "final
    // page".
    const Text address = server.base() + "/start";
    Text headers;
    FetchOptions options;
    options.responseHeaders = &headers;
    EXPECT_EQ(PageFetcher(address, options), "final page");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /next?x=1 HTTP/1.1");
    EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "GET /final HTTP/1.1");
    // Every request carries the same header block.
    EXPECT_NE(requests[2].find("Referer: " + address + "\r\n"), std::string::npos);
    EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n");
}

TEST(PageFetcher, PostRedirectBecomesGetExceptFor307) {
    for (const std::string status : {"303 See Other", "302 Found", "307 Temporary Redirect"}) {
        RecordingServer server([status](int fd, const std::string&, int index) {
            SendAll(fd, index == 0 ? Response(status, "", "Location: /after\r\n")
                                   : Response("200 OK", "done"));
        });
        FetchOptions options;
        options.method = "POST";
        options.postData = "k=v";
        EXPECT_EQ(PageFetcher(server.base() + "/form", options), "done") << status;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << status;
        // The third character is '3', '2' or '7', so only 307 keeps the POST, its Content-Length
        // and its body ending in "k=v".
        const bool keep = status[2] == '7';
        EXPECT_EQ(requests[1].rfind(keep ? "POST /after " : "GET /after ", 0), 0u) << status;
        EXPECT_EQ(requests[1].find("Content-Length") != std::string::npos, keep) << status;
        EXPECT_EQ(requests[1].substr(requests[1].size() - 3) == "k=v", keep) << status;
    }
}

TEST(PageFetcher, EndlessRedirectsGiveEmptyText) {
    RecordingServer server(
        RecordingServer::Always(Response("302 Found", "loop", "Location: /again\r\n")));
    // A Location that always points back is followed only a bounded number of times, at most 12
    // requests, and the result is then empty text.
    EXPECT_EQ(PageFetcher(server.base() + "/"), "");
    EXPECT_LE(server.requests().size(), 12u);
}

TEST(PageFetcher, ResponseHeadersOnlyWhenAsked) {
    RecordingServer server(
        RecordingServer::Always(Response("404 Not Found", "gone", "X-Test: \xD6\xD0\r\n")));
    // The "stale" start value shows that the head replaces the previous text even for a 404.
    Text headers = "stale";
    FetchOptions options;
    options.responseHeaders = &headers;
    EXPECT_EQ(PageFetcher(server.base() + "/", options), "gone");
    EXPECT_EQ(headers,
              "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n"
              "X-Test: \xD6\xD0\r\n");
}

TEST(PageFetcher, BeforeReadRunsWhileTheTransferIsUnderWay) {
    std::atomic<int> calls{0};
    std::atomic<bool> calledDuringTransfer{false};
    RecordingServer* serverPointer = nullptr;
    RecordingServer server([&](int fd, const std::string&, int) {
        // The head promises 8 bytes but only the first 4 are sent here.
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nhalf");
        // The rest comes only once the client has run its callback after these bytes.
        const int before = calls.load();
        calledDuringTransfer =
            serverPointer->WaitFor([&] { return calls.load() > before; }, std::chrono::seconds(20));
        SendAll(fd, "done");
    });
    serverPointer = &server;
    FetchOptions options;
    options.beforeRead = [&] {
        ++calls;
        serverPointer->Notify();
    };
    EXPECT_EQ(PageFetcher(server.base() + "/", options), "halfdone");
    EXPECT_TRUE(calledDuringTransfer);
    // More than one call shows that beforeRead runs repeatedly, not just once.
    EXPECT_GT(calls.load(), 1);
}

TEST(PageFetcher, RefusedConnectionGivesEmptyText) {
    int port = 0;
    {
        RecordingServer closed(RecordingServer::Always(""));
        port = closed.port();
    }
    Text headers = "stale";
    FetchOptions options;
    options.responseHeaders = &headers;
    EXPECT_EQ(PageFetcher("http://127.0.0.1:" + std::to_string(port) + "/", options), "");
    EXPECT_EQ(headers, "");
}

TEST(PageFetcher, SilentServerIsGivenUp) {
    RecordingServer* serverPointer = nullptr;
    RecordingServer server(
        [&](int, const std::string&, int) { serverPointer->WaitUntilStopped(); });
    serverPointer = &server;
    FetchOptions options;
    options.silentLimitSeconds = 1;
    EXPECT_EQ(PageFetcher(server.base() + "/", options), "");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PageFetcher, BodyCutShortKeepsWhatArrived) {
    // Only 10 of the 100 promised bytes arrive before the close, and those 10 are kept.
    RecordingServer server(RecordingServer::Always(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789"));
    EXPECT_EQ(PageFetcher(server.base() + "/"), "0123456789");
}

TEST(PageFetcher, ProxyEnvironmentIsIgnoredWithoutAProxy) {
    RecordingServer proxy(RecordingServer::Always(Response("200 OK", "from proxy")));
    RecordingServer server(RecordingServer::Always(Response("200 OK", "direct")));
    // Both spellings point at a second server that must see no request. They are removed before
    // the checks, so no proxy setting is left behind for later tests.
    setenv("http_proxy", proxy.base().c_str(), 1);
    setenv("HTTP_PROXY", proxy.base().c_str(), 1);
    const Text body = PageFetcher(server.base() + "/");
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    EXPECT_EQ(body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(PageFetcher, GivenProxyReceivesTheWholeAddress) {
    RecordingServer proxy(RecordingServer::Always(Response("200 OK", "via proxy")));
    // By the usual convention "*" would bypass the proxy for every host, yet a proxy given in the
    // options is still expected to receive the request.
    setenv("no_proxy", "*", 1);  // a given proxy has no bypass list
    FetchOptions options;
    options.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    const Text address = "http://V.YouKu.com/v_show/id_X.html";
    const Text body = PageFetcher(address, options);
    unsetenv("no_proxy");
    EXPECT_EQ(body, "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Through a proxy, the request line carries the whole address with its host lowercased, and
    // the Host line has no port.
    EXPECT_EQ(requests[0].rfind("GET http://v.youku.com/v_show/id_X.html HTTP/1.1\r\n"
                                "Host: v.youku.com\r\n" +
                                    kAgentLine + kAcceptLine + "Referer: " + address + "\r\n",
                                0),
              0u)
        << requests[0];
}

TEST(PageFetcher, ConnectToListRoutesRealHostNames) {
    RecordingServer server(RecordingServer::Always(Response("200 OK", "routed")));
    const std::string port = std::to_string(server.port());
    SetConnectToList({"v.youku.com:80:127.0.0.1:" + port, "ftp::127.0.0.1:" + port});
    const Text page = PageFetcher("http://v.youku.com/v_show/id_X.html");
    // Another scheme is not recognised: its name is taken for the host.
    const Text other = PageFetcher("ftp://files.example/a.flv");
    // The routing is cleared before the checks so later tests connect normally.
    SetConnectToList({});
    EXPECT_EQ(page, "routed");
    EXPECT_EQ(other, "routed");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("GET /v_show/id_X.html HTTP/1.1\r\nHost: v.youku.com\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET //files.example/a.flv HTTP/1.1\r\nHost: ftp\r\n", 0), 0u);
}

TEST(PageFetcher, PathBytesAreSentUnchanged) {
    RecordingServer server(RecordingServer::Always(Response("200 OK", "ok")));
    // 昜 乚 圽 丄 carry '[', ']', '\' and 'A' as trail bytes; "../" stays as written.
    const Text path = "/a/../\x95\x5B\x81\x5D\x88\x5C\x81\x41?q=\xD6\xD0#frag";
    EXPECT_EQ(PageFetcher(server.base() + path), "ok");
    ASSERT_EQ(server.requests().size(), 1u);
    // Bytes above 0x7F, "../" and "#frag" are all expected in the request line exactly as written.
    EXPECT_EQ(server.requests()[0].rfind("GET " + path + " HTTP/1.1\r\n", 0), 0u);
}

TEST(BadInput, UnsafeAddressesAreNotSent) {
    RecordingServer server(RecordingServer::Always(Response("200 OK", "ok")));
    const std::vector<Text> addresses = {
        server.base() + "/a\r\nX-Injected: 1",
        server.base() + "/a\nb",
        "http://127.0.0.1:99999/",
        "http://user@127.0.0.1:" + std::to_string(server.port()) + "/",
        "http://127.0.0.1 :" + std::to_string(server.port()) + "/",
        "http:///nohost",
        "",
    };
    // Each address is refused before any connection: a CR or LF in the path, a port above 65535, a
    // user part, a space before the port, an empty host, and an empty address.
    for (const Text& address : addresses) EXPECT_EQ(PageFetcher(address), "") << address;
    EXPECT_TRUE(server.requests().empty());
}

TEST(BadInput, AwkwardAddressesStillWork) {
    RecordingServer server(RecordingServer::Always(Response("200 OK", "ok")));
    const std::string longPath = "/" + std::string(10000, 'x');
    EXPECT_EQ(PageFetcher(server.base() + longPath), "ok");
    // The length 10 keeps the zero byte, and the address is expected to end there, so only "/cut"
    // is requested. A space is expected to go out as %20.
    EXPECT_EQ(PageFetcher(server.base() + std::string("/cut\0/rest", 10)), "ok");
    EXPECT_EQ(PageFetcher(server.base() + "/a b"), "ok");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].rfind("GET " + longPath + " HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[1].rfind("GET /cut HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(requests[2].rfind("GET /a%20b HTTP/1.1\r\n", 0), 0u);
}

TEST(BadInput, HundredMegabyteBody) {
    // 100 << 20 is 104857600 bytes, sent as 100 chunks of 1 << 20.
    constexpr std::size_t kSize = 100u << 20;
    RecordingServer server([](int fd, const std::string& request, int) {
        const bool zeroEarly = request.rfind("GET /zero", 0) == 0;
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                        "\r\nConnection: close\r\n\r\n");
        std::string chunk(1 << 20, 'a');
        // Only the first chunk for /zero has a zero at index 10, and it is turned back to 'a'
        // after that chunk is sent. The body must therefore stop at 10 bytes.
        if (zeroEarly) chunk[10] = '\0';
        for (std::size_t sent = 0; sent < kSize; sent += chunk.size()) {
            // Stops once the client has stopped reading, which is expected after the early zero.
            if (!SendAll(fd, chunk)) return;
            if (zeroEarly) chunk[10] = 'a';
        }
    });
    const Text body = PageFetcher(server.base() + "/big");
    EXPECT_EQ(body.size(), kSize);
    EXPECT_EQ(body.find_first_not_of('a'), std::string::npos);
    EXPECT_EQ(PageFetcher(server.base() + "/zero"), std::string(10, 'a'));
}

}  // namespace
}  // namespace flvgrab
