// One keep-alive connection of the downloader: a curl handle set up for its requests (the
// header block, the environment's proxy, redirects followed), handing each answer to a
// receiver as it arrives. Addresses are UTF-8 and written into requests as net/Address.h says.
#pragma once

#include "net/HttpHead.h"
#include "net/RequestHeaders.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <curl/curl.h>

namespace flvgrab {

// A stretch of a remote file taken as a file of its own (a piece that a playlist names by byte
// range): requests ask for bytes inside it, and answers read as if it were the whole file. A
// server that ignores ranges sends the whole file; the stretch is cut out of it.
struct ByteWindow {
    std::int64_t first = 0;
    std::int64_t length = 0;  // 0: no window, the whole file
    bool Whole() const { return length <= 0; }
};

// The address with its window where a window is part of what names a file (records,
// identities): "ADDRESS#bytes=FIRST-LAST"; the address alone for the whole file.
std::string WindowedAddress(const std::string& address, const ByteWindow& window);

struct RequestLimits {
    long connectTimeoutMs = 18000;
    std::chrono::milliseconds silentLimit{18000};
};

// One keep-alive connection: a curl handle set up for the downloader's requests. The handle
// comes from the idle ones of the same server when there is one (net/HandlePool.h), and goes
// back there after a request that ended cleanly, so later transfers reuse its connection.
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

    RangeConnection(const std::string& address, long connectTimeoutMs, long receiveBuffer,
                    ByteWindow window = {});
    ~RangeConnection();
    RangeConnection(const RangeConnection&) = delete;
    RangeConnection& operator=(const RangeConnection&) = delete;

    bool Usable() const { return handle_ != nullptr; }

    // Asks for bytes first..last (last may be past the end: the server clips it; kNoRange: to
    // the end, "first-"); with first kNoRange, for the whole file without a Range line. With a
    // window, positions are the window's and every request asks for a range inside it.
    Outcome Fetch(std::int64_t first, std::int64_t last, const std::string& ifRange,
                  Receiver& receiver);

  private:
    Outcome Perform(std::int64_t first, std::int64_t last, const std::string& ifRange,
                    Receiver& receiver);

    CURL* handle_ = nullptr;
    std::string address_;
    std::string origin_;
    ByteWindow window_;
    // No request yet, or the last one ended with its answer read to the end.
    bool clean_ = true;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

// Up to `count` bytes from `first` over a connection of its own, for a check of bytes on disk.
// nullopt when the server did not answer that range with a 206 for it.
std::optional<std::string> FetchBytes(const std::string& address, std::int64_t first,
                                      std::int64_t count, const RequestLimits& limits,
                                      std::int64_t totalLength, ByteWindow window = {});

}  // namespace flvgrab
