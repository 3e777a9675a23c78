#include "net/RangedDownloader.h"

#include "net/CurlSetup.h"
#include "net/Proxy.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace flvgrab {

const std::string_view RequestHeaderBlock =
    "Accept: */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

namespace {

// Bytes curl hands over per write callback. Larger than a page so a fast link costs few
// system calls; small enough that five workers stay far below a few megabytes.
constexpr long kReceiveBuffer = 256 * 1024;

// ---- small helpers ----------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::int64_t> ParseNumber(std::string_view s) {
    s = Trim(s);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || value < 0) return std::nullopt;
    return value;
}

// The status and the few header fields of the last response that the downloader looks at.
// Redirects and interim answers each start a new status line, which starts afresh.
struct ResponseHead {
    long status = 0;
    std::optional<std::int64_t> contentLength;
    std::string contentRange;
    std::string contentEncoding;

    void Line(std::string_view line) {
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            *this = ResponseHead();
            std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                long code = 0;
                std::string_view rest = line.substr(space + 1);
                std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3),
                                code);
                status = code;
            }
            return;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        std::string_view name = Trim(line.substr(0, colon));
        std::string_view value = Trim(line.substr(colon + 1));
        if (EqualsNoCase(name, "Content-Length")) {
            contentLength = ParseNumber(value);
        } else if (EqualsNoCase(name, "Content-Range")) {
            contentRange = value;
        } else if (EqualsNoCase(name, "Content-Encoding")) {
            contentEncoding = value;
        }
    }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    static_cast<ResponseHead*>(user)->Line(std::string_view(data, size * count));
    return size * count;
}

struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;  // absent for "*"
};

// "bytes FIRST-LAST/TOTAL"
std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = Trim(value);
    if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    value.remove_prefix(6);
    std::size_t dash = value.find('-');
    std::size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    auto first = ParseNumber(value.substr(0, dash));
    auto last = ParseNumber(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    std::string_view total = Trim(value.substr(slash + 1));
    if (total != "*") {
        range.total = ParseNumber(total);
        if (!range.total) return std::nullopt;
    }
    return range;
}

curl_slist* HeaderList(std::optional<std::pair<std::int64_t, std::int64_t>> range) {
    curl_slist* list = nullptr;
    std::string_view block = RequestHeaderBlock;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string line(block.substr(0, end));
        list = curl_slist_append(list, line.c_str());
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    }
    if (range) {
        std::string line =
            "Range:bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second);
        list = curl_slist_append(list, line.c_str());
    }
    return list;
}

// Every handle of the downloader: the project's set-up, the environment's proxy, and the
// request's own header lines instead of curl's.
void PrepareHandle(CURL* handle, const std::string& address, const DownloadTuning& tuning) {
    HandleOptions options;
    options.proxyMode = ProxyMode::Environment;
    options.connectTimeoutMs = tuning.connectTimeoutMs;
    // Silence is watched by the progress callbacks below: curl's own low-speed check averages
    // over several seconds and so waits far longer than asked after a burst.
    options.silentLimitSeconds = 0;
    ConfigureCurlHandle(handle, options);
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

bool WriteAll(int fd, const char* data, std::int64_t size, std::int64_t offset) {
    while (size > 0) {
        ssize_t written = pwrite(fd, data, static_cast<size_t>(size), offset);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= written;
        offset += written;
    }
    return true;
}

}  // namespace

// ---- the job ----------------------------------------------------------------------------------

struct DownloadJob::Internals {
    // Fixed before the threads start.
    std::string address;
    DownloadReportHandler handler;
    DownloadTuning tuning;
    int fd = -1;
    std::int64_t totalLength = 0;
    std::int64_t blockCount = 0;
    int connections = 0;

    // Guarded by mutex.
    std::mutex mutex;
    std::condition_variable changed;
    DownloadState state = DownloadState::Running;
    std::int64_t nextBlock = 0;  // 0-based number of the next block to hand out
    std::int64_t doneBlocks = 0;
    std::int64_t downloaded = 0;
    bool singleConnection = false;  // the server ignored ranges; one worker takes the file
    const void* taker = nullptr;    // the worker that does
    bool takerDone = false;
    std::string failure;
    bool ended = false;
    std::chrono::steady_clock::time_point lastReport{};

    // Mirrors "state is Failed or StopRequested" for curl's progress callback, which must not
    // wait for the lock while a report is made.
    std::atomic<bool> leaving{false};

    std::int64_t BlockFirst(std::int64_t block) const { return block * kDownloadBlockSize; }
    std::int64_t BlockEnd(std::int64_t block) const {
        return std::min(totalLength, (block + 1) * kDownloadBlockSize);
    }

