// The download options that `get` and `batch` share, and what they ask for over the settings
// file: the transfer settings (fetch's too), the schedule and the join format.
#pragma once

#include "engine/Scheduler.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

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
std::optional<JoinFormats> JoinFormatFor(const DownloadOptions& options, std::string& error);

struct RunSettings {
    ScheduleSettings schedule;
    JoinFormats format;
};
// The schedule and the join format together, as `get` and `batch` start with them; nullopt
// once a value that does not read has been said on stderr as a usage error of `command`.
std::optional<RunSettings> ReadRunSettings(const DownloadOptions& options, const char* command);

}  // namespace flvgrab::cli
