// One file transfer: the bytes of one address into one file, the procedure that every front end
// downloads through.
//
// The work happens under a temporary name beside the target ("NAME.part") with a control record
// beside it ("NAME.part.ctrl", engine/ControlRecord.h) that is rewritten each time a block
// becomes whole. The target's own name appears only once every byte is there, so a stopped,
// failed or killed transfer never leaves a file that looks finished, and the next transfer of
// the same address into the same target continues from the blocks on disk. Set-up (the length
// request, the temporary file) runs on the transfer's own thread: Start returns at once and
// never blocks its caller on the network.
//
// A server that gives no length (a chunked or close-delimited answer): the file comes over one
// connection as a stream, to the last byte the server sends; progress counts bytes with a total
// of 0 until the end. Its record notes the length as unknown and counts the bytes on disk; the
// next run asks for the rest from there when the server takes ranges and names the same
// version, and otherwise starts over with a notice.
//
// A transfer that continues asks first for the first missing bytes (to the end of the file, with
// the record's validator as If-Range): bytes already on disk are not fetched again.
//
// Continuing is safe by these rules:
//  - The record must be whole (version, checksum), and name the same address, length and
//    block size; the temporary file must have that length. Otherwise: start over, with a notice.
//  - The server's validators must match the record's: a strong ETag, else Last-Modified. They
//    are sent as If-Range on every ranged request, so a file that changes while it is fetched
//    is noticed too; then the transfer starts over (once) with a notice. Bytes of two versions
//    are never mixed.
//  - A server that gives no validator at all: the transfer continues only when the last 64 KiB
//    (or less) of the last whole block on disk equal the server's bytes there; otherwise it
//    starts over. (A change that leaves the length and those bytes alike goes unnoticed; such a
//    server gives nothing better to go by.)
//  - A target that already exists with no temporary file beside it: when its length is the
//    server's length it counts as already whole (nothing is fetched; a notice says so);
//    otherwise it is replaced at the end.
//  - Stopped, failed and killed transfers keep the temporary file and the record; a finished
//    one removes the record.
//
// Addresses enter the network layer here, as UTF-8. Callers holding code page 936 text convert
// it with AnsiToUtf8 first; nothing below this point guesses an encoding. When a request is
// made, bytes outside printable ASCII are percent-encoded (net/Address.h).
#pragma once

#include "engine/PartFile.h"
#include "engine/TransferSettings.h"
#include "net/RangedDownloader.h"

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
    // The file's length; -1 until the server has answered, 0 while it is not known (a server
    // that gives none: the file arrives as a stream, and its length is known at its end).
    std::int64_t total = -1;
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
    std::int64_t resumed = 0;   // bytes kept from an earlier run
    bool alreadyWhole = false;  // the target was already there, whole; nothing was fetched
    // The server's file changed since the earlier run (or while this one ran): the transfer
    // started over.
    bool restarted = false;
    std::filesystem::path target;
};

// Observer calls come from the transfer's own threads; they must be quick and must not call
// back into the transfer. `report` has the downloader's three statuses for the program-wide
// values: progress as bytes arrive (counting bytes kept from before), then once either finished
// (after the final name is in place, at least tuning.finishedReportGap after the last progress
// report) or failed; a stopped transfer reports no end. Most callers read Progress() instead.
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