    // Under the lock.
    void FailLocked(std::string why) {
        if (state == DownloadState::Failed) return;
        if (state != DownloadState::StopRequested) {
            state = DownloadState::Failed;
            failure = std::move(why);
        }
        leaving = true;
        changed.notify_all();
    }
    void Fail(std::string why) {
        std::lock_guard lock(mutex);
        FailLocked(std::move(why));
    }
};

namespace {

using Internals = DownloadJob::Internals;

enum class Outcome {
    Complete,    // every byte of the range is written
    Retry,       // the try ended early; ask again from where it stopped
    Superseded,  // another worker took over the whole file
    Leave,       // the job failed or is stopping
};

// One request for the bytes [pos, end) of the file.
struct Transfer {
    Internals* job = nullptr;
    const void* worker = nullptr;
    std::int64_t pos = 0;  // next byte to write
    std::int64_t end = 0;  // one past the last byte this transfer may write
    std::int64_t requestedLast = 0;
    ResponseHead head;
    bool checked = false;
    std::int64_t bodyOffset = 0;                     // file offset of the next body byte
    std::int64_t gained = 0;                         // bytes written by this try
    bool wholeFile = false;                          // this worker has taken the whole file over
    std::chrono::steady_clock::time_point lastByte;  // start, or the last chunk
    bool silent = false;
    Outcome stop = Outcome::Retry;
    bool stopped = false;
    std::string why;  // for a try that failed

    void StopWith(Outcome outcome, std::string reason = {}) {
        stop = outcome;
        stopped = true;
        why = std::move(reason);
    }
};

std::string RangeText(const Transfer& t) {
    return "bytes " + std::to_string(t.pos) + "-" + std::to_string(t.requestedLast);
}

// Looks at the status and headers once, before the first body byte is used. False stops the
// transfer; t.stop then says why.
bool CheckResponse(Transfer& t) {
    t.checked = true;
    Internals& job = *t.job;
    const ResponseHead& head = t.head;
    if ((head.status == 200 || head.status == 206) && !head.contentEncoding.empty() &&
        !EqualsNoCase(head.contentEncoding, "identity")) {
        // The request offers gzip and deflate; bytes compressed on the way are not the file.
        job.Fail("the server sent the file encoded (" + head.contentEncoding + ")");
        t.StopWith(Outcome::Leave);
        return false;
    }
    if (head.status == 206) {
        auto range = ParseContentRange(head.contentRange);
        if (!range || range->first != t.pos) {
            t.StopWith(Outcome::Retry, "the server answered " + RangeText(t) +
                                           " with the range \"" + head.contentRange + "\"");
            return false;
        }
        if (range->total && *range->total != job.totalLength) {
            job.Fail("the file changed on the server: its length is now " +
                     std::to_string(*range->total) + " instead of " +
                     std::to_string(job.totalLength));
            t.StopWith(Outcome::Leave);
            return false;
        }
        t.bodyOffset = range->first;
        return true;
    }
    if (head.status == 200) {
        // The whole file, whatever range was asked for. The first worker to see this takes the
        // file over its own connection; the others leave their blocks to it.
        if (head.contentLength && *head.contentLength != job.totalLength) {
            job.Fail("the file changed on the server: its length is now " +
                     std::to_string(*head.contentLength) + " instead of " +
                     std::to_string(job.totalLength));
            t.StopWith(Outcome::Leave);
            return false;
        }
        std::lock_guard lock(job.mutex);
        if (!job.singleConnection) {
            job.singleConnection = true;
            job.taker = t.worker;
            job.downloaded = 0;
            job.changed.notify_all();
        }
        if (job.taker != t.worker) {
            t.StopWith(Outcome::Superseded);
            return false;
        }
        if (!t.wholeFile) {
            // This worker held a block; from now on its range is the whole file.
            t.wholeFile = true;
            t.pos = 0;
            t.end = job.totalLength;
        }
        t.bodyOffset = 0;
        return true;
    }
    std::string what = "the server answered " + std::to_string(head.status) + " to " + RangeText(t);
    bool transient = head.status >= 500 || head.status == 408 || head.status == 429;
    if (transient) {
        t.StopWith(Outcome::Retry, what);
    } else {
        job.Fail(what);
        t.StopWith(Outcome::Leave);
    }
    return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    Internals& job = *t.job;
    const size_t received = size * count;
    if (!t.checked && !CheckResponse(t)) return 0;

    // Place the chunk: skip what lies before pos (a repeated whole-file answer), keep nothing
    // past the end of the range.
    std::int64_t chunkFirst = t.bodyOffset;
    std::int64_t chunkEnd = t.bodyOffset + static_cast<std::int64_t>(received);
    t.bodyOffset = chunkEnd;
    std::int64_t from = std::max(chunkFirst, t.pos);
    std::int64_t to = std::min(chunkEnd, t.end);
    std::int64_t written = 0;
    if (to > from) {
        if (!WriteAll(job.fd, data + (from - chunkFirst), to - from, from)) {
            job.Fail(std::string("cannot write the target file: ") + std::strerror(errno));
            t.StopWith(Outcome::Leave);
            return 0;
        }
        written = to - from;
        t.pos = to;
        t.gained += written;
    }

    {
        std::unique_lock lock(job.mutex);
        if (job.singleConnection && job.taker != t.worker) {
            t.StopWith(Outcome::Superseded);
            return 0;
        }
        if (written > 0) {
            job.downloaded += written;
            job.handler(kReportProgress, job.totalLength, job.downloaded);
            job.lastReport = std::chrono::steady_clock::now();
        }
        job.changed.wait(lock, [&] { return job.state != DownloadState::Paused; });
        if (job.state != DownloadState::Running) {
            t.StopWith(Outcome::Leave);
            return 0;
        }
    }
    t.lastByte = std::chrono::steady_clock::now();  // a pause is not silence

    if (chunkEnd > t.end) {
        // More than the range holds: the bytes that belong to it are all written.
        if (t.wholeFile) {
            job.Fail("the server sent more than the " + std::to_string(job.totalLength) +
                     " bytes it announced");
            t.StopWith(Outcome::Leave);
        } else {
            t.StopWith(Outcome::Complete);
        }
        return 0;
    }
    return received;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (t.job->leaving) return 1;
    if (std::chrono::steady_clock::now() - t.lastByte > t.job->tuning.silentLimit) {
        t.silent = true;
        return 1;
    }
    return 0;
}

// Fetches [first, end) over the worker's handle, trying again from where a try stopped.
Outcome FetchRange(CURL* handle, Internals& job, const void* worker, std::int64_t first,
                   std::int64_t end) {
    std::int64_t pos = first;
    bool wholeFile = false;
    int retries = 0;
    std::string lastWhy;
    while (true) {
        Transfer t;
        t.job = &job;
        t.worker = worker;
        t.pos = pos;
        t.end = end;
        t.wholeFile = wholeFile;
        // The last block asks up to the length itself, one past the last byte, as the
        // servers this was written for expect; the server clips it.
        t.requestedLast = end == job.totalLength ? job.totalLength : end - 1;
        curl_slist* headers = HeaderList(std::make_pair(t.pos, t.requestedLast));
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t.head);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
        t.lastByte = std::chrono::steady_clock::now();
        CURLcode code = curl_easy_perform(handle);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headers);

