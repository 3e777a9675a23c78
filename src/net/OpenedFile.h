// The length request, kept open: the first request of a download, whose head tells the file's
// length and validators and whose body can become the download's first bytes.
#pragma once

#include "net/RangeConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace flvgrab {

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

// Why the length request's answer cannot start a download of `address` (nothing reached, an
// error status, a length of 0); empty when it can.
std::string UnusableLengthAnswer(const RemoteFile& remote, const std::string& address);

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
    // continues asks for what it lacks). `window`: a stretch of the file taken as the file.
    static std::shared_ptr<OpenedFile> Open(const std::string& address, const RequestLimits& limits,
                                            long receiveBuffer,
                                            std::shared_ptr<const std::atomic<bool>> cancel = {},
                                            FirstRequest ask = {}, ByteWindow window = {});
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

}  // namespace flvgrab
