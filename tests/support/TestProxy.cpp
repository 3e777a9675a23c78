/*
 * Runs a proxy for tests on an ephemeral loopback port. An acceptor thread gives each connection
 * its own server thread, which speaks HTTP proxy (absolute-form requests or CONNECT) or SOCKS 4,
 * 4a and 5 depending on the options. That thread checks credentials, connects upstream and relays
 * bytes both ways. Records, open descriptors, counters and the hold flag are shared under mutex_,
 * and changed_ wakes waiters on a new connection, on Release and on shutdown. The destructor
 * unblocks every thread through shutdown before joining it.
 */
#include "support/TestProxy.h"

#include "text/Text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace flvgrab::test {

namespace {

// A zero return (the peer closed) or an error gives false, and the buffer may then hold only part
// of the data; EINTR retries.
bool ReadExact(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::recv(fd, out, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with an error rather than raise SIGPIPE; short
// sends resume where they stopped.
bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* in = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = ::send(fd, in, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        in += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    return WriteAll(fd, data.data(), data.size());
}

// Bytes up to a zero byte (SOCKS 4 user ids and names), at most 255 of them.
bool ReadZeroEnded(int fd, std::string& out) {
    out.clear();
    for (;;) {
        char c = 0;
        if (!ReadExact(fd, &c, 1)) return false;
        if (c == '\0') return true;
        // If a 256th byte arrives before the zero, the read fails, so the string stays at 255
        // bytes or fewer.
        if (out.size() == 255) return false;
        out += c;
    }
}

// The request head up to and including the empty line; `rest` gets what came after it.
bool ReadHead(int fd, std::string& head, std::string& rest) {
    std::string data;
    char buffer[4096];
    for (;;) {
        const std::size_t end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            head = data.substr(0, end + 4);
            // rest can hold the start of a request body or early tunnel bytes, and the callers
            // forward it.
            rest = data.substr(end + 4);
            return true;
        }
        // Once more than 64 KiB has arrived without the empty line, the read gives up.
        if (data.size() > 65536) return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// "host:port" with a default port; an IPv6 host in brackets.
void SplitHostPort(const std::string& text, int defaultPort, std::string& host, int& port) {
    // For example, "[::1]:8080" gives host "::1" and port 8080, "h:81" gives "h" and 81, and "h"
    // keeps the default. atoi turns a port that is not a number into 0.
    port = defaultPort;
    std::size_t colon = std::string::npos;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        host = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':')
            colon = close + 1;
    } else {
        colon = text.find(':');
        host = text.substr(0, colon);
    }
    if (colon != std::string::npos) port = std::atoi(text.c_str() + colon + 1);
}

}  // namespace

TestProxy::TestProxy(Options options) : options_(std::move(options)) {
    // SOCK_CLOEXEC keeps the listener out of any program that this process execs.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("test proxy: no socket");
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname reads that port back.
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        ::close(listener_);
        throw std::runtime_error("test proxy: cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once listener_ and port_ are set.
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestProxy::~TestProxy() {
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Wakes every blocked read and the accept call.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
        ::shutdown(listener_, SHUT_RDWR);
        changed_.notify_all();
    }
    // The acceptor is joined before servers_ is taken, because until it returns it can still add
    // threads. After stopping_ is set, it closes any late client and exits.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // The joins run outside the lock because server threads need mutex_ for Forget and Record.
        servers.swap(servers_);
    }
    for (std::thread& server : servers) server.join();
    ::close(listener_);
}

std::vector<ProxyRecord> TestProxy::Records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<ProxyRecord> TestProxy::Accepted() const {
    std::vector<ProxyRecord> accepted;
    for (const ProxyRecord& record : Records())
        if (record.accepted) accepted.push_back(record);
    return accepted;
}

int TestProxy::Connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

std::uint64_t TestProxy::BytesToClients() const {
    std::lock_guard lock(mutex_);
    return bytesToClients_;
}

void TestProxy::Hold() {
    std::lock_guard lock(mutex_);
    // While held, each newly accepted connection is counted but waits in Serve before it reads
    // anything.
    held_ = true;
}

void TestProxy::Release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
}

