#include "net/RangeConnection.h"

#include "net/Address.h"
#include "net/AnswerJudgement.h"
#include "net/CurlSetup.h"
#include "net/HandlePool.h"

#include <algorithm>
#include <memory>

namespace flvgrab {

namespace {

using Clock = std::chrono::steady_clock;

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Every handle of the downloader: the project's set-up, the environment's proxy, and the
// request's own header lines instead of curl's.
void PrepareHandle(CURL* handle, const std::string& address, long connectTimeoutMs,
                   long receiveBuffer) {
    HandleOptions options;
    options.proxyMode = ProxyMode::Environment;
    options.connectTimeoutMs = connectTimeoutMs;
    // Silence is watched by the progress callbacks: curl's own low-speed check averages over
    // several seconds and so waits far longer than asked after a burst.
    options.silentLimitSeconds = 0;
    ConfigureCurlHandle(handle, options);
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receiveBuffer);
    // Through a tunnel, the proxy's own answer to CONNECT is not the server's head.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

struct Exchange {
    CURL* handle = nullptr;
    RangeConnection::Receiver* receiver = nullptr;
    HttpHead head;
    bool headGiven = false;
    bool headStopped = false;
    Clock::time_point start;
    std::optional<Clock::time_point> firstLine;
};

// Connecting, the secure handshake and the wait for the head, as curl timed them: what another
// connection would pay before its first byte. Name lookups and this process's own set-up of
// the request are left out (a slow build or a busy machine inflates those, not the server).
std::chrono::microseconds ConnectionCost(CURL* handle) {
    curl_off_t lookup = 0, started = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &lookup) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &started) != CURLE_OK ||
        started <= lookup)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(started - lookup);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    if (!x.firstLine) x.firstLine = Clock::now();
    const size_t taken = HttpHeadCallback(data, size, count, &x.head);
    const std::string_view line(data, size * count);
    const long status = x.head.status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if ((line == "\r\n" || line == "\n") && status >= 200 && !redirect) {
        x.receiver->Timed(ConnectionCost(x.handle));
        if (!x.receiver->HeadEnded(x.head)) return 0;
    }
    return taken;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const size_t received = size * count;
    if (!x.headGiven) {
        x.headGiven = true;
        if (!x.receiver->Head(x.head)) {
            x.headStopped = true;
            return 0;
        }
    }
    return x.receiver->Body(data, received) ? received : 0;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    return x.receiver->KeepGoing() ? 0 : 1;
}

}  // namespace

RangeConnection::RangeConnection(const std::string& address, long connectTimeoutMs,
                                 long receiveBuffer)
    : address_(RequestAddress(address)), origin_(ConnectionOrigin(address_)) {
    handle_ = TakeCurlHandle(origin_);
    if (handle_) {
        PrepareHandle(handle_, address_, connectTimeoutMs, receiveBuffer);
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    }
}

RangeConnection::~RangeConnection() {
    if (!handle_) return;
    if (clean_)
        GiveBackCurlHandle(origin_, handle_);
    else
        curl_easy_cleanup(handle_);
}

RangeConnection::Outcome RangeConnection::Fetch(std::int64_t first, std::int64_t last,
                                                const std::string& ifRange, Receiver& receiver) {
    Exchange x;
    x.handle = handle_;
    x.receiver = &receiver;
    const Slist headers(RequestHeaderLines(first, last, ifRange));
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &x);
    x.start = Clock::now();
    errorBuffer_[0] = '\0';
    Outcome outcome;
    // Until this request ends cleanly, the connection under the handle is in no known state.
    clean_ = false;
    outcome.code = curl_easy_perform(handle_);
    // A request that was cut short (by a receiver, a time-out, a failure) leaves no connection
    // worth reusing; an answer read to its end does.
    clean_ = outcome.code == CURLE_OK && !x.headStopped;
    if (outcome.code != CURLE_OK)
        outcome.why = DescribeCurlFailure(handle_, outcome.code, errorBuffer_, address_);
    outcome.cost = ConnectionCost(handle_);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    if (outcome.code == CURLE_OK && !x.headGiven && x.head.status != 0) {
        // An answer without a body: its status still has to be looked at.
        x.headGiven = true;
        receiver.Head(x.head);
    }
    outcome.headSeen = x.head.status != 0;
    if (x.firstLine)
        outcome.toHead =
            std::chrono::duration_cast<std::chrono::milliseconds>(*x.firstLine - x.start);
    return outcome;
}

// ---- a few bytes for a check -----------------------------------------------------------------

namespace {

class Collector : public RangeConnection::Receiver {
  public:
    Collector(std::int64_t first, std::int64_t count, std::int64_t total,
              std::chrono::milliseconds silentLimit)
        : first_(first), count_(count), total_(total), silentLimit_(silentLimit) {}
    bool Head(const HttpHead& head) override {
        const AnswerVerdict verdict = JudgeAnswer(head, first_, first_ + count_ - 1, total_, {});
        ok_ = verdict.kind == AnswerVerdict::Partial && verdict.bodyOffset == first_;
        return ok_;
    }
    bool Body(const char* data, std::size_t size) override {
        last_ = Clock::now();
        const std::size_t room = static_cast<std::size_t>(count_) - bytes_.size();
        bytes_.append(data, std::min(size, room));
        return bytes_.size() < static_cast<std::size_t>(count_);
    }
    bool KeepGoing() override { return Clock::now() - last_ < silentLimit_; }

    bool ok_ = false;
    std::string bytes_;

  private:
    std::int64_t first_, count_, total_;
    std::chrono::milliseconds silentLimit_;
    Clock::time_point last_ = Clock::now();
};

}  // namespace

std::optional<std::string> FetchBytes(const std::string& address, std::int64_t first,
                                      std::int64_t count, const RequestLimits& limits,
                                      std::int64_t totalLength) {
    count = std::min(count, totalLength - first);
    if (count <= 0) return std::nullopt;
    RangeConnection connection(address, limits.connectTimeoutMs, CURL_MAX_WRITE_SIZE);
    if (!connection.Usable()) return std::nullopt;
    Collector collector(first, count, totalLength, limits.silentLimit);
    connection.Fetch(first, first + count - 1, {}, collector);
    if (!collector.ok_ || collector.bytes_.size() != static_cast<std::size_t>(count))
        return std::nullopt;
    return collector.bytes_;
}

}  // namespace flvgrab
