/*
 * Builds and runs the downloader's HTTP requests over curl and sorts their answers.
 * RangeConnection::Fetch puts a header list and three callbacks on a kept handle for one transfer.
 * The callbacks pass an Exchange to the caller's Receiver, whose return values decide whether the
 * transfer goes on. JudgeAnswer classifies a head against the asked range, the known total and the
 * validators. OpenedFile runs the length request on a thread of its own and holds it after the
 * head, in a shared State, until another thread adopts or drops it. FetchBytes collects a short
 * range with a Collector.
 */
#include "net/RangeRequest.h"

#include "net/Address.h"
#include "net/CurlSetup.h"
#include "text/Ascii.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace flvgrab {

// Lines are separated by CRLF with none after the last; DownloadRequestLines splits at each CRLF,
// so an added line must keep that separator.
const std::string_view RequestHeaderBlock =
    "Accept: */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

namespace {

using Clock = std::chrono::steady_clock;

// Frees the header list when the Slist leaves scope, which in Fetch is after curl_easy_perform has
// returned.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Without a range, only the fixed block; with one, the value is FIRST-LAST, or FIRST- when the
// last byte is kNoRange: (100, kNoRange) gives "Range:bytes=100-", (0, 99) gives
// "Range:bytes=0-99".
Slist HeaderList(std::optional<std::pair<std::int64_t, std::int64_t>> range,
                 const std::string& ifRange) {
    if (!range) return Slist(DownloadRequestLines({}, {}));
    return Slist(DownloadRequestLines(
        std::to_string(range->first) + "-" +
            (range->second == kNoRange ? std::string() : std::to_string(range->second)),
        ifRange));
}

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
    // Options set after ConfigureCurlHandle replace whatever it set for the same option, since
    // curl keeps only the latest value.
    ConfigureCurlHandle(handle, options);
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed on this handle, so OnHeader also sees the heads of the 3xx answers on
    // the way and has to skip them.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    // FetchBytes passes CURL_MAX_WRITE_SIZE here; other callers choose their own size.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, receiveBuffer);
    // Through a tunnel, the proxy's own answer to CONNECT is not the server's head.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// Used only in messages: (0, 99) gives "bytes 0-99".
std::string RangeText(std::int64_t first, std::int64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

curl_slist* DownloadRequestLines(const std::string& range, const std::string& ifRange) {
    curl_slist* list = nullptr;
    std::string_view block = RequestHeaderBlock;
    // Each piece before a CRLF becomes one line; the last piece has none, so find gives npos,
    // substr takes the rest and the view is emptied to end the loop.
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string line(block.substr(0, end));
        list = curl_slist_append(list, line.c_str());
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    }
    // If-Range goes only with a Range line, so an empty range drops both.
    if (!range.empty()) {
        list = curl_slist_append(list, ("Range:bytes=" + range).c_str());
        if (!ifRange.empty()) list = curl_slist_append(list, ("If-Range: " + ifRange).c_str());
    }
    return list;
}

// HTTP allows only a strong validator in If-Range, so a weak ETag falls back to Last-Modified;
// when that is empty too, no If-Range line is sent.
std::string IfRangeValue(const std::string& etag, const std::string& lastModified) {
    if (IsStrongETag(etag)) return etag;
    return lastModified;
}

// ---- judging an answer -----------------------------------------------------------------------

AnswerVerdict JudgeAnswer(const HttpHead& head, std::int64_t asked, std::int64_t rangeLast,
                          std::int64_t totalLength, const Validators& validators) {
    // The default kind is Fail, so the encoding check below returns a Fail without setting it.
    AnswerVerdict verdict;
    auto changed = [&](std::string what) {
        verdict.kind = AnswerVerdict::Changed;
        verdict.why = "the file changed on the server: " + what;
        return verdict;
    };
    // An answer that names validators other than the file's is another version of it.
    auto otherVersion = [&]() -> std::optional<std::string> {
        // Each validator is compared only when both the file and the answer have one; ETag is
        // checked first, so only one difference is reported.
        if (!validators.etag.empty() && !head.etag.empty() && head.etag != validators.etag)
            return "its ETag is now " + head.etag + " instead of " + validators.etag;
        if (!validators.lastModified.empty() && !head.lastModified.empty() &&
            head.lastModified != validators.lastModified)
            return "it was modified on " + head.lastModified;
        return std::nullopt;
    };
    // Used for messages only: e.g. asked 1000, rangeLast 1999 gives "bytes 1000-1999".
    const std::string asking = asked == kNoRange ? "the whole file" : RangeText(asked, rangeLast);

    // Applies to 200 and 206 only; an encoding of "identity", in any case, counts as none.
    if ((head.status == 200 || head.status == 206) && !head.contentEncoding.empty() &&
        !EqualsNoCase(head.contentEncoding, "identity")) {
        // The request offers gzip and deflate; bytes compressed on the way are not the file.
        verdict.why = "the server sent the file encoded (" + head.contentEncoding + ")";
        return verdict;
    }
    // A 200 here is Partial from offset 0, not Whole, because the whole file is what was asked;
    // any status other than 200 or 206 falls through to the checks further down.
    if (asked == kNoRange) {
        // The plain request: the whole file from byte 0 is what it asks for.
        if (head.status == 200) {
            if (head.contentLength && *head.contentLength != totalLength)
                return changed("its length is now " + std::to_string(*head.contentLength) +
                               " instead of " + std::to_string(totalLength));
            if (auto other = otherVersion()) return changed(*other);
            verdict.kind = AnswerVerdict::Partial;
            verdict.bodyOffset = 0;
            return verdict;
        }
        if (head.status == 206) {
            verdict.kind = AnswerVerdict::Retry;
            verdict.why = "the server answered a request without a range with a part";
            return verdict;
        }
    }
    // Length first, then validators, then the first byte. With totalLength 5000 and asked 1000:
    // "bytes 0-499/4000" is Changed; "bytes 0-499/5000" is Retry (first 0 is not 1000); "bytes
    // 1000-1999/5000" is Partial with bodyOffset 1000. A missing or unreadable Content-Range is
    // Retry once the validators match.
    if (head.status == 206) {
        const auto range = ParseContentRange(head.contentRange);
        if (range && range->total && *range->total != totalLength)
            return changed("its length is now " + std::to_string(*range->total) + " instead of " +
                           std::to_string(totalLength));
        if (auto other = otherVersion()) return changed(*other);
        if (!range || range->first != asked) {
            verdict.kind = AnswerVerdict::Retry;
            verdict.why =
                "the server answered " + asking + " with the range \"" + head.contentRange + "\"";
            return verdict;
        }
        verdict.kind = AnswerVerdict::Partial;
        verdict.bodyOffset = range->first;
        return verdict;
    }
    // A 200 to a ranged request: the body starts at byte 0 and is taken as the whole file.
    if (head.status == 200) {
        if (head.contentLength && *head.contentLength != totalLength)
            return changed("its length is now " + std::to_string(*head.contentLength) +
                           " instead of " + std::to_string(totalLength));
        if (auto other = otherVersion()) return changed(*other);
        // A whole-file answer to If-Range means "changed" unless it names the very validator
        // that was sent; a server that ignores ranges names it (or sent none to begin with).
        if (validators.ifRangeSent && head.etag.empty() && head.lastModified.empty())
            return changed("it answered the range with the whole file and no validator");
        verdict.kind = AnswerVerdict::Whole;
        verdict.bodyOffset = 0;
        return verdict;
    }
    // When the total after the slash matches, or cannot be read, the 416 falls through to the
    // generic Fail below.
    if (head.status == 416) {
        // "bytes */TOTAL": a file that shrank below the asked range.
        const std::size_t slash = head.contentRange.find('/');
        const auto total =
            slash == std::string::npos
                ? std::nullopt
                : ParseByteCount(std::string_view(head.contentRange).substr(slash + 1));
        if (total && *total != totalLength)
            return changed("its length is now " + std::to_string(*total) + " instead of " +
                           std::to_string(totalLength));
    }
    verdict.why = "the server answered " + std::to_string(head.status) + " to " + asking;
    // E.g. 503 or 429 is Retry; 404, 416 or 301 is Fail.
    const bool transient = head.status >= 500 || head.status == 408 || head.status == 429;
    verdict.kind = transient ? AnswerVerdict::Retry : AnswerVerdict::Fail;
    return verdict;
}

// ---- one connection --------------------------------------------------------------------------

namespace {

// Per-transfer state handed to all three callbacks; it lives on Fetch's stack, so the callbacks
// may use it only during curl_easy_perform.
struct Exchange {
    CURL* handle = nullptr;
    RangeConnection::Receiver* receiver = nullptr;
    HttpHead head;
    // Makes Receiver::Head happen once per Fetch, either from OnBody or, for an answer without a
    // body, from Fetch itself.
    bool headGiven = false;
    bool headStopped = false;
    Clock::time_point start;
    // Time of the first header line of any head, redirects included; Fetch turns it into
    // Outcome::toHead.
    std::optional<Clock::time_point> firstLine;
};

// Connecting, the secure handshake and the wait for the head, as curl timed them: what another
// connection would pay before its first byte. Name lookups and this process's own set-up of
// the request are left out (a slow build or a busy machine inflates those, not the server).
std::chrono::microseconds ConnectionCost(CURL* handle) {
    // Both times are curl's microseconds since the transfer began; e.g. lookup 2000 and start of
    // transfer 152000 give 150000 µs. A failed query or a difference that is not positive gives
    // zero.
    curl_off_t lookup = 0, started = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NAMELOOKUP_TIME_T, &lookup) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &started) != CURLE_OK ||
        started <= lookup)
        return std::chrono::microseconds(0);
    return std::chrono::microseconds(started - lookup);
}

