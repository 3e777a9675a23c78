#include "net/RangeConnection.h"

#include "net/Address.h"
#include "net/AnswerJudgement.h"
#include "net/CurlSetup.h"
#include "net/HandlePool.h"

#include <algorithm>
#include <limits>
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

// Shows an answer for bytes of a window as an answer for the window alone: a 206 for bytes
// inside it keeps its status with positions taken from the window's start; a 200 (the server
// ignores ranges) becomes a 200 of the window's length, its body cut to the window's bytes.
// An answer that does not reach the window's end is shown as 416 (not satisfiable).
class WindowReceiver : public RangeConnection::Receiver {
  public:
    WindowReceiver(RangeConnection::Receiver& inner, ByteWindow window)
        : inner_(inner), window_(window) {}

    bool HeadEnded(const HttpHead& head) override { return inner_.HeadEnded(Shown(head)); }
    bool Head(const HttpHead& head) override { return inner_.Head(Shown(head)); }
    bool Body(const char* data, std::size_t size) override {
        if (refused_) return false;
        std::size_t from = 0;
        std::size_t to = size;
        const std::int64_t at = seen_;
        seen_ += static_cast<std::int64_t>(size);
        if (at < skip_) from = static_cast<std::size_t>(std::min<std::int64_t>(skip_ - at, size));
        if (seen_ > end_) to = static_cast<std::size_t>(std::max<std::int64_t>(end_ - at, 0));
        if (to > from && !inner_.Body(data + from, to - from)) return false;
        if (seen_ >= end_) {
            // Every byte of the window has passed; the rest of the answer is not read.
            cut_ = true;
            return seen_ == end_;
        }
        return true;
    }
    bool KeepGoing() override { return inner_.KeepGoing(); }
    void Timed(std::chrono::microseconds cost) override { inner_.Timed(cost); }

    // The answer went past the window's end and was cut there, or ended exactly at it.
    bool Cut() const { return cut_; }

  private:
    HttpHead Shown(const HttpHead& head) {
        HttpHead shown = head;
        const std::int64_t windowEnd = window_.first + window_.length;
        auto unsatisfiable = [&] {
            shown.status = 416;
            shown.contentRange.clear();
            shown.contentLength = 0;
            refused_ = true;
            return shown;
        };
        if (head.status == 206) {
            const std::optional<ContentRange> range = ParseContentRange(head.contentRange);
            if (!range || range->first < window_.first || range->first >= windowEnd ||
                (range->total && *range->total < windowEnd))
                return unsatisfiable();
            const std::int64_t last = std::min(range->last, windowEnd - 1);
            shown.contentRange = "bytes " + std::to_string(range->first - window_.first) + "-" +
                                 std::to_string(last - window_.first) + "/" +
                                 std::to_string(window_.length);
            shown.contentLength = last - range->first + 1;
            shown.acceptRanges = "bytes";
            skip_ = 0;
            end_ = *shown.contentLength;
        } else if (head.status == 200) {
            if (head.contentLength && *head.contentLength < windowEnd) return unsatisfiable();
            shown.contentLength = window_.length;
            shown.contentRange.clear();
            shown.acceptRanges.clear();
            shown.transferEncoding.clear();
            skip_ = window_.first;
            end_ = windowEnd;
        }
        return shown;
    }

    RangeConnection::Receiver& inner_;
    ByteWindow window_;
    std::int64_t seen_ = 0;  // body bytes of the answer so far
    std::int64_t skip_ = 0;  // body bytes before the window's
    std::int64_t end_ = std::numeric_limits<std::int64_t>::max();  // ... and after its end
    bool cut_ = false;
    bool refused_ = false;
};

}  // namespace

std::string WindowedAddress(const std::string& address, const ByteWindow& window) {
    if (window.Whole()) return address;
    return address + "#bytes=" + std::to_string(window.first) + "-" +
           std::to_string(window.first + window.length - 1);
}

RangeConnection::RangeConnection(const std::string& address, long connectTimeoutMs,
                                 long receiveBuffer, ByteWindow window)
    : address_(RequestAddress(address)), origin_(ConnectionOrigin(address_)), window_(window) {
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
    if (window_.Whole()) return Perform(first, last, ifRange, receiver);
    // Positions inside the window become the file's; the whole window is a range too.
    const std::int64_t from = first == kNoRange ? 0 : first;
    const std::int64_t to =
        last == kNoRange ? window_.length - 1 : std::min(last, window_.length - 1);
    WindowReceiver shown(receiver, window_);
    Outcome outcome = Perform(window_.first + from, window_.first + std::max(from, to),
                              first == kNoRange ? std::string() : ifRange, shown);
    if (shown.Cut() && outcome.code == CURLE_WRITE_ERROR) {
        // Stopped at the window's end on purpose: the window is whole, but the answer was left
        // unread, so its connection is not kept.
        outcome.code = CURLE_OK;
        outcome.why.clear();
        clean_ = false;
    }
    return outcome;
}

RangeConnection::Outcome RangeConnection::Perform(std::int64_t first, std::int64_t last,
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
                                      std::int64_t totalLength, ByteWindow window) {
    count = std::min(count, totalLength - first);
    if (count <= 0) return std::nullopt;
    RangeConnection connection(address, limits.connectTimeoutMs, CURL_MAX_WRITE_SIZE, window);
    if (!connection.Usable()) return std::nullopt;
    Collector collector(first, count, totalLength, limits.silentLimit);
    connection.Fetch(first, first + count - 1, {}, collector);
    if (!collector.ok_ || collector.bytes_.size() != static_cast<std::size_t>(count))
        return std::nullopt;
    return collector.bytes_;
}

}  // namespace flvgrab