        if (code == CURLE_OK && !t.checked && t.head.status != 0) {
            // An answer without a body: its status still has to be looked at.
            CheckResponse(t);
        }
        if (t.stopped && (t.stop == Outcome::Superseded || t.stop == Outcome::Leave)) return t.stop;
        if (t.pos >= t.end) return Outcome::Complete;
        if (job.leaving) return Outcome::Leave;

        // The try ended early: the body was short, the connection dropped or went silent, or
        // the answer was one worth asking again for.
        if (t.stopped && !t.why.empty()) {
            lastWhy = t.why;
        } else if (t.silent) {
            lastWhy = "nothing arrived for " + std::to_string(job.tuning.silentLimit.count()) +
                      " ms during " + RangeText(t);
        } else if (code != CURLE_OK) {
            lastWhy = CurlFailureText(code) + " during " + RangeText(t);
        } else {
            lastWhy = "the answer to " + RangeText(t) + " ended " + std::to_string(t.end - t.pos) +
                      " bytes short";
        }
        if (t.wholeFile && !wholeFile) retries = 0;  // the take-over is a range of its own
        end = t.end;  // a take-over widens the range to the whole file
        wholeFile = t.wholeFile;
        pos = t.pos;
        if (retries >= job.tuning.retriesPerBlock) {
            job.Fail(lastWhy + " (asked " + std::to_string(retries + 1) + " times)");
            return Outcome::Leave;
        }
        ++retries;
        // A try that brought bytes is followed at once; one that brought none waits a little
        // longer each time.
        if (t.gained == 0) {
            auto pause = job.tuning.firstBackOff * (1 << std::min(retries - 1, 10));
            std::unique_lock lock(job.mutex);
            job.changed.wait_for(lock, pause, [&] {
                return job.state == DownloadState::Failed ||
                       job.state == DownloadState::StopRequested;
            });
            if (job.state == DownloadState::Failed || job.state == DownloadState::StopRequested)
                return Outcome::Leave;
        }
    }
}

