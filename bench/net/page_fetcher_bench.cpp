// PageFetcher over loopback: speed and peak memory for a 100 MB body, alone and followed by
// the UTF-8 conversion that every caller applies.
#include "net/PageFetcher.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

// 100 MiB; the body served is the largest whole number of chunks that fits in it.
constexpr std::size_t kBodySize = 100u << 20;

// Serves `kBodySize` bytes of UTF-8 text to every connection until destroyed.
class BodyServer {
  public:
    // Binds an ephemeral loopback port, reads back the port the system chose and starts the
    // serving thread; chunk_ is built first because Serve reads it.
    BodyServer() : chunk_(MakeChunk()) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener_, 4);
        socklen_t length = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~BodyServer() {
        // Shutting down the listener makes the blocked accept fail, which ends Serve's loop so
        // join can return.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big"; }

  private:
    static std::string MakeChunk() {
        std::string chunk;
        while (chunk.size() < (1u << 20)) chunk += "<a href=\"/v_show/id_X.html\">中文标题</a>\n";
        chunk.resize(1u << 20);
        // Keep the chunk whole characters: cut back to the last line end.
        chunk.resize(chunk.rfind('\n') + 1);
        return chunk;
    }
    void Serve() {
        for (;;) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char buffer[4096];
            std::string request;
            // Reads until the blank line ending the request head; a closed or failing connection
            // stops the read and the answer is still attempted.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::size_t total = 0;
            while (total + chunk_.size() <= kBodySize) total += chunk_.size();
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) +
                                     "\r\nConnection: close\r\n\r\n";
            // MSG_NOSIGNAL turns a closed client into a failed send instead of SIGPIPE; any failed
            // send stops the body and the connection is closed.
            bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            for (std::size_t sent = 0; ok && sent < total; sent += chunk_.size()) {
                std::string_view rest = chunk_;
                while (ok && !rest.empty()) {
                    const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                    // send may take part of the chunk, so the rest is sent again until the whole
                    // chunk is out.
                    ok = n > 0;
                    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
                }
            }
            close(fd);
        }
    }
    const std::string chunk_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Returns the number after the field in /proc/self/status, given in kB, or 0 when the field is
// absent; stol skips the spaces and stops at the unit.
long StatusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

// Resets the peak resident size so the next reading covers only what follows.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void Measure(benchmark::State& state, bool convert) {
    BodyServer server;
    const std::string address = server.address();
    double peakOverBody = 0;
    std::size_t size = 0;
    for (auto _ : state) {
        // The peak is reset and the current size read before each fetch, so VmHWM minus VmRSS is
        // what the fetch and any conversion added.
        ResetPeak();
        const long before = StatusKilobytes("VmRSS:");
        std::string body = flvgrab::PageFetcher(address);
        if (convert) body = flvgrab::Utf8ToAnsi(body);
        const long peak = StatusKilobytes("VmHWM:");
        size = body.size();
        if (size == 0) state.SkipWithError("empty body");
        // Extra bytes per body byte, kept as the worst over iterations. Example: 300 MiB added
        // over a 100 MiB body gives 3.0.
        peakOverBody = std::max(peakOverBody, (peak - before) * 1024.0 / kBodySize);
    }
    state.counters["body_MB"] = static_cast<double>(size) / (1 << 20);
    state.counters["peak_extra_per_body_byte"] = peakOverBody;
    // Bytes processed use kBodySize, not the size of the body received.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void BM_PageFetcher_100MB(benchmark::State& state) {
    Measure(state, false);
}
// Fixed at three iterations, each one a full 100 MiB fetch.
BENCHMARK(BM_PageFetcher_100MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PageFetcher_100MB_ThenUtf8ToAnsi(benchmark::State& state) {
    Measure(state, true);
}
BENCHMARK(BM_PageFetcher_100MB_ThenUtf8ToAnsi)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
