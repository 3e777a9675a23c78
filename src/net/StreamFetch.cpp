/*
 * Fetches one byte range of an HTTP file on its own thread and hands the bytes to the sink
 * strictly in order. If a try is cut off, the next request asks again from the first byte not yet
 * handed over. The first answer fixes the end, the total length, the ETag and the Last-Modified
 * date, and any later answer that disagrees ends the fetch. Tries that gain nothing back off
 * exponentially until the retry limit is used up. Pause, Resume and Stop set atomics from other
 * threads and wake curl's poll.
 */
#include "net/StreamFetch.h"

#include "net/HttpHead.h"
#include "net/RequestHeaders.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace flvgrab {

namespace {

// Counts fetch threads from the moment Start launches them until Run returns. RunningStreamFetches
// reports this count.
std::atomic<int> running{0};

using Clock = std::chrono::steady_clock;

// Leaves out the range only for the whole file from byte 0. Otherwise it asks from `from`, with
// kNoRange as the upper end when the range is open-ended.
curl_slist* RequestLines(std::int64_t from, std::optional<std::int64_t> last) {
    if (from == 0 && !last) return RequestHeaderLines(kNoRange, kNoRange, {});
    return RequestHeaderLines(from, last.value_or(kNoRange), {});
}

}  // namespace

struct StreamFetch::Internals {
    // Fixed before the thread starts.
    std::string address;
    std::int64_t first = 0;
    std::optional<std::int64_t> last;
    StreamSink sink;
    StreamTuning tuning;
    CURLM* multi = nullptr;

    // These are written by the caller's threads and read by the fetch loop on each round. The loop
    // wakes at least every 200 ms to see them.
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<std::int64_t> delivered{0};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Set under the mutex, so that Wait's predicate cannot miss the change.
    bool ended = false;
    std::thread thread;

    // The fetch thread's own.
    std::int64_t next = 0;  // offset of the next byte to hand over
    // Fixed by the first checked answer as last+1, capped at the total. For example, last 999 with
    // a total of 500 gives 500.
    std::int64_t end = -1;  // one past the last byte to hand over; -1 while unknown
    bool headSent = false;
    std::optional<std::int64_t> knownTotal;
    std::string etag;
    std::string lastModified;

    // Interrupts curl_multi_poll, so a pause or stop takes effect before the poll's timeout.
    void Wake() { curl_multi_wakeup(multi); }
    void Run();
};

namespace {

using Internals = StreamFetch::Internals;

// One request and its answer.
struct Try {
    Internals* fetch = nullptr;
    HttpHead answer;
    bool checked = false;
    std::int64_t bodyOffset = 0;  // file offset of the next body byte
    std::int64_t gained = 0;      // bytes handed over by this try
    Clock::time_point lastByte;   // the start, the last chunk or the end of a pause
    bool complete = false;        // every wanted byte is handed over
    bool fatal = false;           // no use asking again
    std::string why;              // what ended the try early

