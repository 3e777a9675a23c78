/*
 * Serves every simulated host from one HTTP server, choosing by the Host header. The files host
 * serves manifest fixtures, generated files, HLS stream files and control endpoints; the service
 * host answers the parsing service's XML; the other hosts serve HTML pages built from the
 * manifest. ServeFile merges a file's faults with the query, sets validators, answers Range and
 * If-Range itself, and streams the body through a shared Body driven by a pump that paces, stalls
 * and cuts. Request counts, versions, cut starts and byte counts live under countMutex_, while
 * stopMutex_ and stopCv_ let Stop end Serve and every Wait. Bind must come before Serve, and Stop
 * is called from another thread.
 */
#include "Site.h"

#include "Generated.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

namespace flvgrab::sim {

namespace {

using Clock = std::chrono::steady_clock;
// Upper bound of one body write (1 MiB); the generated-file buffer is sized to it, so pump never
// asks Next for more than this.
constexpr std::size_t kChunk = 1 << 20;

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Compares hosts case-insensitively and without a port, so "Example:8080" matches "example"; a
// value containing ']' is kept whole.
std::string HostOf(const httplib::Request& req) {
    std::string host = Lower(req.get_header_value("Host"));
    if (auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos) {
        host.resize(colon);
    }
    return host;
}

// Every plain answer goes through here; the default type suits the small error bodies.
void Text(httplib::Response& res, int status, const std::string& body,
          const char* type = "text/plain; charset=utf-8") {
    res.status = status;
    res.set_content(body, type);
}

// Standard base64 with padding, as the front ends encode the page address.
bool Base64Decode(const std::string& in, std::string& out) {
    // Maps one base64 character to its 6-bit value, or -1 for any other character, including '='.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Padding is required, so an unpadded input whose length is not a multiple of 4 is rejected
    // rather than decoded.
    if (in.size() % 4 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            // '=' is accepted only in the last group and only in its third or fourth place; once a
            // pad is seen, any further non-pad character fails the whole decode.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return false;
            }
        }
        // Four 6-bit values make 24 bits; one pad drops the last byte and two pads drop the last
        // two.
        unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return true;
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
    // Searching resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
        s.replace(at, from.size(), to);
    }
    return s;
}

enum class RangeKind { None, Satisfiable, Unsatisfiable };

// One "bytes=" range; anything else (several ranges, bad syntax) is ignored, as servers may.
RangeKind ParseRange(const std::string& header, std::uint64_t size, std::uint64_t& first,
                     std::uint64_t& last) {
    // Only a single "first-last" form matches; a comma list fails FullMatch and the whole file is
    // served.
    static const RE2 form(R"((?i)\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*)");
    std::string a, b;
    if (!RE2::FullMatch(header, form, &a, &b)) return RangeKind::None;
    if (a.empty() && b.empty()) return RangeKind::None;
    // At most 19 digits always fit in a uint64_t, so the stoull calls below cannot go out of
    // range.
    if (a.size() > 19 || b.size() > 19) return RangeKind::None;
    // Suffix form: for size 1000, "bytes=-200" gives 800-999, and "bytes=-5000" is clamped to
    // 0-999.
    if (a.empty()) {
        const std::uint64_t suffix = std::stoull(b);
        // A zero-length suffix, or any suffix on an empty file, selects no bytes and becomes a
        // 416.
        if (suffix == 0 || size == 0) return RangeKind::Unsatisfiable;
        first = size - std::min(suffix, size);
        last = size - 1;
        return RangeKind::Satisfiable;
    }
    first = std::stoull(a);
    // An open end such as "bytes=500-" becomes UINT64_MAX and is clamped to size-1 below, giving
    // 500-999 for size 1000.
    last = b.empty() ? UINT64_MAX : std::stoull(b);
    // A reversed range like "bytes=5-3" is treated as absent, so the full file is sent with 200.
    if (last < first) return RangeKind::None;
    // A start at or past the end, such as "bytes=1000-" on 1000 bytes, is the only unsatisfiable
    // explicit range.
    if (first >= size) return RangeKind::Unsatisfiable;
    last = std::min(last, size - 1);
    return RangeKind::Satisfiable;
}