bool TestProxy::WaitForConnections(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Gives true if connections_ reaches count within limit. connections_ counts accepts and is
    // never decreased.
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
}

void TestProxy::AcceptLoop() {
    for (;;) {
        // accept4 blocks without the lock, which is taken only after it returns.
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stopping_) {
            if (client >= 0) ::close(client);
            return;
        }
        if (client < 0) {
            // Any other error ends the loop; the shutdown of the listener in the destructor shows
            // up here.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connections_;
        openFds_.push_back(client);
        changed_.notify_all();
        // Each thread owns its client descriptor, and Serve closes it.
        servers_.emplace_back([this, client] { Serve(client); });
    }
}

void TestProxy::Serve(int client) {
    {
        std::unique_lock lock(mutex_);
        // stopping_ also ends the wait, so the destructor never waits on a held connection.
        changed_.wait(lock, [this] { return !held_ || stopping_; });
    }
    if (options_.kind == Kind::Http) {
        ServeHttp(client);
    } else {
        ServeSocks(client);
    }
    // The descriptor leaves openFds_ before it is closed, so the destructor never shuts down a
    // number that has been closed and perhaps reused.
    Forget(client);
    ::close(client);
}

void TestProxy::Forget(int fd) {
    std::lock_guard lock(mutex_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
}

void TestProxy::Record(ProxyRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

int TestProxy::ConnectUpstream(const std::string& host, int port) {
    std::string toHost = host;
    int toPort = port;
    // A nonzero upstreamPort sends every connection to that one host and port; the record still
    // holds the host the client asked for.
    if (options_.upstreamPort != 0) {
        toHost = options_.upstreamHost;
        toPort = options_.upstreamPort;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(toHost.c_str(), std::to_string(toPort).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Each resolved address is tried in turn until one connects.
    for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    if (fd >= 0) {
        std::lock_guard lock(mutex_);
        // Once shutdown has begun, the destructor has already gone through openFds_, so a new
        // socket would never be woken; it is closed instead.
        if (stopping_) {
            ::close(fd);
            return -1;
        }
        openFds_.push_back(fd);
    }
    return fd;
}

// Copies both ways until either side ends.
void TestProxy::Relay(int client, int upstream) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
        // With no timeout, poll returns only on data, a hangup, or the destructor's shutdown.
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // When either side ends or fails, both directions end; there is no half-close.
            if (got <= 0) return;
            const int to = i == 0 ? upstream : client;
            if (!WriteAll(to, buffer, static_cast<std::size_t>(got))) return;
            if (to == client) {
                std::lock_guard lock(mutex_);
                // Only bytes toward the client are counted, for BytesToClients.
                bytesToClients_ += static_cast<std::uint64_t>(got);
            }
        }
    }
}

void TestProxy::ServeHttp(int client) {
    std::string head;
    std::string rest;
    // If the head cannot be read or grows too long, the connection ends with no record.
    if (!ReadHead(client, head, rest)) return;
    ProxyRecord record;
    record.protocol = "http";
    const std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 = requestLine.rfind(' ');
    if (space1 == std::string::npos || space2 <= space1) return;
    record.method = requestLine.substr(0, space1);
    record.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    const std::string version = requestLine.substr(space2 + 1);

    // The header lines, without those meant for the proxy alone.
    std::string forwarded;
    std::string authorization;
    std::size_t contentLength = 0;
    for (std::size_t from = lineEnd + 2; from < head.size();) {
        const std::size_t end = head.find("\r\n", from);
        const std::string line = head.substr(from, end - from);
        from = end + 2;
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        // Only the name is lowercased for the comparisons; the forwarded line keeps its original
        // case.
        const std::string name = Lower(line.substr(0, colon));
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "proxy-authorization") {
            authorization = value;
        } else if (name == "proxy-connection" || name == "connection") {
            continue;
        } else {
            // Content-Length is kept so the body can be forwarded in full.
            if (name == "content-length") contentLength = std::stoul(value);
            forwarded += line + "\r\n";
        }
    }
    record.offeredCredentials = !authorization.empty();

    const bool connect = record.method == "CONNECT";
    std::string path;
    if (connect) {
        // CONNECT's target is host:port, and the port defaults to 443.
        SplitHostPort(record.target, 443, record.host, record.port);
    } else {
        // Only the absolute form is served: a proxy cannot tell where "/path" should go.
        const std::string scheme = "http://";
        if (Lower(record.target.substr(0, scheme.size())) == scheme) {
            const std::size_t slash = record.target.find('/', scheme.size());
            SplitHostPort(record.target.substr(scheme.size(), slash - scheme.size()), 80,
                          record.host, record.port);
            path = slash == std::string::npos ? "/" : record.target.substr(slash);
        }
    }
    // A target that is not in absolute form gets 400 and a record with accepted false.
    if (!connect && path.empty()) {
        Record(record);
        WriteAll(client,
                 "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (!options_.user.empty()) {
        const std::string expected =
            "Basic " + Base64Encode(options_.user + ":" + options_.password);
        // The header must equal the expected value exactly, including the "Basic " prefix and its
        // spacing.
        if (authorization != expected) {
            Record(record);
            WriteAll(client,
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"test\"\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
    }
    const int upstream = ConnectUpstream(record.host, record.port);
    if (upstream < 0) {
        Record(record);
        WriteAll(client,
                 "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    // A request counts as accepted only once upstream has connected.
    record.accepted = true;
    Record(record);
    bool ok = true;
    if (connect) {
        // Bytes that came after CONNECT's empty line go upstream before relaying starts.
        ok = WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
             (rest.empty() || WriteAll(upstream, rest));
    } else {
        // One request a connection: the answer ends when the server closes.
        std::string body = rest.substr(0, std::min(rest.size(), contentLength));
        if (body.size() < contentLength) {
            std::string more(contentLength - body.size(), '\0');
            ok = ReadExact(client, more.data(), more.size());
            body += more;
        }
        // The request line is rewritten in origin form, with the path and not the full address.
        ok = ok && WriteAll(upstream, record.method + " " + path + " " + version + "\r\n" +
                                          forwarded + "Connection: close\r\n\r\n" + body);
    }
    if (ok) Relay(client, upstream);
    Forget(upstream);
    ::close(upstream);
}

void TestProxy::ServeSocks(int client) {
    unsigned char version = 0;
    // The first byte picks SOCKS 4 or 5; any other value closes the connection without a record.
    if (!ReadExact(client, &version, 1)) return;
    ProxyRecord record;
    record.method = "CONNECT";
    const bool wantsUser = !options_.user.empty();

    if (version == 4) {
        // After the version byte come the command, a two-byte port and a four-byte IPv4 address.
        unsigned char request[7];
        if (!ReadExact(client, request, sizeof request)) return;
        // The port is big-endian: bytes 0x1F 0x90 give 8080.
        record.port = request[1] << 8 | request[2];
        std::string userId;
        if (!ReadZeroEnded(client, userId)) return;
        record.offeredCredentials = !userId.empty();
        record.user = userId;
        // 0.0.0.x with x > 0: SOCKS 4a, a name follows for the proxy to resolve.
        if (request[3] == 0 && request[4] == 0 && request[5] == 0 && request[6] != 0) {
            record.protocol = "socks4a";
            record.byName = true;
            if (!ReadZeroEnded(client, record.host)) return;
        } else {
            record.protocol = "socks4";
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, request + 3, text, sizeof text);
            record.host = text;
        }
        record.target = record.host + ":" + std::to_string(record.port);
        int upstream = -1;
        // Only command 1 (connect) with an acceptable user id reaches upstream; anything else is
        // refused without connecting.
        if (request[0] == 1 && (!wantsUser || userId == options_.user))
            upstream = ConnectUpstream(record.host, record.port);
        record.accepted = upstream >= 0;
        Record(record);
        const unsigned char reply[8] = {
            0, static_cast<unsigned char>(upstream >= 0 ? 0x5A : 0x5B), 0, 0, 0, 0, 0, 0};
        if (WriteAll(client, reply, sizeof reply) && upstream >= 0) Relay(client, upstream);
        if (upstream >= 0) {
            Forget(upstream);
            ::close(upstream);
        }
        return;
    }
    if (version != 5) return;

    record.protocol = "socks5";
    unsigned char count = 0;
    if (!ReadExact(client, &count, 1)) return;
    std::string methods(count, '\0');
    if (!ReadExact(client, methods.data(), methods.size())) return;
    const bool offersNone = methods.find('\0') != std::string::npos;
    const bool offersPassword = methods.find('\x02') != std::string::npos;
    unsigned char method = 0xFF;
    // When a user is set, only the password method (0x02) is chosen. Otherwise no authentication
    // is preferred. 0xFF refuses.
    if (wantsUser ? offersPassword : offersNone) method = wantsUser ? 0x02 : 0x00;
    if (!wantsUser && !offersNone && offersPassword) method = 0x02;  // any credentials do
    // A refusal is on record before the client can hear of it.
    if (method == 0xFF) Record(record);
    const unsigned char choice[2] = {5, method};
    // A refusal ends the connection once it has been sent.
    if (!WriteAll(client, choice, sizeof choice) || method == 0xFF) return;
    if (method == 0x02) {
        unsigned char subVersion = 0;
        unsigned char length = 0;
        // The login is a version byte, then the user and the password, each after a length byte.
        // The version byte is not checked.
        if (!ReadExact(client, &subVersion, 1) || !ReadExact(client, &length, 1)) return;
        record.user.assign(length, '\0');
        if (!ReadExact(client, record.user.data(), length) || !ReadExact(client, &length, 1))
            return;
        record.password.assign(length, '\0');
        if (!ReadExact(client, record.password.data(), length)) return;
        record.offeredCredentials = true;
        const bool good =
            !wantsUser || (record.user == options_.user && record.password == options_.password);
        // A failed login is recorded before the client can hear the answer.
        if (!good) Record(record);
        const unsigned char status[2] = {1, static_cast<unsigned char>(good ? 0 : 1)};
        if (!WriteAll(client, status, sizeof status) || !good) return;
    }

    unsigned char request[4];
    if (!ReadExact(client, request, sizeof request)) return;
    // The address types are 1 for IPv4, 4 for IPv6 and 3 for a name with a length byte. Any other
    // type ends the connection with no reply and no record.
    if (request[3] == 1) {
        unsigned char ip[4];
        if (!ReadExact(client, ip, sizeof ip)) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        record.host = text;
    } else if (request[3] == 4) {
        unsigned char ip[16];
        if (!ReadExact(client, ip, sizeof ip)) return;
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, ip, text, sizeof text);
        record.host = text;
    } else if (request[3] == 3) {
        unsigned char length = 0;
        if (!ReadExact(client, &length, 1)) return;
        record.host.assign(length, '\0');
        if (!ReadExact(client, record.host.data(), length)) return;
        record.byName = true;
    } else {
        return;
    }
    unsigned char port[2];
    if (!ReadExact(client, port, sizeof port)) return;
    record.port = port[0] << 8 | port[1];
    record.target = record.host + ":" + std::to_string(record.port);
    const int upstream = request[1] == 1 ? ConnectUpstream(record.host, record.port) : -1;
    record.accepted = upstream >= 0;
    Record(record);
    const unsigned char reply[10] = {
        5, static_cast<unsigned char>(upstream >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    if (WriteAll(client, reply, sizeof reply) && upstream >= 0) Relay(client, upstream);
    // upstream is closed whether Relay ran or not.
    if (upstream >= 0) {
        Forget(upstream);
        ::close(upstream);
    }
}

}  // namespace flvgrab::test