    // Returns false, so callers can return its result directly. A fatal failure ends the fetch
    // without asking again.
    bool Fail(std::string reason, bool isFatal) {
        why = std::move(reason);
        fatal = isFatal;
        return false;
    }
};

// For example, next 500 with last 999 gives "bytes 500-999", and with no last it gives "bytes
// 500-".
std::string AskedText(const Internals& fetch) {
    std::string text = "bytes " + std::to_string(fetch.next) + "-";
    if (fetch.last) text += std::to_string(*fetch.last);
    return text;
}

// Looks at the answer once, before its first body byte is used.
bool Check(Try& t) {
    t.checked = true;
    Internals& f = *t.fetch;
    const HttpHead& a = t.answer;
    std::optional<std::int64_t> total;
    if (a.status == 206) {
        auto range = ParseContentRange(a.contentRange);
        // A range that starts at or before next is accepted. The bytes before next are then
        // skipped in OnBody, because bodyOffset starts at the range's first byte.
        if (!range || range->first > f.next) {
            return t.Fail("the server answered " + AskedText(f) + " with the range \"" +
                              a.contentRange + "\"",
                          false);
        }
        t.bodyOffset = range->first;
        total = range->total;
    } else if (a.status == 200) {
        // The whole file, whatever was asked: the bytes before the wanted ones are passed over.
        t.bodyOffset = 0;
        total = a.contentLength;
    } else {
        // Asked again only when TransientStatus counts the status as passing.
        return t.Fail("the server answered " + std::to_string(a.status) + " to " + AskedText(f),
                      !TransientStatus(a.status));
    }
    if (BodyEncoded(a)) {
        // The request offers gzip and deflate; bytes compressed on the way are not the file.
        return t.Fail("the server sent the file encoded (" + a.contentEncoding + ")", true);
    }

    // Only the first answer fixes the stream's identity and end, and announces the head. Later
    // answers are only compared with it.
    if (!f.headSent) {
        f.knownTotal = total;
        f.etag = a.etag;
        f.lastModified = a.lastModified;
        if (f.last) f.end = *f.last + 1;
        if (total && (f.end < 0 || f.end > *total)) f.end = *total;
        f.headSent = true;
        StreamHead head;
        head.first = f.first;
        // For example, first 100 with end 500 gives a length of 400. It is -1 while the end is
        // unknown.
        head.length = f.end >= 0 ? std::max<std::int64_t>(0, f.end - f.first) : -1;
        head.total = total.value_or(-1);
        if (f.sink.onHead) f.sink.onHead(head);
        return true;
    }
    // Each field is compared only when both the old and the new answer carry it.
    const bool otherLength = total && f.knownTotal && *total != *f.knownTotal;
    const bool otherTag = !a.etag.empty() && !f.etag.empty() && a.etag != f.etag;
    const bool otherDate =
        !a.lastModified.empty() && !f.lastModified.empty() && a.lastModified != f.lastModified;
    if (otherLength || otherTag || otherDate) {
        return t.Fail("the file changed on the server while it was played", true);
    }
    return true;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    HttpHeadCallback(data, size, count, &static_cast<Try*>(user)->answer);
    // Returning the full size lets curl continue with the transfer.
    return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Try& t = *static_cast<Try*>(user);
    Internals& f = *t.fetch;
    const size_t received = size * count;
    // Returning something other than received makes curl end the transfer with a write error. This
    // is how a failed check, a stop and a finished range cut the answer off.
    if (!t.checked && !Check(t)) return 0;
    if (f.stop) return 0;

    const std::int64_t chunkFirst = t.bodyOffset;
    const std::int64_t chunkEnd = chunkFirst + static_cast<std::int64_t>(received);
    t.bodyOffset = chunkEnd;
    // Clips the chunk to [next, end). For example, a chunk covering 900..1100 with next 1000 and
    // end 1050 hands over 50 bytes, starting 100 bytes into the chunk.
    const std::int64_t from = std::max(chunkFirst, f.next);
    const std::int64_t to = f.end >= 0 ? std::min(chunkEnd, f.end) : chunkEnd;
    if (to > from) {
        if (f.sink.onData)
            f.sink.onData(data + (from - chunkFirst), static_cast<size_t>(to - from));
        f.next = to;
        f.delivered = f.next - f.first;
        t.gained += to - from;
    }
    // Any body chunk counts against silence, even one that is skipped completely.
    t.lastByte = Clock::now();
    if (f.end >= 0 && f.next >= f.end) {
        t.complete = true;
        return 0;  // whatever else the server sends is not wanted
    }
    return received;
}

}  // namespace