void Worker(Internals& job) {
    CURL* handle = curl_easy_init();
    if (!handle) {
        job.Fail("cannot make a connection handle");
        return;
    }
    PrepareHandle(handle, job.address, job.tuning);
    const void* self = handle;  // identifies this worker
    while (true) {
        std::int64_t block = 0;
        {
            std::unique_lock lock(job.mutex);
            job.changed.wait(lock, [&] { return job.state != DownloadState::Paused; });
            if (job.state != DownloadState::Running || job.singleConnection ||
                job.nextBlock >= job.blockCount)
                break;
            block = job.nextBlock++;
        }
        Outcome outcome = FetchRange(handle, job, self, job.BlockFirst(block), job.BlockEnd(block));
        std::lock_guard lock(job.mutex);
        if (outcome == Outcome::Complete) {
            if (job.singleConnection && job.taker == self) {
                job.takerDone = true;
                break;
            }
            ++job.doneBlocks;
        }
        if (outcome == Outcome::Leave || outcome == Outcome::Superseded) break;
    }
    curl_easy_cleanup(handle);
}

void Dispatcher(std::shared_ptr<DownloadJob> keep) {
    Internals& job = keep->internals();
    std::vector<std::thread> workers;
    for (int i = 0; i < job.connections; ++i) {
        try {
            workers.emplace_back(Worker, std::ref(job));
        } catch (const std::system_error& e) {
            job.Fail(std::string("cannot start a worker: ") + e.what());
            break;
        }
    }
    for (std::thread& worker : workers) worker.join();

    DownloadState state;
    std::int64_t downloaded;
    std::chrono::steady_clock::time_point lastReport;
    {
        std::lock_guard lock(job.mutex);
        if (job.state == DownloadState::Running || job.state == DownloadState::Paused) {
            bool complete = job.singleConnection ? job.takerDone : job.doneBlocks == job.blockCount;
            if (!complete || job.downloaded != job.totalLength)
                job.FailLocked("not every byte of the file arrived");
        }
        state = job.state;
        downloaded = job.downloaded;
        lastReport = job.lastReport;
    }
    if (state == DownloadState::Failed) {
        job.handler(kReportFailed, 0, 0);
    } else if (state != DownloadState::StopRequested) {
        std::this_thread::sleep_until(lastReport + job.tuning.finishedReportGap);
        job.handler(kReportFinished, job.totalLength, downloaded);
    }
    close(job.fd);
    std::lock_guard lock(job.mutex);
    job.fd = -1;
    job.ended = true;
    job.changed.notify_all();
}

// The length request: a plain GET whose body is never read.
struct LengthAnswer {
    bool reached = false;
    long status = 0;
    std::optional<std::int64_t> length;
    std::string why;
};

size_t StopAtBody(char*, size_t, size_t, void*) {
    return 0;
}

struct LengthWatch {
    std::chrono::steady_clock::time_point deadline;
    bool silent = false;
};

int WatchLength(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& watch = *static_cast<LengthWatch*>(user);
    watch.silent = std::chrono::steady_clock::now() > watch.deadline;
    return watch.silent ? 1 : 0;
}

LengthAnswer AskLength(const std::string& address, const DownloadTuning& tuning) {
    LengthAnswer answer;
    CURL* handle = curl_easy_init();
    if (!handle) {
        answer.why = "cannot make a connection handle";
        return answer;
    }
    PrepareHandle(handle, address, tuning);
    ResponseHead head;
    curl_slist* headers = HeaderList(std::nullopt);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, StopAtBody);
    LengthWatch watch{std::chrono::steady_clock::now() + tuning.silentLimit};
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, WatchLength);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &watch);
    CURLcode code = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    // Stopping at the first body byte is how a good answer ends.
    if ((code == CURLE_OK || code == CURLE_WRITE_ERROR) && head.status != 0) {
        answer.reached = true;
        answer.status = head.status;
        answer.length = head.contentLength;
    } else {
        answer.why =
            "cannot reach " + address + ": " +
            (watch.silent ? "no answer within " + std::to_string(tuning.silentLimit.count()) + " ms"
                          : CurlFailureText(code));
    }
    return answer;
}

}  // namespace

// ---- DownloadJob ------------------------------------------------------------------------------

DownloadJob::DownloadJob(std::unique_ptr<Internals> internals) : internals_(std::move(internals)) {}

DownloadJob::~DownloadJob() {
    if (internals_ && internals_->fd >= 0) close(internals_->fd);
}

