// One file transfer: the bytes of one address into one file, the procedure that every front end
// downloads through.
//
// The work happens under a temporary name beside the target ("NAME.part"); the target's own name
// appears only once every byte is there, so a stopped, failed or killed transfer never leaves a
// file that looks finished. Set-up (the length request, the temporary file) runs on the
// transfer's own thread: Start returns at once and never blocks its caller on the network.
//
// Addresses enter the network layer here, as UTF-8. Callers holding code page 936 text convert
// it with AnsiToUtf8 first; nothing below this point guesses an encoding.
#pragma once

#include "net/RangedDownloader.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab {

// The temporary name of a target: "NAME.part" in the same folder.
std::filesystem::path PartFileFor(const std::filesystem::path& target);

struct TransferSettings {
    int connections = kStandardConnections;
    // Continue from the partial work of an earlier run when it is there and still matches the
    // server's file; false starts over.
    bool continuePartial = true;
    // Tries in a row that bring no byte before a transfer fails; a try that brings bytes resets
    // the count.
    int retries = 5;
    // Time-outs and back-off; tests shorten them.
    DownloadTuning tuning;
};

enum class TransferState {
    Starting,  // set-up: length request, temporary file
    Running,
    Paused,
    Finished,  // every byte arrived and the target carries its final name
    Failed,
    Stopped,  // stopped on request; partial work kept for the next run
};

bool IsEnded(TransferState state);

// A snapshot of a transfer, safe to take from any thread at any time.
struct TransferProgress {
    TransferState state = TransferState::Starting;
    std::int64_t total = -1;        // the file's length; -1 until the server has told it
    std::int64_t done = 0;          // bytes on disk, counting those kept from an earlier run
    std::int64_t resumed = 0;       // bytes that an earlier run left and this one kept
    bool singleConnection = false;  // the server ignores ranges; one connection takes the file
};

struct TransferResult {
    TransferState state = TransferState::Failed;  // Finished, Failed or Stopped
    std::string reason;                           // Failed: what went wrong, for messages (UTF-8)
    // Things the user should hear even on success: "continued from 12 MiB", "the file changed
    // on the server, started over" ...
    std::vector<std::string> notices;
    std::int64_t total = 0;
    std::int64_t resumed = 0;
    std::filesystem::path target;
};

// Observer calls come from the transfer's own threads; they must be quick and must not call
// back into the transfer. `report` has the Part's three statuses (progress, finished, failed)
// for the program-wide values; most callers read Progress() instead.
struct TransferObserver {
    DownloadReportHandler report;
    std::function<void(const TransferResult&)> ended;  // once, after the final state is set
};

class FileTransfer {
  public:
    struct Internals;
    explicit FileTransfer(std::unique_ptr<Internals> internals);
    ~FileTransfer();
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // Starts the transfer of `address` (UTF-8, "http://" or "https://") into `target`.
    static std::shared_ptr<FileTransfer> Start(std::string address, std::filesystem::path target,
                                               TransferSettings settings = {},
                                               TransferObserver observer = {});

    TransferProgress Progress() const;
    const std::string& Address() const;
    const std::filesystem::path& Target() const;

    void Pause();
    void Resume();
    // Ends the transfer soon, keeping its partial work; the result is Stopped.
    void Stop();

    bool Ended() const;
    void Wait() const;
    bool WaitFor(std::chrono::milliseconds limit) const;  // false on time-out
    // The final result; only meaningful once Ended().
    TransferResult Result() const;

  private:
    std::unique_ptr<Internals> internals_;
};

}  // namespace flvgrab