// What one response sends, shared by the content provider's calls.
// An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::time_t when) {
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// A weak entity tag never matches in If-Range; a date matches only the exact Last-Modified.
bool IfRangeMatches(const std::string& ifRange, const std::string& etag,
                    const std::string& lastModified) {
    // A strong tag must equal the current ETag exactly; a "W/" value fails the front()=='"' test
    // and so never matches.
    if (!ifRange.empty() && (ifRange.front() == '"' || ifRange.rfind("W/", 0) == 0))
        return !etag.empty() && ifRange.front() == '"' && ifRange == etag;
    // When validators are turned off, lastModified is empty, so no date can match and the whole
    // file is sent.
    return !lastModified.empty() && ifRange == lastModified;
}

// State of one answer's body, held by shared_ptr because the pump lambda and the content-provider
// lambdas that copy it outlive ServeFile.
struct Body {
    const char* map = nullptr;  // the whole file, mapped; null for a generated file
    std::size_t mapSize = 0;
    bool generated = false;
    std::uint64_t seed = 0;
    std::uint64_t start = 0;     // file offset of the first body byte
    std::uint64_t toSend = 0;    // body bytes we send before ending (a cut makes it shorter)
    std::uint64_t declared = 0;  // what Content-Length says
    std::uint64_t sent = 0;
    // Body offset at which a stall fault pauses; kept below toSend so the stall comes before the
    // last byte.
    std::uint64_t stallAt = 0;
    std::uint64_t pace = 0;  // bytes per second of this answer; 0 = unlimited
    bool stalled = false;
    Faults faults;
    // Start of pacing; set on the first pump call and shifted after a stall so pacing does not
    // burst to catch up.
    Clock::time_point begin;
    bool begun = false;
    std::vector<char> buffer;

    Body() = default;
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() {
        if (map) ::munmap(const_cast<char*>(map), mapSize);
    }

    bool Open(const std::filesystem::path& path, std::uint64_t size) {
        // An empty file is never mapped; map stays null, and no body bytes are read since toSend
        // is 0.
        if (size == 0) return true;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        // The descriptor can be closed right after mmap; the mapping stays valid until the
        // destructor's munmap.
        void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (m == MAP_FAILED) return false;
        ::madvise(m, size, MADV_SEQUENTIAL);
        map = static_cast<const char*>(m);
        mapSize = size;
        return true;
    }

    // The next count bytes of the body: straight from the mapping, or generated into the buffer.
    const char* Next(std::size_t count) {
        const std::uint64_t offset = start + sent;
        // Returns null when the requested bytes lie past the mapping, which ends the body early.
        if (!generated) return offset + count <= mapSize ? map + offset : nullptr;
        // The buffer grows once, to kChunk, which covers any count that pump passes.
        if (buffer.size() < count) buffer.resize(kChunk);
        // Generated bytes depend only on seed and offset, so any range or retry yields the same
        // bytes for the same version.
        GeneratedFill(seed, offset, buffer.data(), count);
        return buffer.data();
    }
};

}  // namespace