void StreamFetch::Internals::Run() {
    next = first;
    // Counts consecutive tries that handed nothing over.
    int triesWithout = 0;
    StreamEnd outcome = StreamEnd::Failed;
    std::string reason;
    while (true) {
        if (stop) {
            outcome = StreamEnd::Stopped;
            break;
        }
        Try t;
        t.fetch = this;
        t.lastByte = Clock::now();
        CURL* easy = curl_easy_init();
        HandleOptions options;
        options.proxyMode = tuning.proxyMode;
        options.proxy = tuning.proxy;
        options.connectTimeoutMs = tuning.connectTimeoutMs;
        options.silentLimitSeconds = 0;  // silence is watched below, pauses left out
        ConfigureCurlHandle(easy, options);
        // Each try asks from next, so a retry resumes exactly where delivery stopped.
        curl_slist* lines = RequestLines(next, last);
        curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, lines);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_multi_add_handle(multi, easy);

        bool pauseApplied = false;
        bool silent = false;
        CURLcode result = CURLE_OK;
        while (true) {
            if (stop) break;
            const bool wantPause = paused;
            if (wantPause != pauseApplied) {
                // Pausing only receiving holds the connection open without reading it.
                curl_easy_pause(easy, wantPause ? CURLPAUSE_RECV : CURLPAUSE_CONT);
                pauseApplied = wantPause;
                if (!wantPause) t.lastByte = Clock::now();  // a pause is not silence
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            bool finished = false;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    finished = true;
                }
            }
            // The complete and fatal flags are checked as well as the finished message, because
            // OnBody ends those transfers with a write error that would otherwise look like a
            // failure.
            if (finished || t.complete || t.fatal) break;
            // Silence is only timed while not paused.
            if (!pauseApplied && Clock::now() - t.lastByte > tuning.silentLimit) {
                silent = true;
                break;
            }
            // Waits up to 200 ms, or until Wake.
            curl_multi_poll(multi, nullptr, 0, 200, nullptr);
        }
        // The easy handle must leave the multi handle before it is cleaned up.
        curl_multi_remove_handle(multi, easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(lines);

        // A stop outranks whatever the try achieved.
        if (stop) {
            outcome = StreamEnd::Stopped;
            break;
        }
        if (t.complete) {
            outcome = StreamEnd::Complete;
            break;
        }
        if (t.fatal) {
            reason = t.why;
            break;
        }
        // An empty reason means no check failed. The reason is then taken from silence, curl's
        // error or how the answer ended.
        if (t.why.empty()) {
            if (silent) {
                t.why = "the server went silent";
            } else if (result != CURLE_OK) {
                t.why = curl_easy_strerror(result);
            } else if (!t.checked) {
                // A clean end of an answer without a body: check its status all the same.
                if (!Check(t)) {
                    if (t.fatal) {
                        reason = t.why;
                        break;
                    }
                } else if (end >= 0 && next >= end) {
                    outcome = StreamEnd::Complete;
                    break;
                } else if (end < 0) {
                    outcome = StreamEnd::Complete;
                    break;
                }
            } else if (end < 0) {
                // No length was told: a clean end of the body is the end of the file.
                outcome = StreamEnd::Complete;
                break;
            }
            // Any other clean end leaves bytes missing, so the try is retried.
            if (t.why.empty()) t.why = "the answer ended short";
        }
        if (t.gained > 0) {
            triesWithout = 0;
        } else if (++triesWithout > tuning.retries) {
            reason = t.why + " (asked " + std::to_string(triesWithout) + " times)";
            break;
        }
        if (t.gained == 0) {
            // The wait is firstBackOff times 2^(n-1), with the factor capped at 2^10. For example,
            // the third empty try waits 4 times firstBackOff. Stop cuts the wait short through the
            // predicate.
            auto pause = tuning.firstBackOff * (1 << std::min(triesWithout - 1, 10));
            std::unique_lock lock(mutex);
            changed.wait_for(lock, pause, [this] { return stop.load(); });
        }
    }
    // onEnd runs on the fetch thread before ended is set, so Wait returns only after the sink has
    // seen the end.
    if (sink.onEnd) sink.onEnd(outcome, reason);
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
    --running;
}

StreamFetch::StreamFetch(std::unique_ptr<Internals> internals) : internals_(std::move(internals)) {}

// The thread is joined before the multi handle is cleaned up, because Run uses that handle until
// it returns.
StreamFetch::~StreamFetch() {
    Stop();
    if (internals_->thread.joinable()) internals_->thread.join();
    curl_multi_cleanup(internals_->multi);
}

std::unique_ptr<StreamFetch> StreamFetch::Start(std::string address, std::int64_t first,
                                                std::optional<std::int64_t> last, StreamSink sink,
                                                StreamTuning tuning) {
    auto internals = std::make_unique<Internals>();
    internals->address = std::move(address);
    // A negative first is treated as 0, and negative retries as 0.
    internals->first = std::max<std::int64_t>(0, first);
    internals->last = last;
    internals->sink = std::move(sink);
    internals->tuning = tuning;
    internals->tuning.retries = std::max(0, tuning.retries);
    // ConfigureCurlHandle does curl's global set-up; a handle made and dropped here makes sure
    // it has happened before the multi handle exists.
    HandleOptions options;
    CURL* probe = curl_easy_init();
    ConfigureCurlHandle(probe, options);
    curl_easy_cleanup(probe);
    internals->multi = curl_multi_init();
    auto fetch = std::make_unique<StreamFetch>(std::move(internals));
    Internals* in = fetch->internals_.get();
    ++running;
    // The thread keeps a raw pointer. This works because the StreamFetch owns Internals and its
    // destructor joins the thread first.
    in->thread = std::thread([in] { in->Run(); });
    return fetch;
}

// Wake makes the loop apply the pause without waiting for the poll's timeout.
void StreamFetch::Pause() {
    internals_->paused = true;
    internals_->Wake();
}

void StreamFetch::Resume() {
    internals_->paused = false;
    internals_->Wake();
}

void StreamFetch::Stop() {
    {
        // Setting stop under the mutex keeps the back-off wait from missing it between checking
        // its predicate and sleeping.
        std::lock_guard lock(internals_->mutex);
        internals_->stop = true;
    }
    internals_->changed.notify_all();
    internals_->Wake();
}

bool StreamFetch::Ended() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->ended;
}

void StreamFetch::Wait() const {
    std::unique_lock lock(internals_->mutex);
    internals_->changed.wait(lock, [this] { return internals_->ended; });
}

// Bytes handed to the sink so far, counted from first.
std::int64_t StreamFetch::Delivered() const {
    return internals_->delivered;
}

int RunningStreamFetches() {
    return running;
}

}  // namespace flvgrab