// Called by curl for every header line of every head. The blank line that ends a final head
// (status 200 or above and not a redirect, so neither 1xx interim heads nor redirect heads)
// triggers Timed, then HeadEnded. Returning 0 instead of the byte count makes curl abort the
// transfer.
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

// The first body chunk hands over the head before any bytes. A 0 return, from Head or Body, makes
// curl stop with a write error.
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

// Curl calls this now and then even while nothing arrives, which lets a receiver enforce its own
// silence limit; a non-zero return aborts the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& x = *static_cast<Exchange*>(user);
    return x.receiver->KeepGoing() ? 0 : 1;
}

}  // namespace

RangeConnection::RangeConnection(const std::string& address, long connectTimeoutMs,
                                 long receiveBuffer)
    : handle_(curl_easy_init()), address_(RequestAddress(address)) {
    // When curl_easy_init fails, the handle stays null and Usable() is false; nothing is set up.
    if (handle_) {
        PrepareHandle(handle_, address_, connectTimeoutMs, receiveBuffer);
        // Curl writes failure text into this member for as long as the handle lives.
        curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_);
    }
}

RangeConnection::~RangeConnection() {
    if (handle_) curl_easy_cleanup(handle_);
}

RangeConnection::Outcome RangeConnection::Fetch(std::int64_t first, std::int64_t last,
                                                const std::string& ifRange, Receiver& receiver) {
    Exchange x;
    x.handle = handle_;
    x.receiver = &receiver;
    Slist headers = first == kNoRange ? HeaderList(std::nullopt, {})
                                      : HeaderList(std::make_pair(first, last), ifRange);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &x);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, &x);
    x.start = Clock::now();
    // Cleared so that a failure reads no text left from an earlier transfer on this handle.
    errorBuffer_[0] = '\0';
    Outcome outcome;
    outcome.code = curl_easy_perform(handle_);
    if (outcome.code != CURLE_OK)
        outcome.why = DescribeCurlFailure(handle_, outcome.code, errorBuffer_, address_);
    outcome.cost = ConnectionCost(handle_);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    // Nothing went through OnBody (e.g. a 204 or a 304), so Head is called here once; its return
    // value cannot stop a transfer that has already ended.
    if (outcome.code == CURLE_OK && !x.headGiven && x.head.status != 0) {
        // An answer without a body: its status still has to be looked at.
        x.headGiven = true;
        receiver.Head(x.head);
    }
    outcome.headSeen = x.head.status != 0;
    // Measured to the first header line seen, which after a redirect belongs to the redirect's
    // head.
    if (x.firstLine)
        outcome.toHead =
            std::chrono::duration_cast<std::chrono::milliseconds>(*x.firstLine - x.start);
    return outcome;
}

