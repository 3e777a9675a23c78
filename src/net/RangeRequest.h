// One connection of the downloader and the requests it makes: the length request, ranged
// requests with the fixed header block, and the judgement of every answer. Addresses are
// UTF-8 and written into requests as net/Address.h says.
#pragma once

#include "net/Address.h"
#include "net/HttpHead.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <curl/curl.h>

namespace flvgrab {

// The header lines sent with every request of the downloader, byte for byte (156 bytes, no line
// break at the end). Ranged requests add "\r\nRange:bytes=FIRST-LAST", then "\r\nIf-Range: V"
// when a validator is known.
extern const std::string_view RequestHeaderBlock;

// RequestHeaderBlock as curl's header lines, then "Range:bytes=" + `range` when `range` is not
// empty and "If-Range: " + `ifRange` when that is not either. The caller frees the list.
curl_slist* DownloadRequestLines(const std::string& range, const std::string& ifRange);

// In place of a byte offset: no range (the whole file), or no last byte (to the end).
inline constexpr std::int64_t kNoRange = -1;

// What the length request tells about the file.
struct RemoteFile {
    bool reached = false;  // an answer came; otherwise `why` says what went wrong
    long status = 0;
    // The file's length: Content-Length of a 200, the total of a 206's Content-Range; none when
    // the server does not say (a chunked or close-delimited answer).
    std::optional<std::int64_t> length;
    std::int64_t bodyFirst = 0;  // the file offset of the answer's first body byte
    std::string etag;
    std::string lastModified;
    std::string acceptRanges;
    std::chrono::milliseconds toHead{0};  // from the request to its answer's head
    // What another connection would cost before its first byte (RangeConnection::Outcome).
    std::chrono::microseconds cost{0};
    std::string why;
};

// The first request of a transfer that continues: bytes first..last, with If-Range.
struct FirstRequest {
    std::int64_t first = kNoRange;  // kNoRange: the whole file, without a Range line
    std::int64_t last = kNoRange;   // kNoRange: to the end ("first-")
    std::string ifRange;
};

// The If-Range value for a file: its strong ETag, else its Last-Modified, else empty.
std::string IfRangeValue(const std::string& etag, const std::string& lastModified);

struct RequestLimits {
    long connectTimeoutMs = 18000;
    std::chrono::milliseconds silentLimit{18000};
};

// How an answer to a ranged request stands.
struct AnswerVerdict {
    enum Kind {
        Partial,  // 206 for the asked first byte: write from bodyOffset
        Whole,    // 200 with the whole file: the server ignores ranges
        Changed,  // the file is not the one being fetched any more
        Retry,    // worth asking again (5xx, 408, 429, a range other than the asked one)
        Fail,     // permanent (4xx, an encoded body ...)
    };
    Kind kind = Fail;
    std::int64_t bodyOffset = 0;
    std::string why;
};

// The validators that a file was started with; an answer that names others is another version.
struct Validators {
    std::string etag;
    std::string lastModified;
    bool ifRangeSent = false;
};

// `asked` is the first byte asked for, or kNoRange for the plain request (whose 200 is then the
// file from byte 0); `rangeLast` the last one, for messages.
AnswerVerdict JudgeAnswer(const HttpHead& head, std::int64_t asked, std::int64_t rangeLast,
                          std::int64_t totalLength, const Validators& validators);

// One keep-alive connection: a curl handle set up for the downloader's requests.
class RangeConnection {
  public:
    // What a request's answer is handed to. Called on the connection's thread.
    class Receiver {
      public:
        virtual ~Receiver() = default;
        // When the head of the final answer has arrived (redirects are followed first). False
        // stops the request.
        virtual bool HeadEnded(const HttpHead&) { return true; }
        // Once, before the first body byte, or at the end for an answer without a body.
        // False stops the request.
        virtual bool Head(const HttpHead& head) = 0;
        // False stops the request.
        virtual bool Body(const char* data, std::size_t size) = 0;
        // Asked now and then while the request runs (also while nothing arrives); false stops.
        virtual bool KeepGoing() = 0;
        // Just before HeadEnded: what another request like this one would cost before its
        // first byte (Outcome::cost).
        virtual void Timed(std::chrono::microseconds) {}
    };

    struct Outcome {
        CURLcode code = CURLE_OK;
        bool headSeen = false;
        std::chrono::milliseconds toHead{0};
        // What another request like this one costs before its first byte, as curl timed it:
        // connecting (and the secure handshake) plus the wait for the answer's head, without
        // this process's own set-up of the request.
        std::chrono::microseconds cost{0};
        // For a failed transfer: what went wrong, in words (DescribeCurlFailure).
        std::string why;
    };

    RangeConnection(const std::string& address, long connectTimeoutMs, long receiveBuffer);
    ~RangeConnection();
    RangeConnection(const RangeConnection&) = delete;
    RangeConnection& operator=(const RangeConnection&) = delete;

    bool Usable() const { return handle_ != nullptr; }

    // Asks for bytes first..last (last may be past the end: the server clips it; kNoRange: to
    // the end, "first-"); with first kNoRange, for the whole file without a Range line.
    Outcome Fetch(std::int64_t first, std::int64_t last, const std::string& ifRange,
                  Receiver& receiver);

  private:
    CURL* handle_ = nullptr;
    std::string address_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// The length request, kept open: a plain GET carrying RequestHeaderBlock alone, on a thread of
// its own. Its head tells the file's length and validators. Its body, the file from byte 0, can
// then be adopted by the download as the first run of one connection, so the first bytes cost
// no round trip of their own; a request that is dropped instead ends unread.
class OpenedFile {
  public:
    // With the connection for further requests and how the request ended.
    using Continuation =
        std::function<void(std::unique_ptr<RangeConnection>, const RangeConnection::Outcome&)>;

    // Starts the request and returns at once. `cancel`, when it becomes true before the head has
    // arrived, cuts the request short.
    // `ask`: a range from a byte to the end instead of the whole file (a transfer that
    // continues asks for what it lacks).
    static std::shared_ptr<OpenedFile> Open(const std::string& address, const RequestLimits& limits,
                                            long receiveBuffer,
                                            std::shared_ptr<const std::atomic<bool>> cancel = {},
                                            FirstRequest ask = {});
    ~OpenedFile();  // drops the request unless it was adopted
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    // Waits for the head of the answer, or for the request to fail.
    const RemoteFile& Remote();

    // Hands the rest of the answer to `receiver` (Head, then Body from bodyFirst) on the request's
    // own thread; once the request has ended, `then` runs on that thread too, with the
    // connection for further requests. False when there is nothing left to adopt.
    bool Adopt(std::unique_ptr<RangeConnection::Receiver> receiver, Continuation then);
    // Ends the request unread.
    void Drop();
    // After Adopt: the request's thread, for the adopter to join once its work there is done.
    std::thread HandOverThread();

    struct State;

  private:
    explicit OpenedFile(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// Up to `count` bytes from `first` over a connection of its own, for a check of bytes on disk.
// nullopt when the server did not answer that range with a 206 for it.
std::optional<std::string> FetchBytes(const std::string& address, std::int64_t first,
                                      std::int64_t count, const RequestLimits& limits,
                                      std::int64_t totalLength);

}  // namespace flvgrab