Site::Site(Manifest manifest, Hosts hosts)
    : manifest_(std::move(manifest)),
      hosts_(std::move(hosts)),
      server_(std::make_unique<httplib::Server>()) {
    // Each keep-alive connection holds a thread; stalled and throttled ones hold theirs long.
    server_->new_task_queue = [] { return new httplib::ThreadPool(256); };
    // Settings suited to long-lived test clients: many requests per connection, and write timeouts
    // long enough for throttled bodies.
    server_->set_keep_alive_max_count(100000);
    server_->set_keep_alive_timeout(15);
    server_->set_read_timeout(30);
    server_->set_write_timeout(60);
    server_->set_tcp_nodelay(true);
    server_->set_payload_max_length(1 << 20);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
    // Every path on every host reaches Route, which does all dispatching by host and path.
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // Logged before routing, so requests with methods nobody answers are in the log too.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        // Unhandled lets normal routing continue after the request is logged.
        Log(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

Site::~Site() {
    if (log_) std::fclose(log_);
}

bool Site::OpenLog(const std::string& file) {
    log_ = std::fopen(file.c_str(), "w");
    return log_ != nullptr;
}

int Site::Bind(int port) {
    if (port == 0) return server_->bind_to_any_port("127.0.0.1");
    return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

bool Site::Serve() {
    {
        std::lock_guard lock(stopMutex_);
        // Stop came before Serve; the server never listens, and served_ still releases Stop's
        // loop.
        if (stopping_) {
            served_ = true;
            stopCv_.notify_all();
            return true;
        }
    }
    const bool ok = server_->listen_after_bind();
    std::lock_guard lock(stopMutex_);
    served_ = true;
    stopCv_.notify_all();
    // A listen that ended because of Stop counts as success.
    return ok || stopping_;
}

void Site::Stop() {
    std::unique_lock lock(stopMutex_);
    stopping_ = true;
    stopCv_.notify_all();
    // The server takes a stop only once it runs; until then, look again now and then.
    bool asked = false;
    // Stop returns only after Serve has finished, so the caller can destroy the Site afterwards.
    while (!served_) {
        if (!asked && server_->is_running()) {
            // The mutex is released around server_->stop() so that handler threads calling Wait
            // can take it while the server shuts down.
            lock.unlock();
            server_->stop();
            lock.lock();
            asked = true;
        }
        stopCv_.wait_for(lock, std::chrono::milliseconds(10), [this] { return served_; });
    }
}

bool Site::Wait(double seconds) {
    std::unique_lock lock(stopMutex_);
    // wait_for returns the predicate, so this is true only when the full time passed without a
    // stop; once stopping_ is set, every later Wait returns false at once.
    return !stopCv_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [this] { return stopping_; });
}

void Site::Log(const httplib::Request& req) {
    if (!log_) return;
    nlohmann::json j;
    j["method"] = req.method;
    j["target"] = req.target;
    j["path"] = req.path;
    j["host"] = req.get_header_value("Host");
    j["range"] = req.get_header_value("Range");
    j["version"] = req.version;
    j["remote_port"] = req.remote_port;
    // Milliseconds since this Site was built, from a monotonic clock.
    j["ms"] = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    auto& headers = j["headers"] = nlohmann::json::array();
    for (const auto& [name, value] : req.headers) {
        // httplib adds these itself; they were not on the wire.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        headers.push_back({name, value});
    }
    std::lock_guard lock(logMutex_);
    // Sequence numbers are given under the same lock as the write, so they rise line by line in
    // the file.
    j["seq"] = ++logSeq_;
    // Invalid UTF-8 in a header is replaced instead of making dump throw.
    const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
    std::fflush(log_);
}

void Site::Route(const httplib::Request& req, httplib::Response& res) {
    const std::string host = HostOf(req);
    const std::string& path = req.path;
    std::string m1, m2;

    if (host == hosts_.files) {
        // Control requests are checked first, so they are never taken for file names.
        if (path.rfind("/_control/", 0) == 0) return ServeControl(req, res);
        static const RE2 fixture(R"(/f/([^/]+))");
        static const RE2 generated(R"(/gen/(\d{1,19})/(\d{1,19})(?:/[^/]*)?)");
        // Neither name part can start with '.', so ".." cannot climb out of the hls folder.
        static const RE2 stream(R"(/hls/([A-Za-z0-9_-]+)/([A-Za-z0-9_-][A-Za-z0-9._-]*))");
        if (RE2::FullMatch(path, stream, &m1, &m2)) return ServeStream(m1, m2, req, res);
        if (RE2::FullMatch(path, fixture, &m1)) {
            // An unknown fixture name falls through to the 404 below.
            if (const FileEntry* f = manifest_.FindFile(m1)) return ServeFile(*f, req, res);
        } else if (RE2::FullMatch(path, generated, &m1, &m2)) {
            FileEntry f;
            // Any trailing name segment is dropped, so counts, versions and byte totals for
            // "/gen/100/7/a.flv" and "/gen/100/7" share the key "gen/100/7".
            f.name = "gen/" + m1 + "/" + m2;
            f.generated = true;
            f.size = std::stoull(m1);
            f.seed = std::stoull(m2);
            return ServeFile(f, req, res);
        }
        return Text(res, 404, "404 Not Found\n");
    }
    if (host == hosts_.service) return ServeService(req, res);

    const char* html = "text/html; charset=utf-8";
    if (host == hosts_.video) {
        static const RE2 page(R"(/v_show/id_([^/]+?)\.html)");
        if (RE2::FullMatch(path, page, &m1)) {
            if (const Video* v = manifest_.FindVideo(m1)) {
                return Text(res, 200, VideoPage(manifest_, hosts_, *v), html);
            }
        }
        return Text(res, 404, NotFoundPage(hosts_, path), html);
    }
    if (host == hosts_.channel) {
        // Channel names are the whole path without its leading and trailing slashes; "/" looks up
        // the empty name.
        std::string rest = path.size() > 1 ? path.substr(1) : "";
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (const Channel* c = manifest_.FindChannel(rest)) {
            return Text(res, 200, ChannelPage(manifest_, hosts_, *c), html);
        }
        return Text(res, 404, NotFoundPage(hosts_, path), html);
    }
    if (host == hosts_.show) {
        static const RE2 page(R"(/show_page/id_([^/]+?)\.html)");
        if (RE2::FullMatch(path, page, &m1)) {
            if (const Show* s = manifest_.FindShow(m1)) {
                return Text(res, 200, ShowPage(manifest_, hosts_, *s), html);
            }
        }
        return Text(res, 404, NotFoundPage(hosts_, path), html);
    }
    if (host == hosts_.player) {
        static const RE2 player(R"(/player\.php/sid/([^/]*)/v\.swf)");
        if (RE2::FullMatch(path, player, &m1)) {
            const Video* v = manifest_.FindVideo(m1);
            // An unknown id still gets the player page, with status 404.
            return Text(res, v ? 200 : 404, PlayerPage(hosts_, m1, v), html);
        }
        return Text(res, 404, NotFoundPage(hosts_, path), html);
    }
    Text(res, 404, "sitesim: no site for host '" + host + "'\n");
}

void Site::ServeService(const httplib::Request& req, httplib::Response& res) {
    const char* xml = "text/xml; charset=utf-8";
    // The greedy (.*) lets the encoded address contain '/', which base64 uses; the last "/hd/"
    // segment is the quality.
    static const RE2 form(R"(/token/([^/]*)/url/(.*)/hd/([^/]*))");
    std::string token, encoded, quality;
    if (!RE2::FullMatch(req.path, form, &token, &encoded, &quality)) {
        // Only a path that does not fit the form gets a 404 status; all later errors are XML with
        // status 200 and the code in the body.
        return Text(res, 404, ServiceError(404, "unknown request"), xml);
    }
    if (token != hosts_.token) return Text(res, 200, ServiceError(403, "invalid token"), xml);
    std::string address;
    if (!Base64Decode(encoded, address)) {
        return Text(res, 200, ServiceError(400, "bad address encoding"), xml);
    }
    // The page address arrives with ":##" in place of "://", so it is put back before matching.
    address = ReplaceAll(address, ":##", "://");
    static const RE2 page(R"((?i)http://([^/]+)/v_show/id_([^/]+?)\.html(?:\?.*)?)");
    std::string host, id;
    if (!RE2::FullMatch(address, page, &host, &id) || Lower(host) != hosts_.video) {
        return Text(res, 200, ServiceError(400, "unsupported address"), xml);
    }
    const Video* v = manifest_.FindVideo(id);
    if (!v) return Text(res, 200, ServiceError(404, "video not found"), xml);
    // A paid video is refused even when it has a canned answer, because this check comes first.
    if (v->paid) return Text(res, 200, ServiceError(402, "paid video"), xml);
    // A canned answer is sent as it is, for any quality.
    if (v->answer) return Text(res, 200, *v->answer, xml);
    // Stream videos accept any quality; others need segments listed for it.
    if (v->stream.empty() && !v->segments.count(quality)) {
        return Text(res, 200, ServiceError(400, "no such quality"), xml);
    }
    Text(res, 200, ServiceAnswer(manifest_, hosts_, *v, quality), xml);
}

std::uint64_t Site::VersionOf(const std::string& file) {
    std::lock_guard lock(countMutex_);
    auto found = versions_.find(file);
    // Files never set through /_control/version are served in version 0.
    return found == versions_.end() ? 0 : found->second;
}

// /_control/version?file=NAME&v=N: from now on the file NAME ("gen/SIZE/SEED" for a generated
// one) is served in content version N (generated files only; 0 is the original).
// /_control/stats: body bytes sent so far, in all and per file, as JSON.
void Site::ServeControl(const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/_control/version") {
        const std::string file = req.get_param_value("file");
        std::uint64_t version = 0;
        const std::string v = req.get_param_value("v");
        // from_chars takes no sign or spaces, and the end check rejects trailing text, so "3x" is
        // a 400.
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), version);
        if (file.empty() || v.empty() || ec != std::errc() || end != v.data() + v.size())
            return Text(res, 400, "give file=NAME and v=N\n");
        std::lock_guard lock(countMutex_);
        versions_[file] = version;
        return Text(res, 200, "ok\n");
    }
    if (req.path == "/_control/stats") {
        nlohmann::json j;
        std::uint64_t total = 0;
        auto& files = j["files"] = nlohmann::json::object();
        std::lock_guard lock(countMutex_);
        // The total is summed under the same lock as the per-file values, so it equals their sum.
        for (const auto& [name, bytes] : bytesSent_) {
            files[name] = bytes;
            total += bytes;
        }
        j["bytes_sent"] = total;
        return Text(res, 200, j.dump() + "\n", "application/json");
    }
    Text(res, 404, "no such control\n");
}

