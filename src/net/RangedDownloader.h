// RangedDownloader: copies one remote file into a local file over parallel HTTP byte-range
// connections. The set-up (length request, target file at full length) runs on the caller's
// thread; everything after it runs on the job's own threads, and the caller learns of
// progress, completion and failure only through a DownloadReportHandler.
//
// How a download runs:
//  - The length comes from a plain GET (RequestHeaderBlock alone), or, for a transfer that
//    continues, a GET of the first missing bytes to the end; it also tells the file's
//    validators (ETag, Last-Modified). Its body is taken as the first run of one connection, so
//    a far-away server costs one round trip before bytes flow, not two.
//  - That first run holds the whole stretch of missing blocks until the answer's rate shows:
//    when a block takes longer to arrive than a new connection costs before its first byte
//    (connecting and the wait for a head, as curl timed the first answer), the run keeps its
//    share and the other connections divide the rest; otherwise it goes on alone, and others
//    join only by taking over tails that are worth it.
//    The target is sized to the length at once, so bytes can land in any order; nothing is
//    written past a block's end or the file's.
//  - The length is cut into blocks of kDownloadBlockSize bytes: the unit of hand-out, of
//    bookkeeping and of retries (SegmentMap). A connection asks for a run of consecutive
//    unfinished blocks in one request; the connections starting together divide the file. One
//    that runs dry takes over the untouched tail of the longest run when that is worth a round
//    trip. At most `connections` connections, each kept alive from request to request.
//  - Every answer is judged (JudgeAnswer): an error status fails the run rather than writing the
//    error page; a server that answers a range with the whole file (200) is detected and the
//    file is taken over that one connection; an answer for another version of the file (other
//    length or validators, or a 200 to If-Range) ends the job as Changed.
//  - A try that ends short is followed by another from where it stopped. Only tries in a row
//    that bring nothing count against the retry limit, with a growing back-off that has a cap.
//  - The finished report comes only when every block is whole. A failed set-up is reported
//    through the handler too, and removes the target file if it created it.
//  - Lengths, offsets and counters are 64-bit.
//
// The program-wide values that the windows follow (DownloadProgress and the standard handler)
// live in engine/ProgramProgress.h, apart from the transfer itself.
#pragma once

#include "net/OpenedFile.h"
#include "net/RangeConnection.h"
#include "net/RateLimiter.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

inline constexpr std::int64_t kDownloadBlockSize = 1048576;
inline constexpr int kStandardConnections = 5;
inline constexpr int kStandardRetries = 5;
// Bytes curl hands over per read: larger than a page so a fast link costs few system calls,
// small enough that five connections stay far below a few megabytes. Under a rate limit, the
// limiter's smaller size (RateLimiter::ReceiveBuffer).
inline constexpr long kDownloadReceiveBuffer = 256 * 1024;
// What a download's connections ask curl for per read: kDownloadReceiveBuffer, or the limiter's
// size when there is one.
inline long DownloadReceiveBuffer(const RateLimiter* limiter) {
    return limiter ? limiter->ReceiveBuffer(kDownloadReceiveBuffer) : kDownloadReceiveBuffer;
}

// Report statuses.
inline constexpr int kReportFailed = -1;
inline constexpr int kReportFinished = 0;
inline constexpr int kReportProgress = 1;

// An answer without a length (chunked, or ended by closing the connection) is taken as a
// stream over one connection, in order: its progress reports have a totalLength of 0 until the
// last, which names the length that arrived; blockWhole is called for each block the stream
// has passed. A cut stream goes on with a range from where it stopped when the server takes
// ranges, else from byte 0.
//
// status kReportProgress: (totalLength, bytes on disk so far), made by a worker after each chunk
//   it has written, on the worker's thread, while the job's lock is held: the handler must not
//   call back into the job.
// status kReportFinished: (totalLength, downloaded), once, after the last worker has ended and
//   only when every byte has been written.
// status kReportFailed: (0, 0), once, after the last worker has ended; also made on the caller's
//   thread, before the start returns, when the set-up fails.
// A stopped job reports nothing at its end.
using DownloadReportHandler =
    std::function<void(int status, std::int64_t totalLength, std::int64_t downloaded)>;

enum class DownloadState : std::int32_t { Running = 0, Failed = -1, StopRequested = 1, Paused = 2 };

