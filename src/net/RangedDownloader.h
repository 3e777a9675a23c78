// RangedDownloader: copies one remote file into a local file over parallel HTTP byte-range
// connections. The set-up (length request, target file created at full length) runs on the
// caller's thread; everything after it runs on the job's own threads, and the caller learns of
// progress, completion and failure only through a DownloadReportHandler.
//
// How a download runs:
//  - The length comes from a plain GET (RequestHeaderBlock alone, body never read). The target is
//    then created (an existing file is replaced) and sized to that length at once, so blocks can
//    land in any order; bytes are written at their offsets, never past a block's end or the
//    file's length.
//  - The length is cut into blocks of kDownloadBlockSize bytes, handed out in order. At most
//    `connections` workers run (never more than there are blocks); each keeps one connection
//    alive from block to block.
//  - A ranged answer is checked: an error status fails the block rather than writing the error
//    page; a server that answers a range with the whole file (200) is detected and the file is
//    then taken over that one connection; a block that ends short or whose connection drops is
//    asked for again from where it stopped (a few tries with a short back-off) before the job
//    fails. The finished report comes only when every byte of the length has been written.
//  - A failed set-up is reported through the handler too, so nobody waits for it forever.
//  - Lengths, offsets and counters are 64-bit.
//
// The program-wide values that the windows follow (DownloadProgress and the standard handler)
// live in engine/ProgramProgress.h, apart from the transfer itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace flvgrab {

inline constexpr std::int64_t kDownloadBlockSize = 1048576;
inline constexpr int kStandardConnections = 5;

// The header lines sent with every request of the downloader, byte for byte (156 bytes, no line
// break at the end). Ranged requests add "\r\nRange:bytes=FIRST-LAST".
extern const std::string_view RequestHeaderBlock;

// Report statuses.
inline constexpr int kReportFailed = -1;
inline constexpr int kReportFinished = 0;
inline constexpr int kReportProgress = 1;

// status kReportProgress: (totalLength, downloaded so far), made by a worker after each chunk it
//   has written, on the worker's thread, while the job's lock is held: the handler must not call
//   back into the job.
// status kReportFinished: (totalLength, downloaded), once, after the last worker has ended and
//   only when every byte has been written.
// status kReportFailed: (0, 0), once, after the last worker has ended; also made on the caller's
//   thread, before BeginRangedDownload returns, when the set-up fails.
// A stopped job reports nothing at its end.
using DownloadReportHandler =
    std::function<void(int status, std::int64_t totalLength, std::int64_t downloaded)>;

enum class DownloadState : std::int32_t { Running = 0, Failed = -1, StopRequested = 1, Paused = 2 };

// Knobs that tests and the command line may change; the defaults are what the windows get.
struct DownloadTuning {
    long connectTimeoutMs = 18000;
    // A connection that delivers nothing this long (no answer, or a body that stops) is
    // dropped, and its block asked for again.
    std::chrono::milliseconds silentLimit{18000};
    // A block (or, after a take-over, the whole file) that ends short is asked for again from
    // where it stopped at most this many times before the job fails.
    int retriesPerBlock = 5;
    // Wait before asking again after a try that brought nothing; doubled each time.
    std::chrono::milliseconds firstBackOff{100};
    // Least time between the last progress report and the finished report, so that a reader
    // polling DownloadProgress every 100 ms has a chance to see the 100 before it becomes 0.
    std::chrono::milliseconds finishedReportGap{100};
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
    // Holds the hand-out of blocks and each worker after its current chunk.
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

    std::int64_t TotalLength() const;
    std::int64_t BlockCount() const;
    int Connections() const;  // as asked, lowered to the number of blocks
    std::int64_t Downloaded() const;
    // True when the server ignored ranges and the file was taken over one connection.
    bool SingleConnection() const;
    // What made the job fail, for messages; empty while nothing failed.
    std::string FailureReason() const;

    Internals& internals() { return *internals_; }

  private:
    std::unique_ptr<Internals> internals_;
};

// Starts a download. The address is a full "http://" address; connections is at least 1.
// Returns the job, or nullptr when the set-up fails: then the handler has already been given
// (kReportFailed, 0, 0) and, when setupFailure is given, it says what failed. A target in a
// folder that does not exist creates nothing; an answer without a length leaves the target
// empty.
std::shared_ptr<DownloadJob> BeginRangedDownload(const std::string& address,
                                                 const std::filesystem::path& target,
                                                 int connections, DownloadReportHandler handler,
                                                 const DownloadTuning& tuning = {},
                                                 std::string* setupFailure = nullptr);

}  // namespace flvgrab
