/*
 * Runs the sitesim program as a child for a test and reads what it records. Paths to the source
 * tree, build tree and sitesim program come from the environment when set, otherwise from values
 * fixed at build time. The Sitesim constructor starts the server on a free port, reads the port
 * from its first stdout line and keeps a pipe on its stdin open while it runs; Stop ends it, and
 * the destructor calls Stop. Requests parses the server's JSON-lines log, control requests go over
 * a raw loopback socket, and the static helpers build the addresses the server answers.
 */
#include "support/Sitesim.h"

#include "net/HandlePool.h"
#include "site/Endpoints.h"
#include "support/TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <stdexcept>

#include <nlohmann/json.hpp>

extern char** environ;

namespace flvgrab::test {

namespace fs = std::filesystem;

namespace {

#ifndef FLVGRAB_TEST_SOURCE_DIR
// An empty default means the setting has to come from the environment.
#define FLVGRAB_TEST_SOURCE_DIR ""
#endif
#ifndef FLVGRAB_TEST_BUILD_DIR
#define FLVGRAB_TEST_BUILD_DIR ""
#endif
#ifndef FLVGRAB_TEST_SITESIM
#define FLVGRAB_TEST_SITESIM ""
#endif

// The environment first (ctest sets it), then what this build tree was configured with.
std::string Setting(const char* name, const char* built) {
    // An environment variable set to an empty value counts as unset.
    const char* v = std::getenv(name);
    return v && *v ? v : built;
}

// Compares header names ignoring ASCII case, so "Content-Length" matches "content-length".
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

pid_t Spawn(const std::vector<std::string>& args, int stdoutFd, int stdinFd = -1) {
    std::vector<char*> argv;
    // posix_spawn takes char* const[], hence the cast; the strings in args outlive the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor leaves that stream as this process's own.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, STDIN_FILENO);
    pid_t pid = -1;
    // argv[0] is used as a path without a PATH search, and the child gets this process's
    // environment.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    return pid;
}

// Waits for the child to end within the time limit; true when it did.
bool WaitFor(pid_t pid, int& status, std::chrono::milliseconds limit) {
    // A pidfd becomes readable when the process ends, which lets poll apply the time limit; if
    // none can be opened, the waitpid below blocks with no limit.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(limit.count()));
        close(pidfd);
        // On time-out the child is left running and unreaped.
        if (ready <= 0) return false;
    }
    return waitpid(pid, &status, 0) == pid;
}

}  // namespace

std::string LoggedRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (SameName(n, name)) return v;
    return "";
}

bool LoggedRequest::HasHeader(const std::string& name) const {
    for (const auto& h : headers)
        if (SameName(h.first, name)) return true;
    return false;
}

fs::path SourceDir() {
    return Setting("FLVGRAB_SOURCE_DIR", FLVGRAB_TEST_SOURCE_DIR);
}
fs::path BuildDir() {
    return Setting("FLVGRAB_BUILD_DIR", FLVGRAB_TEST_BUILD_DIR);
}
fs::path SitesimProgram() {
    return Setting("FLVGRAB_SITESIM", FLVGRAB_TEST_SITESIM);
}

fs::path Sitesim::DefaultFixtures() {
    const fs::path source = SourceDir();
    const fs::path dir = BuildDir() / "fixtures";
    // .stamp marks a finished fixtures build.
    if (!fs::exists(dir / ".stamp")) {
        // A fresh tree whose fixtures target has not run: make them now (the script locks).
        const pid_t pid =
            Spawn({"/bin/bash", (source / "scripts/make-fixtures").string(), dir.string()}, -1);
        int status = 0;
        // A time-out, a signal or a nonzero exit all throw.
        if (!WaitFor(pid, status, std::chrono::minutes(5)) || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            throw std::runtime_error("scripts/make-fixtures failed for " + dir.string());
        }
    }
    return dir;
}

Sitesim::Sitesim() : Sitesim(Options{}) {}

Sitesim::Sitesim(Options options) : dir_(std::make_unique<TempDir>()) {
    const std::string binary = SitesimProgram().string();
    if (binary.empty() || !fs::exists(binary)) {
        throw std::runtime_error("sitesim is not built: '" + binary + "'");
    }
    // sitesim ends when its stdin closes: if this process dies without Stop() (a crash, a
    // time-out kill), the kernel closes our end and sitesim does not outlive the test.
    std::vector<std::string> args{
        binary, "--port", "0", "--log", (*dir_ / "requests.jsonl").string(), "--watch-stdin"};
    // A manifest takes precedence; fixtures are used only without one, the default set when none
    // is named.
    if (!options.manifest.empty()) {
        args.insert(args.end(), {"--manifest", options.manifest.string()});
    } else {
        const fs::path fixtures = options.fixtures.empty() ? DefaultFixtures() : options.fixtures;
        args.insert(args.end(), {"--fixtures", fixtures.string()});
    }
    // Extra arguments go last.
    args.insert(args.end(), options.extraArgs.begin(), options.extraArgs.end());

    int out[2];
    int in[2];
    // Close-on-exec keeps both pipes out of the child, except for the ends dup2 puts on its stdin
    // and stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw std::runtime_error("pipe failed");
    }
    try {
        pid_ = Spawn(args, out[1], in[0]);
    } catch (...) {
        // Spawn failed, so all four ends are closed before rethrowing.
        for (int fd : {out[0], out[1], in[0], in[1]}) close(fd);
        throw;
    }
    // Closing the child's ends here lets a read see end of file if sitesim dies, and leaves
    // stdinFd_ as the only writer, whose closing ends sitesim.
    close(out[1]);
    close(in[0]);
    stdoutFd_ = out[0];
    stdinFd_ = in[1];

    // The first line says where it listens; nothing else comes on stdout.
    std::string line;
    // One 60-second deadline covers all the reads of the first line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{stdoutFd_, POLLIN, 0};
        char buf[256];
        ssize_t n = 0;
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            (n = read(stdoutFd_, buf, sizeof buf)) <= 0) {
            // Stop is called here because a constructor that throws never runs the destructor.
            Stop();
            throw std::runtime_error("sitesim did not start; its first line: '" + line + "'");
        }
        // The line may arrive in several reads, which are joined until a newline shows.
        line.append(buf, static_cast<std::size_t>(n));
    }
    const std::string prefix = "listening 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
        Stop();
        throw std::runtime_error("unexpected first line from sitesim: " + line);
    }
    port_ = std::atoi(line.c_str() + prefix.size());
}

