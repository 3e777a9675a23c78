// The program-wide values that the download windows follow: DownloadProgress, the percentage of
// the running download, and LastDownloadEnd, a count of finished and failed reports with the
// status of the latest. ReportDownloadProgress, the standard report handler, is the only writer.
//
// A progress reading of 100 can be stale: between the last progress report and the finished
// report of one file, and again once the next file has started. So a window that hands over
// from one file to the next waits for the finished report, never for the 100 alone.
#pragma once

#include "engine/FileTransfer.h"
#include "net/RateLimiter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace flvgrab {

// The settings every window download gets: the defaults with the settings file's [network]
// retries and limit_rate (a value that does not parse is passed over). All the program's window
// downloads share one limiter for that rate.
TransferSettings StandardTransferSettings();

// What the windows start their files with: a FileTransfer of `address` (UTF-8) into `target`
// whose reports also go to ReportDownloadProgress (after the observer's own); the transfer goes
// into LastDownloadJob and is returned. Returns at once.
//
// One transfer per target in this process: a transfer still running into the same target (a
// closed window's, being stopped) is stopped and waited for first, so two never write one file.
std::shared_ptr<FileTransfer> StartDownload(std::string address, std::filesystem::path target,
                                            TransferSettings settings,
                                            TransferObserver observer = {});

// The handle of the latest StartDownload.
std::shared_ptr<FileTransfer> LastDownloadJob();

// The standard handler.
//  kReportProgress: DownloadProgress becomes downloaded / totalLength * 100, truncated.
//  kReportFinished: DownloadProgress becomes 0; LastDownloadEnd counts it as finished.
//  kReportFailed:   DownloadProgress keeps its value; LastDownloadEnd counts it as failed; the
//                   failure notifier (if one is installed) runs, on the reporting thread.
//  Any other status: nothing.
void ReportDownloadProgress(int status, std::int64_t totalLength, std::int64_t downloaded);

// Percentage 0..100 of the running download, as ReportDownloadProgress keeps it. Starts at 0.
std::int32_t DownloadProgress();

struct DownloadEnd {
    std::uint64_t count = 0;       // finished and failed reports made so far
    int status = kReportFinished;  // of the latest one (kReportFinished or kReportFailed)
};
// Read as one value, so count and status always belong together.
DownloadEnd LastDownloadEnd();

// Runs for every failed report of ReportDownloadProgress, on the thread that reports it. The
// desktop installs its "download failed" message here; the core shows nothing. An empty
// function removes it.
void SetDownloadFailureNotifier(std::function<void()> notifier);

// How the download that runs now stands, as its reports tell it.
enum class DownloadStanding { Running, Finished, Failed };
// The standing of a started download; no transfer at all counts as Failed.
DownloadStanding StandingOf(const FileTransfer* job);

// One tick of the progress timer: the bar shows the running percentage until the download's
// end is reported; then the bar goes back to 0 and the timer stops. A stale 100 left over from
// the previous file never ends the next one: only the end report does.
struct ProgressStep {
    int barPosition = 0;
    bool stopTimer = false;
    bool failed = false;  // the run stops at this row
};
ProgressStep TakeProgress(int downloadProgress, DownloadStanding standing);

}  // namespace flvgrab