// ---- the length request, kept open -----------------------------------------------------------

struct OpenedFile::State {
    // Guards every other field; `changed` is notified on each change that a waiter needs.
    std::mutex mutex;
    std::condition_variable changed;
    RemoteFile remote;
    bool headKnown = false;
    // Leaves Waiting at most once: Adopt requires Waiting, and Drop changes only Waiting.
    enum { Waiting, Adopted, Dropped } fate = Waiting;
    bool ended = false;  // the request is over
    // Owned here so that LengthReceiver can forward to it; the request's thread frees it after the
    // transfer.
    std::unique_ptr<RangeConnection::Receiver> adopted;
    Continuation then;

    // The first call wins: a failure published after the head has been published is ignored, and
    // Remote's reference stays stable.
    void Publish(RemoteFile answer) {
        std::lock_guard lock(mutex);
        if (headKnown) return;
        remote = std::move(answer);
        headKnown = true;
        changed.notify_all();
    }
};

namespace {

// The receiver of the length request. HeadEnded publishes the head, then blocks the transfer's
// thread until the request is adopted or dropped. Once adopted, it forwards Head, Body and
// KeepGoing to the adopted receiver; when dropped, it returns false and the transfer ends unread.
class LengthReceiver : public RangeConnection::Receiver {
  public:
    LengthReceiver(OpenedFile::State& state, const RequestLimits& limits,
                   std::shared_ptr<const std::atomic<bool>> cancel)
        : state_(state), limits_(limits), cancel_(std::move(cancel)) {}

