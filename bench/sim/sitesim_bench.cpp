// Throughput of one unthrottled loopback connection to sitesim, as the downloader sees it.
// SITESIM_BENCH_FILE names a file to serve (default: a 1 GiB file made in a temp folder);
// the file is read once before measuring so it comes from a warm cache. With
// SITESIM_BENCH_PEER_URL set (compare-nginx sets it to nginx serving the same file), the same
// client measures that server too.
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <curl/curl.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using flvgrab::test::Sitesim;

// 1 GiB, the size asked of sitesim's generated address.
constexpr std::uint64_t kGenerated = 1ull << 30;

// Adds each delivered block to the counter given as WRITEDATA and reports it all consumed, so curl
// keeps the transfer going while the data is dropped.
size_t Discard(char*, size_t size, size_t count, void* total) {
    *static_cast<std::uint64_t*>(total) += size * count;
    return size * count;
}

struct Setup {
    flvgrab::test::TempDir dir;
    std::filesystem::path file;
    std::unique_ptr<Sitesim> sim;

    // With SITESIM_BENCH_FILE unset or empty, writes 1024 copies of one 1 MiB patterned block, 1
    // GiB in all, into the temp folder.
    Setup() {
        const char* given = std::getenv("SITESIM_BENCH_FILE");
        if (given && *given) {
            file = given;
        } else {
            file = dir / "big.bin";
            std::ofstream out(file, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>(i * 131 + 7);
            for (int i = 0; i < 1024; ++i) out.write(block.data(), block.size());
        }
        // Warm the page cache.
        std::ifstream in(file, std::ios::binary);
        std::vector<char> sink(1 << 20);
        // Reads the whole file once and discards it, so the timed fetches find it in the page
        // cache.
        while (in.read(sink.data(), sink.size())) {
        }
        // The manifest lists only big.bin, pointing at the chosen file by its path.
        flvgrab::test::WriteFileBytes(dir / "manifest.json", R"({"files": {"big.bin": {"path": ")" +
                                                                 file.string() + R"("}}})");
        Sitesim::Options options;
        options.manifest = dir / "manifest.json";
        sim = std::make_unique<Sitesim>(options);
    }
};

// Built on first use inside a benchmark but before its timed loop, and shared by all benchmarks so
// the file is made and sitesim started once.
Setup& Shared() {
    static Setup setup;
    return setup;
}

void Fetch(benchmark::State& state, const std::string& url, bool routed = true) {
    Setup& setup = Shared();
    CURL* h = curl_easy_init();
    // Routed requests reach sitesim through its connect-to entry; the peer URL is fetched
    // directly.
    curl_slist* route =
        routed ? curl_slist_append(nullptr, setup.sim->ConnectTo().c_str()) : nullptr;
    std::uint64_t total = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, route);
    // An empty proxy turns off any proxy taken from the environment, so loopback traffic goes
    // straight to the server.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &total);
    // One handle serves every iteration, so curl may reuse the connection; an error marks the
    // benchmark skipped with curl's message.
    for (auto _ : state) {
        const CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
    }
    // total sums the bytes of all iterations, giving throughput over the whole timed run.
    state.SetBytesProcessed(static_cast<int64_t>(total));
    curl_easy_cleanup(h);
    curl_slist_free_all(route);
}

void BM_OneConnectionFile(benchmark::State& state) {
    Fetch(state, Sitesim::FileAddress("big.bin"));
}
void BM_OneConnectionGenerated(benchmark::State& state) {
    Fetch(state, Sitesim::GeneratedAddress(kGenerated, 1));
}

// Wall-clock time is measured, as the transfer's work is in the server and the kernel more than on
// this thread, and each benchmark runs at least 3 s.
BENCHMARK(BM_OneConnectionFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OneConnectionGenerated)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    const char* peer = std::getenv("SITESIM_BENCH_PEER_URL");
    if (peer && *peer) {
        const std::string url = peer;
        // Registered before Initialize, so command-line filters also see the peer benchmark.
        benchmark::RegisterBenchmark("BM_OneConnectionPeer",
                                     [url](benchmark::State& state) { Fetch(state, url, false); })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(3);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