DownloadState DownloadJob::State() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->state;
}

void DownloadJob::Pause() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->state == DownloadState::Running && !internals_->ended)
        internals_->state = DownloadState::Paused;
    internals_->changed.notify_all();
}

void DownloadJob::Resume() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->state == DownloadState::Paused) internals_->state = DownloadState::Running;
    internals_->changed.notify_all();
}

void DownloadJob::Stop() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->ended) return;
    if (internals_->state == DownloadState::Running || internals_->state == DownloadState::Paused) {
        internals_->state = DownloadState::StopRequested;
        internals_->leaving = true;
    }
    internals_->changed.notify_all();
}

bool DownloadJob::Ended() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->ended;
}

void DownloadJob::Wait() const {
    std::unique_lock lock(internals_->mutex);
    internals_->changed.wait(lock, [this] { return internals_->ended; });
}

bool DownloadJob::WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(internals_->mutex);
    return internals_->changed.wait_for(lock, limit, [this] { return internals_->ended; });
}

std::int64_t DownloadJob::TotalLength() const {
    return internals_->totalLength;
}
std::int64_t DownloadJob::BlockCount() const {
    return internals_->blockCount;
}
int DownloadJob::Connections() const {
    return internals_->connections;
}

std::int64_t DownloadJob::Downloaded() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->downloaded;
}

bool DownloadJob::SingleConnection() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->singleConnection;
}

std::string DownloadJob::FailureReason() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->failure;
}

// ---- start --------------------------------------------------------------------------------

std::shared_ptr<DownloadJob> BeginRangedDownload(const std::string& address,
                                                 const std::filesystem::path& target,
                                                 int connections, DownloadReportHandler handler,
                                                 const DownloadTuning& tuning,
                                                 std::string* setupFailure) {
    auto fail = [&](std::string why) -> std::shared_ptr<DownloadJob> {
        if (setupFailure) *setupFailure = std::move(why);
        if (handler) handler(kReportFailed, 0, 0);
        return nullptr;
    };

    LengthAnswer answer = AskLength(address, tuning);
    if (!answer.reached) return fail(answer.why);
    if (answer.status >= 400) {
        // An error page is not the file: leave whatever is at the target alone.
        return fail("the server answered " + std::to_string(answer.status) + " for " + address +
                    ProxyNote());
    }

    int fd = open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail("cannot create " + target.string() + ": " + std::strerror(errno));
    }
    if (!answer.length || *answer.length == 0) {
        close(fd);
        return fail(answer.length ? "the server reports a length of 0 for " + address
                                  : "the server sends no length for " + address);
    }
    const std::int64_t length = *answer.length;
    // The whole length at once, so blocks can be written in any order; reserving the space now
    // turns a full disk into a failed start rather than a failure half-way.
    if (ftruncate(fd, static_cast<off_t>(length)) != 0) {
        std::string why = std::strerror(errno);
        if (ftruncate(fd, 0) != 0) {
            // Nothing more to do: the start fails either way.
        }
        close(fd);
        return fail("cannot make " + target.string() + " " + std::to_string(length) +
                    " bytes long: " + why);
    }
    int reserved = posix_fallocate(fd, 0, static_cast<off_t>(length));
    if (reserved != 0 && reserved != EOPNOTSUPP && reserved != EINVAL) {
        if (ftruncate(fd, 0) != 0) {
            // As above.
        }
        close(fd);
        return fail("cannot reserve " + std::to_string(length) + " bytes for " + target.string() +
                    ": " + std::strerror(reserved));
    }

    auto internals = std::make_unique<DownloadJob::Internals>();
    internals->address = address;
    internals->handler = handler ? std::move(handler) : [](int, std::int64_t, std::int64_t) {};
    internals->tuning = tuning;
    internals->tuning.retriesPerBlock = std::max(0, tuning.retriesPerBlock);
    internals->fd = fd;
    internals->totalLength = length;
    internals->blockCount = (length + kDownloadBlockSize - 1) / kDownloadBlockSize;
    internals->connections =
        static_cast<int>(std::min<std::int64_t>(std::max(1, connections), internals->blockCount));
    auto job = std::make_shared<DownloadJob>(std::move(internals));

    try {
        std::thread(Dispatcher, job).detach();
    } catch (const std::system_error& e) {
        // The file stays at its full length; the job (and with it the file) is released here.
        DownloadReportHandler report = std::move(job->internals().handler);
        job.reset();
        if (setupFailure) *setupFailure = std::string("cannot start the download: ") + e.what();
        report(kReportFailed, 0, 0);
        return nullptr;
    }
    return job;
}

}  // namespace flvgrab
