// What `get` and `batch` share: their download options, the schedule those ask for, and the
// loop that runs a Scheduler under one progress line.
#pragma once

#include "ProgressLine.h"
#include "engine/Scheduler.h"

#include <CLI/CLI.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::cli {

struct DownloadOptions {
    bool noContinue = false;
    int retries = -1;       // -1: the settings file's, else the built-in number
    std::string limitRate;  // as typed; empty: the settings file's
    int jobs = kDefaultJobs;
    int connections = kStandardConnections;
    std::string format;  // "flv" or "mp4"; empty: the settings file's
};

void AddDownloadOptions(CLI::App& sub, DownloadOptions& options);
// The lines that the commands' help gives about these options.
extern const char* const kDownloadOptionsHelp;

// The transfer settings that --retries and --limit-rate, as typed (nullopt: not given), ask for
// over the [network] settings; nullopt with `error` naming the option or the settings file when
// a value does not read. For every command that downloads.
std::optional<TransferSettings> CommandLineTransfer(const std::optional<std::string>& retries,
                                                    const std::optional<std::string>& limitRate,
                                                    std::string& error);

// The schedule that the options, over the [network] settings, ask for; nullopt with `error`
// when a value does not read.
std::optional<ScheduleSettings> ScheduleFor(const DownloadOptions& options, std::string& error);
// What the joins write: --format over [output] format; nullopt with `error` when it does not
// read.
std::optional<JoinFormat> JoinFormatFor(const DownloadOptions& options, std::string& error);

// Collects a Scheduler's events from any thread, for the loop to take on its own.
class RunEvents {
  public:
    std::function<void(const RunEvent&)> Handler();
    std::vector<RunEvent> Take();

  private:
    std::mutex mutex_;
    std::deque<RunEvent> events_;
};

class RunDriver {
  public:
    RunDriver(Scheduler& scheduler, RunEvents& events, ProgressLine& line);

    // Shown before the run's own progress ("video 1/2  ").
    std::function<std::string()> head;
    // Every event, on the loop's thread.
    std::function<void(const RunEvent&)> onEvent;

    // Steps the run until `until()` holds. A stop signal stops the run, waits until its
    // transfers have ended and returns false.
    bool RunUntil(const std::function<bool()>& until);
    // Shows the progress now.
    void Show(bool force);

  private:
    void TakeEvents();

    Scheduler& scheduler_;
    RunEvents& events_;
    ProgressLine& line_;
    SpeedMeter meter_;
};

}  // namespace flvgrab::cli
