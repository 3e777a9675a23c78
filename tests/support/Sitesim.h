// Runs sitesim for a test: starts it on an ephemeral loopback port, gives the port, the
// --connect-to entry that routes every host there, and the requests it has seen; stops it
// (SIGTERM) when the object goes away.
//
//   flvgrab::test::Sitesim sim;  // default fixtures
//   flvgrab::SetConnectToList({sim.ConnectTo()});
//   auto page = flvgrab::PageFetcher(flvgrab::test::Sitesim::VideoPageAddress("XNzM0MTI2NDM2"));
//
// File knobs go in the query string of a file address, e.g.
//   Sitesim::FileAddress("hi-00.flv") + "?rate=1000000&latency_ms=200"
// rate (bytes/s), latency_ms, ignore_range=1, cut=N, fail_every=N, range_404=1, no_length=1,
// chunked=1, wrong_length=+N|-N, stall=SECONDS, stall_after=N (default 65536), cut_half=1,
// slow_start=POS with slow_rate=BYTES, validators=both|etag|lm|none. The same names set in a
// file's "faults" object in the manifest apply to every request for that file.
// Generated files: GeneratedAddress(size, seed); their bytes are sim/Generated.h's, of
// GeneratedSeed(seed, version) once SetVersion has changed the version.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace flvgrab::test {

class TempDir;

// The source and build trees and the sitesim program: from the environment (FLVGRAB_SOURCE_DIR,
// FLVGRAB_BUILD_DIR, FLVGRAB_SITESIM) when set, otherwise this build tree's own.
std::filesystem::path SourceDir();
std::filesystem::path BuildDir();
std::filesystem::path SitesimProgram();

// Loopback only: takes the proxy variables out of this process's environment, so a proxy the
// environment names never takes a test's requests.
void ClearProxyEnvironment();

// One request as sitesim logged it on arrival.
struct LoggedRequest {
    unsigned long long seq = 0;
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // decoded path, no query
    std::string host;    // Host header as sent
    std::string range;   // Range header, empty when none
    std::string version;
    int remotePort = 0;  // the client's port: equal ports mean one connection
    double ms = 0;       // arrival, in milliseconds since sitesim started
    std::vector<std::pair<std::string, std::string>> headers;  // name and trimmed value

    // Value of the first header of that name (case ignored); empty when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

class Sitesim {
  public:
    struct Options {
        std::filesystem::path fixtures;  // folder with manifest.json; empty: the default fixtures
        std::filesystem::path manifest;  // a manifest file instead (relative paths from its folder)
        std::vector<std::string> extraArgs;
    };

    Sitesim();
    explicit Sitesim(Options options);
    ~Sitesim();
    Sitesim(const Sitesim&) = delete;
    Sitesim& operator=(const Sitesim&) = delete;

    int Port() const { return port_; }
    pid_t Pid() const { return pid_; }
    // "::127.0.0.1:PORT": curl's --connect-to entry that sends every host and port here.
    std::string ConnectTo() const;
    // "http://127.0.0.1:PORT" for clients that set the Host header themselves.
    std::string Origin() const;

    // Every request so far, in arrival order.
    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> RequestsFor(const std::string& path) const;

    // Control requests: from now on the generated file (size, seed) is served in this content
    // version (0 is the original), under the same address with new validators.
    void SetVersion(std::uint64_t size, std::uint64_t seed, std::uint64_t version) const;
    // Body bytes sitesim has sent for files so far, all files together.
    std::uint64_t BytesSent() const;

    // Sends SIGTERM and waits; returns the exit status (-1 when it had to be killed).
    int Stop();

    // The default fixtures of this build tree, made with scripts/make-fixtures when missing.
    static std::filesystem::path DefaultFixtures();

    static std::string FileHost();
    static std::string FileAddress(const std::string& name);
    static std::string GeneratedAddress(std::uint64_t size, std::uint64_t seed);
    static std::string VideoPageAddress(const std::string& id);
    static std::string ChannelPageAddress(const std::string& channelPath);
    static std::string ShowPageAddress(const std::string& showId);
    static std::string PlayerAddress(const std::string& id);

  private:
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    int stdinFd_ = -1;  // held open while sitesim should live
    int port_ = 0;
};

// A sitesim with the default fixtures for each test.
class SitesimTest : public ::testing::Test {
  protected:
    void SetUp() override { sim_ = std::make_unique<Sitesim>(); }
    void TearDown() override { sim_.reset(); }
    Sitesim& sim() { return *sim_; }

    std::unique_ptr<Sitesim> sim_;
};

}  // namespace flvgrab::test