    // OnHeader calls this just before HeadEnded, so cost_ is set when it is copied below.
    void Timed(std::chrono::microseconds cost) override { cost_ = cost; }
    bool HeadEnded(const HttpHead& head) override {
        RemoteFile remote;
        remote.reached = true;
        remote.status = head.status;
        remote.cost = cost_;
        // For a 206 the offset and total come from Content-Range; otherwise bodyFirst stays 0 and
        // Content-Length counts only when there is no Transfer-Encoding.
        if (head.status == 206) {
            if (const auto range = ParseContentRange(head.contentRange)) {
                remote.bodyFirst = range->first;
                remote.length = range->total;
            }
        } else if (head.transferEncoding.empty()) {
            remote.length = head.contentLength;
        }
        remote.etag = head.etag;
        remote.lastModified = head.lastModified;
        remote.acceptRanges = head.acceptRanges;
        // Measured from this receiver's construction, which follows creation of the connection.
        remote.toHead =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
        state_.Publish(std::move(remote));
        std::unique_lock lock(state_.mutex);
        // The curl thread waits here, doing nothing else; Adopt, Drop and the destructor of
        // OpenedFile (through Drop) wake it.
        state_.changed.wait(lock, [this] { return state_.fate != OpenedFile::State::Waiting; });
        // The pointer is read under the lock; the object it names is freed only after
        // curl_easy_perform has returned.
        adopted_ = state_.fate == OpenedFile::State::Adopted ? state_.adopted.get() : nullptr;
        return adopted_ != nullptr;
    }
    bool Head(const HttpHead& head) override { return adopted_ && adopted_->Head(head); }
    bool Body(const char* data, std::size_t size) override {
        return adopted_ && adopted_->Body(data, size);
    }
    // Before adoption, the limit counts from construction, not from the last byte: with an 18000
    // ms limit, a head that has not come within 18 s ends the request. After adoption, only the
    // adopted receiver decides, and `cancel` is no longer read.
    bool KeepGoing() override {
        if (adopted_) return adopted_->KeepGoing();
        cancelled_ = cancel_ && cancel_->load();
        silent_ = Clock::now() - start_ > limits_.silentLimit;
        return !cancelled_ && !silent_;
    }

    // Read by the request's thread after Fetch, to word the failure.
    bool cancelled_ = false;
    bool silent_ = false;

  private:
    OpenedFile::State& state_;
    RequestLimits limits_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    const Clock::time_point start_ = Clock::now();
    RangeConnection::Receiver* adopted_ = nullptr;
    std::chrono::microseconds cost_{0};
};

}  // namespace

std::shared_ptr<OpenedFile> OpenedFile::Open(const std::string& address,
                                             const RequestLimits& limits, long receiveBuffer,
                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                             FirstRequest ask) {
    // Shared by the thread and the returned object, so it outlives whichever ends first.
    auto state = std::make_shared<State>();
    auto body = [state, address, limits, receiveBuffer, cancel, ask] {
        auto connection =
            std::make_unique<RangeConnection>(address, limits.connectTimeoutMs, receiveBuffer);
        LengthReceiver receiver(*state, limits, cancel);
        RangeConnection::Outcome outcome;
        // An If-Range value is passed only with a range, matching DownloadRequestLines.
        if (connection->Usable())
            outcome = connection->Fetch(ask.first, ask.last,
                                        ask.first == kNoRange ? "" : ask.ifRange, receiver);
        RemoteFile failed;
        if (!connection->Usable()) {
            failed.why = "cannot make a connection handle";
        } else if (receiver.cancelled_) {
            failed.why = "stopped";
        } else {
            // E.g. "no answer from ADDRESS within 18000 ms"; otherwise curl's own description of
            // the failure.
            failed.why = receiver.silent_ ? "no answer from " + address + " within " +
                                                std::to_string(limits.silentLimit.count()) + " ms"
                                          : outcome.why;
        }
        state->Publish(std::move(failed));  // nothing when the head was published already
        Continuation then;
        {
            // Ended is set under the lock, so Adopt either wins before this point and its
            // continuation is taken here, or it sees ended and refuses: every continuation that
            // Adopt accepted runs.
            std::lock_guard lock(state->mutex);
            state->ended = true;
            if (state->fate == State::Adopted) then = std::move(state->then);
        }
        state->adopted.reset();
        // Called outside the lock with ownership of the connection, so the continuation can go on
        // making requests on this thread.
        if (then) then(std::move(connection), outcome);
    };
    // The constructor is private, so make_shared cannot be used.
    std::shared_ptr<OpenedFile> opened(new OpenedFile(state));
    try {
        opened->thread_ = std::thread(body);
    } catch (const std::system_error& e) {
        RemoteFile failed;
        failed.why = std::string("cannot start a request: ") + e.what();
        // Publishing the failure lets Remote return; ended makes Adopt refuse.
        state->Publish(std::move(failed));
        state->ended = true;
    }
    return opened;
}