// Knobs that tests and the command line may change; the defaults are what the windows get.
struct DownloadTuning {
    long connectTimeoutMs = 18000;
    // A connection that delivers nothing this long (no answer, or a body that stops) is
    // dropped, and its run asked for again.
    std::chrono::milliseconds silentLimit{18000};
    // Tries in a row that bring no byte, after the first, before the job fails. A try that
    // brings bytes starts the count afresh.
    int retries = kStandardRetries;
    // Wait before asking again after a try that brought nothing; doubled each time up to the cap.
    std::chrono::milliseconds firstBackOff{100};
    std::chrono::milliseconds maxBackOff{10000};
    // Least time between the last progress report and the finished report, so that a reader
    // polling DownloadProgress every 100 ms has a chance to see the 100 before it becomes 0.
    std::chrono::milliseconds finishedReportGap{100};
};

// Everything a download starts from.
struct DownloadRequest {
    std::string address;  // UTF-8, "http://" or "https://"
    // Only these bytes of the remote file, as a file of their own (the target is as long as
    // the window; a server that ignores ranges has them cut out of its whole file).
    ByteWindow window;
    std::filesystem::path target;
    int connections = kStandardConnections;
    DownloadReportHandler handler;
    DownloadTuning tuning;
    // The length request when the caller has opened it already (to look at its answer first);
    // otherwise it is made here. Its body becomes the first run when that starts at byte 0.
    std::shared_ptr<OpenedFile> opened;
    // Continue: the blocks already whole in `target`, which must then exist at the file's
    // length; it is neither truncated nor reserved again. Empty: a new file (an existing one is
    // replaced).
    std::vector<bool> wholeBlocks;
    bool keepTarget = false;
    // Continue a file of unknown length: its first keptBytes bytes in `target` are kept (the
    // rest is cut off), and the answer must start there.
    std::int64_t keptBytes = 0;
    // Take the answer as a stream even when it names a length (a file started as one).
    bool stream = false;
    // Sent as If-Range on every ranged request when the remote file has a strong ETag or a
    // Last-Modified (IfRangeValue); a 200 answer then means the file changed.
    bool useIfRange = true;
    // Called for each block that becomes whole, on the thread of the connection that wrote it,
    // outside the job's lock (calls may come from several connections at once); before that
    // connection writes anything more. Must be quick.
    std::function<void(std::int64_t block)> blockWhole;
    // Shared by every connection of this job (and of other jobs that hold it); null: no limit.
    std::shared_ptr<RateLimiter> limiter;
};

// The record that the threads of one download share. Whoever holds the handle may pause,
// resume and stop the job; the handle stays valid after the job has ended (those calls then do
// nothing).
class DownloadJob {
  public:
    struct Internals;  // defined in RangedDownloader.cpp; only the downloader makes jobs
    explicit DownloadJob(std::unique_ptr<Internals> internals);
    ~DownloadJob();
    DownloadJob(const DownloadJob&) = delete;
    DownloadJob& operator=(const DownloadJob&) = delete;

    DownloadState State() const;
    // Holds the hand-out of work and each connection after its current chunk.
    void Pause();
    // Lets a paused job go on; a failed or stopping job stays as it is.
    void Resume();
    // Ends the job like a failure but without any report. Running transfers stop after their
    // current chunk; a failed job stays failed.
    void Stop();

    // True once the job's end has been reported (or, for a stopped job, would have been) and
    // the target file is closed.
    bool Ended() const;
    void Wait() const;
    bool WaitFor(std::chrono::milliseconds limit) const;  // false on time-out

    std::int64_t TotalLength() const;  // 0 for a stream until it has ended
    std::int64_t BlockCount() const;
    int Connections() const;          // as asked, lowered to the number of blocks left to fetch
    std::int64_t Downloaded() const;  // bytes on disk, counting blocks kept from before
    std::int64_t Resumed() const;     // bytes of the blocks that were whole at the start
    // True when the server ignored ranges and the file was taken over one connection.
    bool SingleConnection() const;
    // What made the job fail, for messages; empty while nothing failed.
    std::string FailureReason() const;
    // The job failed because the server now has another version of the file.
    bool Changed() const;

    Internals& internals() { return *internals_; }

  private:
    std::unique_ptr<Internals> internals_;
};

// Starts a download. Returns the job, or nullptr when the set-up fails: then the handler has
// already been given (kReportFailed, 0, 0) and, when setupFailure is given, it says what failed.
// A target in a folder that does not exist creates nothing; an error answer leaves the target
// as it was.
std::shared_ptr<DownloadJob> StartRangedDownload(DownloadRequest request,
                                                 std::string* setupFailure = nullptr);

// The same with the standard choices: a new file, If-Range from the length request.
std::shared_ptr<DownloadJob> BeginRangedDownload(const std::string& address,
                                                 const std::filesystem::path& target,
                                                 int connections, DownloadReportHandler handler,
                                                 const DownloadTuning& tuning = {},
                                                 std::string* setupFailure = nullptr);

}  // namespace flvgrab