Sitesim::~Sitesim() {
    Stop();
}

int Sitesim::Stop() {
    // A server already stopped, or never started, gives 0.
    if (pid_ <= 0) return 0;
    int status = 0;
    int result = -1;
    // The downloader keeps idle connections for the next file; sitesim's stop would wait out
    // their keep-alive time (15 s) before it ends.
    CloseIdleCurlHandles();
    kill(pid_, SIGTERM);
    // SIGTERM gets 30 seconds; after that SIGKILL follows and the result stays -1.
    if (WaitFor(pid_, status, std::chrono::seconds(30))) {
        // A server ended by a signal counts as -1.
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (stdinFd_ >= 0) close(stdinFd_);
    // Both are marked closed, so a second Stop does nothing.
    stdoutFd_ = stdinFd_ = -1;
    return result;
}

std::string Sitesim::ConnectTo() const {
    return "::127.0.0.1:" + std::to_string(port_);
}

std::string Sitesim::Origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<LoggedRequest> Sitesim::Requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(*dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        // A line still being written has no end yet; it belongs to a request not yet answered.
        if (in.eof()) break;
        // Parsed without exceptions; a line that is not JSON is skipped.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        LoggedRequest r;
        // Missing fields take zero or empty defaults.
        r.seq = j.value("seq", 0ull);
        r.method = j.value("method", "");
        r.target = j.value("target", "");
        r.path = j.value("path", "");
        r.host = j.value("host", "");
        r.range = j.value("range", "");
        r.version = j.value("version", "");
        r.remotePort = j.value("remote_port", 0);
        r.ms = j.value("ms", 0.0);
        for (const auto& h : j.at("headers")) {
            r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<LoggedRequest> Sitesim::RequestsFor(const std::string& path) const {
    std::vector<LoggedRequest> out;
    // Reads and parses the whole log on each call, and the match on path is exact.
    for (auto& r : Requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

namespace {

// One GET to sitesim's control address over a socket of its own; the body, or throws.
std::string ControlRequest(int port, const std::string& target) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string answer;
    // A failed connect or a short send leaves answer empty, which fails the status check below.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // "Connection: close" makes the server end the connection after its answer, so the read
        // loop stops at end of file.
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + Sitesim::FileHost() +
                                    "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    const std::size_t body = answer.find("\r\n\r\n");
    // Only a 200 answer with a complete header counts; the body is everything after the blank
    // line.
    if (answer.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos)
        throw std::runtime_error("sitesim's control request " + target + " failed: " + answer);
    return answer.substr(body + 4);
}

}  // namespace

void ClearProxyEnvironment() {
    // Both spellings of each variable are removed, for this process and for children spawned later
    // with its environment.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(name);
}

void Sitesim::SetVersion(std::uint64_t size, std::uint64_t seed, std::uint64_t version) const {
    // Size 1000, seed 1 and version 2 ask for "/_control/version?file=gen/1000/1&v=2"; the body is
    // ignored, and a failure throws.
    ControlRequest(port_, "/_control/version?file=gen/" + std::to_string(size) + "/" +
                              std::to_string(seed) + "&v=" + std::to_string(version));
}

std::uint64_t Sitesim::BytesSent() const {
    // The stats body is JSON, and its bytes_sent field is returned.
    return nlohmann::json::parse(ControlRequest(port_, "/_control/stats"))
        .at("bytes_sent")
        .get<std::uint64_t>();
}

std::string Sitesim::FileHost() {
    return "files.sitesim.local";
}

std::string Sitesim::FileAddress(const std::string& name) {
    return "http://" + FileHost() + "/f/" + name;
}

std::string Sitesim::GeneratedAddress(std::uint64_t size, std::uint64_t seed) {
    return "http://" + FileHost() + "/gen/" + std::to_string(size) + "/" + std::to_string(seed);
}

std::string Sitesim::VideoPageAddress(const std::string& id) {
    // The page hosts used here and below are the constants from site/Endpoints.h.
    return std::string("http://") + VideoPageHost + "/v_show/id_" + id + ".html";
}

std::string Sitesim::ChannelPageAddress(const std::string& channelPath) {
    return std::string("http://") + ChannelHost + "/" + channelPath;
}

std::string Sitesim::ShowPageAddress(const std::string& showId) {
    return std::string("http://") + ShowPageHost + "/show_page/id_" + showId + ".html";
}

std::string Sitesim::PlayerAddress(const std::string& id) {
    return std::string("http://") + PlayerHost + "/player.php/sid/" + id + "/v.swf";
}

}  // namespace flvgrab::test