// A request that was dropped ends at once; joining it lets no thread outlive its owner unseen
// (its system libraries free their per-thread state as it ends). An adopted one goes on as a
// connection of the download, which has taken its thread to join.
OpenedFile::~OpenedFile() {
    // For a request still Waiting, Drop makes HeadEnded return false so the transfer ends and the
    // join returns; after HandOverThread, thread_ is no longer joinable and is not joined here.
    Drop();
    if (thread_.joinable()) thread_.join();
}

// Leaves thread_ empty, so the destructor does not join it.
std::thread OpenedFile::HandOverThread() {
    return std::move(thread_);
}

const RemoteFile& OpenedFile::Remote() {
    std::unique_lock lock(state_->mutex);
    // Blocks until Publish; the reference points into State and stays valid as long as this object
    // does.
    state_->changed.wait(lock, [this] { return state_->headKnown; });
    return state_->remote;
}

bool OpenedFile::Adopt(std::unique_ptr<RangeConnection::Receiver> receiver, Continuation then) {
    std::lock_guard lock(state_->mutex);
    // False once the request has ended or has already been adopted or dropped.
    if (state_->ended || state_->fate != State::Waiting) return false;
    state_->fate = State::Adopted;
    state_->adopted = std::move(receiver);
    state_->then = std::move(then);
    state_->changed.notify_all();
    return true;
}

void OpenedFile::Drop() {
    std::lock_guard lock(state_->mutex);
    if (state_->fate == State::Waiting) state_->fate = State::Dropped;
    // Notifies even when the fate was already set; a waiter's predicate is satisfied either way.
    state_->changed.notify_all();
}

// ---- a few bytes for a check -----------------------------------------------------------------

namespace {

class Collector : public RangeConnection::Receiver {
  public:
    Collector(std::int64_t first, std::int64_t count, std::int64_t total,
              std::chrono::milliseconds silentLimit)
        : first_(first), count_(count), total_(total), silentLimit_(silentLimit) {}
    bool Head(const HttpHead& head) override {
        // No validators are passed, so only the length and the first byte are checked; a 200 is
        // Whole and so not accepted.
        const AnswerVerdict verdict = JudgeAnswer(head, first_, first_ + count_ - 1, total_, {});
        ok_ = verdict.kind == AnswerVerdict::Partial && verdict.bodyOffset == first_;
        return ok_;
    }
    bool Body(const char* data, std::size_t size) override {
        last_ = Clock::now();
        // Appends at most the room left: with count 16, 10 held and 8 arriving, 6 are kept and
        // false stops the transfer at 16.
        const std::size_t room = static_cast<std::size_t>(count_) - bytes_.size();
        bytes_.append(data, std::min(size, room));
        return bytes_.size() < static_cast<std::size_t>(count_);
    }
    // Silence counts from the last body byte, or from construction before any.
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
    // Clipped to the file's end: total 1000, first 990, count 64 gives 10; a first at or past the
    // end gives zero or less and nullopt.
    count = std::min(count, totalLength - first);
    if (count <= 0) return std::nullopt;
    RangeConnection connection(address, limits.connectTimeoutMs, CURL_MAX_WRITE_SIZE);
    if (!connection.Usable()) return std::nullopt;
    Collector collector(first, count, totalLength, limits.silentLimit);
    // The curl outcome is not looked at: filling the Collector stops the transfer with a curl
    // error, so success is judged by the collector alone.
    connection.Fetch(first, first + count - 1, {}, collector);
    if (!collector.ok_ || collector.bytes_.size() != static_cast<std::size_t>(count))
        return std::nullopt;
    return collector.bytes_;
}

}  // namespace flvgrab