namespace {

// The query of a request's target, without the "?"; empty when none.
std::string QueryOf(const httplib::Request& req) {
    std::size_t q = req.target.find('?');
    // Taken from the raw target, so the query keeps its encoding when copied into playlist
    // addresses.
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// A playlist whose addresses (piece lines and URI="..." attributes) carry `query` too, so the
// fault knobs given to a playlist reach its pieces, keys and variants.
std::string WithQuery(const std::string& playlist, const std::string& query) {
    auto add = [&](const std::string& address) {
        // "seg1.ts" with query "rate=100" becomes "seg1.ts?rate=100"; "a.ts?x=1" becomes
        // "a.ts?x=1&rate=100".
        return address + (address.find('?') == std::string::npos ? "?" : "&") + query;
    };
    std::istringstream in(playlist);
    std::string out, line;
    while (std::getline(in, line)) {
        // CR is dropped and each line ends with "\n", so CRLF playlists come back with LF endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') {
            line = add(line);
        } else {
            std::size_t at = line.find("URI=\"");
            if (at != std::string::npos) {
                std::size_t start = at + 5;
                std::size_t end = line.find('"', start);
                if (end != std::string::npos) {
                    line = line.substr(0, start) + add(line.substr(start, end - start)) +
                           line.substr(end);
                }
            }
        }
        out += line + "\n";
    }
    return out;
}

const char* ContentTypeOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext == ".m3u8") return "application/vnd.apple.mpegurl";
    if (ext == ".ts") return "video/mp2t";
    if (ext == ".mp4" || ext == ".m4s") return "video/mp4";
    if (ext == ".bin") return "application/octet-stream";
    // Any other extension, or none, is sent as FLV.
    return "video/x-flv";
}

}  // namespace

