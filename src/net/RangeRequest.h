// One connection of the downloader and the requests it makes: the length request, ranged
// requests with the fixed header block, and the judgement of every answer.
//
// Addresses enter the network layer as UTF-8. When a request is made, every byte outside
// printable ASCII (and the space) is percent-encoded; everything else goes as it is.
#pragma once

#include "net/HttpHead.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace flvgrab {

// The header lines sent with every request of the downloader, byte for byte (156 bytes, no line
// break at the end). Ranged requests add "\r\nRange:bytes=FIRST-LAST", then "\r\nIf-Range: V"
// when a validator is known.
extern const std::string_view RequestHeaderBlock;

// The address as curl is given it: bytes >= 0x80, control bytes and spaces percent-encoded.
std::string RequestAddress(std::string_view utf8Address);

// What the length request tells about the file.
struct RemoteFile {
    bool reached = false;  // an answer came; otherwise `why` says what went wrong
    long status = 0;
    std::optional<std::int64_t> length;
    std::string etag;
    std::string lastModified;
    std::string acceptRanges;
    std::chrono::milliseconds toHead{0};  // from the request to its answer's head
    std::string why;
};

// The If-Range value for a file: its strong ETag, else its Last-Modified, else empty.
std::string IfRangeValue(const std::string& etag, const std::string& lastModified);

struct RequestLimits {
    long connectTimeoutMs = 18000;
    std::chrono::milliseconds silentLimit{18000};
};

// A plain GET carrying RequestHeaderBlock alone; its body is never read. `cancel`, when it
// becomes true, cuts the request short.
RemoteFile RequestLength(const std::string& address, const RequestLimits& limits,
                         const std::atomic<bool>* cancel = nullptr);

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

// `asked` is the first byte asked for; `rangeLast` the last one, for messages.
AnswerVerdict JudgeAnswer(const HttpHead& head, std::int64_t asked, std::int64_t rangeLast,
                          std::int64_t totalLength, const Validators& validators);

// One keep-alive connection: a curl handle set up for the downloader's requests.
class RangeConnection {
  public:
    // What a request's answer is handed to. Called on the connection's thread.
    class Receiver {
      public:
        virtual ~Receiver() = default;
        // Once, before the first body byte, or at the end for an answer without a body.
        // False stops the request.
        virtual bool Head(const HttpHead& head) = 0;
        // False stops the request.
        virtual bool Body(const char* data, std::size_t size) = 0;
        // Asked now and then while the request runs (also while nothing arrives); false stops.
        virtual bool KeepGoing() = 0;
    };

    struct Outcome {
        CURLcode code = CURLE_OK;
        bool headSeen = false;
        std::chrono::milliseconds toHead{0};
    };

    RangeConnection(const std::string& address, long connectTimeoutMs, long receiveBuffer);
    ~RangeConnection();
    RangeConnection(const RangeConnection&) = delete;
    RangeConnection& operator=(const RangeConnection&) = delete;

    bool Usable() const { return handle_ != nullptr; }

    // Asks for bytes first..last (last may be past the end: the server clips it).
    Outcome Fetch(std::int64_t first, std::int64_t last, const std::string& ifRange,
                  Receiver& receiver);

  private:
    CURL* handle_ = nullptr;
    std::string address_;
};

// Up to `count` bytes from `first` over a connection of its own, for a check of bytes on disk.
// nullopt when the server did not answer that range with a 206 for it.
std::optional<std::string> FetchBytes(const std::string& address, std::int64_t first,
                                      std::int64_t count, const RequestLimits& limits,
                                      std::int64_t totalLength);

}  // namespace flvgrab