void Site::ServeStream(const std::string& stream, const std::string& file,
                       const httplib::Request& req, httplib::Response& res) {
    FileEntry entry;
    entry.name = "hls/" + stream + "/" + file;
    // The name keeps the "hls/" prefix so these files have their own counts, versions and byte
    // totals.
    entry.path = manifest_.folder / "hls" / stream / file;
    std::error_code error;
    if (!std::filesystem::is_regular_file(entry.path, error)) {
        return Text(res, 404, "404 Not Found\n");
    }
    std::string query = QueryOf(req);
    // A playlist with a query is rewritten and sent whole; it skips ServeFile, so its own faults
    // do not apply, while the pieces it names carry the query and get them.
    if (entry.path.extension() == ".m3u8" && !query.empty()) {
        std::ifstream in(entry.path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return Text(res, 200, WithQuery(text.str(), query), ContentTypeOf(entry.path));
    }
    // Pieces, and playlists without a query, go through ServeFile, where the query sets the
    // faults.
    ServeFile(entry, req, res);
}

void Site::ServeFile(const FileEntry& file, const httplib::Request& req, httplib::Response& res) {
    // The library would apply the Range itself, and gets ranges past the end wrong; this
    // handler answers ranges on its own. Cleared first, so that the error answers below stay
    // what they are instead of turning into 416 for a ranged request.
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    ranges.clear();
    // A copy, so query parameters change only this request's faults, not the manifest entry.
    Faults faults = file.faults;
    try {
        ApplyFaults(faults,
                    std::multimap<std::string, std::string>(req.params.begin(), req.params.end()));
    } catch (const std::invalid_argument& e) {
        // ApplyFaults throws std::invalid_argument for parameters it rejects; its message becomes
        // the 400 body.
        return Text(res, 400, std::string(e.what()) + "\n");
    }

    unsigned long long count;
    {
        std::lock_guard lock(countMutex_);
        // Counted before latency and failure checks, so with failEvery 3 the 3rd, 6th and 9th
        // requests for a file fail, whatever the earlier ones got.
        count = ++requestCounts_[file.name];
    }
    // A stop during the latency wait ends the request with 503 instead of a body.
    if (faults.latencyMs > 0 && !Wait(static_cast<double>(faults.latencyMs) / 1000.0)) {
        return Text(res, 503, "stopping\n");
    }
    if (faults.failEvery > 0 && count % faults.failEvery == 0) {
        return Text(res, 500, "500 Internal Server Error\n");
    }

    // The file as it is now: a file on disk is looked at afresh for every request, so a test
    // can put another version in its place (by renaming a new file over it).
    std::uint64_t size = file.size;
    std::string etag, lastModified;
    const std::uint64_t version = VersionOf(file.name);
    if (file.generated) {
        etag = "\"g" + std::to_string(file.size) + "-" + std::to_string(file.seed) + "-v" +
               std::to_string(version) + "\"";
        // Each version has its own date a day apart: version 2 gives 1400000000 + 172800 seconds.
        lastModified = HttpDate(1400000000 + static_cast<std::time_t>(version) * 86400);
    } else {
        struct stat info {};
        if (::stat(file.path.c_str(), &info) != 0)
            return Text(res, 500, "cannot read " + file.name + "\n");
        // The size comes from stat each time, so a file renamed over the old one is served at its
        // new size.
        size = static_cast<std::uint64_t>(info.st_size);
        // The tag changes whenever size or modification time changes, so If-Range stops matching
        // after a swap.
        etag = "\"f" + std::to_string(size) + "-" + std::to_string(info.st_mtim.tv_sec) + "." +
               std::to_string(info.st_mtim.tv_nsec) + "\"";
        lastModified = HttpDate(info.st_mtim.tv_sec);
    }
    // "none" drops both validators, "lm" keeps only Last-Modified, and "etag" keeps only the ETag.
    if (faults.validators == "none" || faults.validators == "lm") etag.clear();
    if (faults.validators == "none" || faults.validators == "etag") lastModified.clear();

    bool ranged = req.has_header("Range");
    if (ranged && faults.range404) return Text(res, 404, "404 Not Found\n");
    // If-Range: the range holds only for the version the client names; otherwise the whole
    // (current) file.
    if (ranged && req.has_header("If-Range") &&
        !IfRangeMatches(req.get_header_value("If-Range"), etag, lastModified))
        ranged = false;

    auto body = std::make_shared<Body>();
    // For an empty file, last stays 0, but length 0 keeps anything from being sent.
    std::uint64_t first = 0, last = size ? size - 1 : 0;
    std::uint64_t length = size;
    res.status = 200;
    // With ignoreRange, the Range header has no effect and the full file goes out with 200.
    if (ranged && !faults.ignoreRange) {
        switch (ParseRange(req.get_header_value("Range"), size, first, last)) {
            case RangeKind::Unsatisfiable:
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return Text(res, 416, "416 Range Not Satisfiable\n");
            case RangeKind::Satisfiable:
                res.status = 206;
                length = last - first + 1;
                res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(last) + "/" +
                                                    std::to_string(size));
                break;
            case RangeKind::None:
                // ParseRange may have written first before it gave up, so it is reset to serve
                // from the start.
                first = 0;
                break;
        }
    }
    // Accept-Ranges is left out when ranges are ignored, so clients are not told ranges work.
    if (!faults.ignoreRange) res.set_header("Accept-Ranges", "bytes");
    if (!etag.empty()) res.set_header("ETag", etag);
    if (!lastModified.empty()) res.set_header("Last-Modified", lastModified);

    if (file.generated) {
        body->generated = true;
        body->seed = GeneratedSeed(file.seed, version);
    } else if (!body->Open(file.path, size)) {
        return Text(res, 500, "cannot read " + file.name + "\n");
    }
    body->start = first;
    // cutAfter below zero means no cut; otherwise, for length 1000 and cutAfter 300, 300 bytes are
    // sent.
    body->toSend = faults.cutAfter >= 0 ? std::min<std::uint64_t>(length, faults.cutAfter) : length;
    if (faults.cutHalf && res.status == 206) {
        std::lock_guard lock(countMutex_);
        // Only the first 206 for a given file and start offset is halved (length 1000 sends 500);
        // a retry from the same offset is sent in full.
        if (cutStarts_.insert({file.name, first}).second)
            body->toSend = std::min(body->toSend, length / 2);
    }
    // wrongLength shifts the declared length: 1000 with -100 declares 900, and with +50 declares
    // 1050 while only 1000 bytes exist.
    const std::int64_t declared = static_cast<std::int64_t>(length) + faults.wrongLength;
    body->declared = declared > 0 ? static_cast<std::uint64_t>(declared) : 0;
    // With no bytes to send, stallAt is 0.
    body->stallAt = std::min<std::uint64_t>(faults.stallAfter, body->toSend ? body->toSend - 1 : 0);
    body->faults = faults;
    body->pace = faults.rate;
    // The slow rate applies only to the request whose range starts exactly at slowStart.
    if (faults.slowStart >= 0 && static_cast<std::uint64_t>(faults.slowStart) == first &&
        faults.slowRate > 0)
        body->pace = faults.slowRate;

    // One step of the body: at most one chunk, paced and stalled as the faults say.
    const std::string name = file.name;
    auto pump = [this, body, name](httplib::DataSink& sink) -> bool {
        Body& b = *body;
        // Returning false ends the provider; for fixed-length answers the connection then closes
        // short of the declared length.
        if (b.sent >= b.toSend) return false;  // cut short, or Content-Length promised more
        if (!b.begun) {
            b.begun = true;
            b.begin = Clock::now();
        }
        std::uint64_t chunk = std::min<std::uint64_t>(b.toSend - b.sent, kChunk);
        // Pacing sends about twenty writes a second: a pace of 100000 bytes per second gives
        // chunks of 5000 bytes.
        if (b.pace > 0)
            chunk = std::min<std::uint64_t>(chunk, std::max<std::uint64_t>(b.pace / 20, 1));
        if (b.faults.stallSeconds > 0 && !b.stalled) {
            if (b.sent < b.stallAt) {
                // Before the stall, writes stop exactly at stallAt so the pause happens at that
                // offset.
                chunk = std::min(chunk, b.stallAt - b.sent);
            } else {
                b.stalled = true;
                // The stall happens once per answer; a stop during it ends the body.
                if (!Wait(b.faults.stallSeconds)) return false;
                // begin is moved so that sent/pace seconds appear to have elapsed, which keeps
                // pacing at the rate rather than bursting for the time lost in the stall.
                b.begin = Clock::now() -
                          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                              b.pace ? double(b.sent) / double(b.pace) : 0.0));
            }
        }
        if (b.pace > 0) {
            // The time by which `sent` bytes are due: at pace 1000 with 5000 sent, five seconds
            // after begin.
            const auto due =
                b.begin + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(double(b.sent) / double(b.pace)));
            const auto now = Clock::now();
            if (due > now && !Wait(std::chrono::duration<double>(due - now).count())) return false;
        }
        const char* data = b.Next(chunk);
        // Null only when a disk file is shorter than the computed range, which ends the answer
        // early.
        if (!data) return false;
        // Counted before the write, so the count is there once the client has the bytes.
        {
            std::lock_guard lock(countMutex_);
            bytesSent_[name] += chunk;
        }
        if (!sink.write(data, chunk)) {
            std::lock_guard lock(countMutex_);
            // A failed write is taken back out of the count, so stats show only bytes the socket
            // accepted.
            bytesSent_[name] -= chunk;
            return false;
        }
        b.sent += chunk;
        return true;
    };

    const char* type = ContentTypeOf(file.path);
    if (faults.chunked) {
        // A cut answer never sends the last chunk, so a client can tell it is incomplete.
        const bool cut = body->toSend < length;
        res.set_chunked_content_provider(
            type, [pump, body, cut](std::size_t, httplib::DataSink& sink) {
                if (body->sent < body->toSend) return pump(sink);
                if (cut) return false;  // no last chunk: the answer is visibly incomplete
                sink.done();
                return true;
            });
        return;
    }
    if (faults.noLength) {
        res.set_content_provider(type, [pump](std::size_t, httplib::DataSink& sink) {
            // With no Content-Length, the end of the body is shown only by closing the connection.
            return pump(sink);  // false at the end closes the connection, which ends the body
        });
        return;
    }
    // A declared length of 0 (or less, clamped) sends an empty body with no provider.
    if (body->declared == 0) {
        res.set_content("", type);
        return;
    }
    res.set_content_provider(body->declared, type,
                             [pump, body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // The library stops asking once Content-Length bytes are out; a
                                 // Content-Length that is too small must still see the whole body
                                 // sent.
                                 if (!pump(sink)) return false;
                                 // The library's offset and length arguments are not used: pump
                                 // sends the bytes in order from body->sent, and this loop keeps
                                 // sending after the declared count until toSend is reached.
                                 while (body->sent >= body->declared && body->sent < body->toSend) {
                                     if (!pump(sink)) return false;
                                 }
                                 return true;
                             });
}

}  // namespace flvgrab::sim
