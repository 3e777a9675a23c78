/*
 * Registers the download options that commands share and turns them into settings. Values typed on
 * the command line are laid over the settings file's [network] values, checked together by
 * WithNetworkSettings, then built into a ScheduleSettings with one shared rate limiter; the join
 * format is chosen on its own. ReadRunSettings is the call commands make: it runs ScheduleFor,
 * then JoinFormatFor, and prints the first error on stderr, prefixed with the command's name.
 */
#include "DownloadOptions.h"

#include "net/RateLimiter.h"
#include "settings/Settings.h"
#include "text/TerminalSafe.h"

#include <iostream>

namespace flvgrab::cli {

// Appended to a command's footer after its own text; it states the defaults that
// CommandLineTransfer and ScheduleFor apply.
const char* const kDownloadOptionsHelp =
    "Running the same command again continues: files already whole are not fetched again,\n"
    "partial ones (NAME.part) go on where they stopped, and a video joined before is left as\n"
    "it is. --no-continue starts every file over. Ctrl-C and failures keep the partial work\n"
    "for the next run.\n"
    "-j N fetches N files side by side; -x N gives each up to N connections. All connections\n"
    "together stay at or below 16, whatever -j x -x asks for.\n"
    "--retries N: tries in a row that bring nothing before a file fails (a try that brings\n"
    "bytes does not count). --limit-rate RATE: all files together at most RATE bytes a\n"
    "second, curl's form: 500K, 4M, 1G (powers of 1024); 0 is no limit. Both default to\n"
    "[network] retries and limit_rate of the settings file.\n"
    "--format mp4 joins each video into NAME.mp4 instead of NAME.flv (default: [output]\n"
    "format of the settings file, else flv). A video whose codecs MP4 cannot carry unchanged\n"
    "(Sorenson H.263, VP6, Nellymoser ...) is joined into NAME.flv, with a note that says why.\n"
    "An HLS stream joins into NAME.mp4 unless flv is asked for (--format flv, or the settings\n"
    "file's); then into NAME.flv when FLV can carry its codecs.\n";

void AddDownloadOptions(CLI::App& sub, DownloadOptions& options) {
    sub.add_flag("--no-continue", options.noContinue,
                 "Start every file over instead of continuing an earlier run's work");
    // No default is captured: -1 retries and an empty rate stand for "not given", which
    // ScheduleFor turns into nullopt so the settings file decides.
    sub.add_option("--retries", options.retries,
                   "Tries in a row that bring nothing before a file fails")
        ->check(CLI::Range(0, 1000).description(""))
        ->type_name("0..1000");
    sub.add_option("--limit-rate", options.limitRate,
                   "Most bytes a second for all files together (500K, 4M ...; 0: none)")
        ->type_name("RATE");
    // The empty validator descriptions keep the help showing the type name, such as 1..16, rather
    // than the validator's own text.
    sub.add_option("-j,--jobs", options.jobs, "Files downloaded side by side")
        ->check(CLI::Range(1, kMostConnectionsInFlight).description(""))
        ->type_name("1..16")
        ->capture_default_str();
    sub.add_option("-x,--connections", options.connections,
                   "Most connections per file (all together at most 16)")
        ->check(CLI::Range(1, kMostConnectionsInFlight).description(""))
        ->type_name("1..16")
        ->capture_default_str();
    sub.add_option("--format", options.format,
                   "What each video is joined into (default: the settings file's, else flv)")
        ->check(CLI::IsMember({"flv", "mp4"}, CLI::ignore_case).description(""))
        ->type_name("flv|mp4");
}

// A typed value replaces the file's before WithNetworkSettings reads them, so one check covers
// typed and file values alike.
std::optional<TransferSettings> CommandLineTransfer(const std::optional<std::string>& retries,
                                                    const std::optional<std::string>& limitRate,
                                                    std::string& error) {
    // The settings file first, the command line over it.
    NetworkSettings network = LoadNetworkSettings();
    if (retries) network.retries = *retries;
    if (limitRate) network.limitRate = *limitRate;
    std::vector<std::string> problems;
    TransferSettings transfer = WithNetworkSettings(TransferSettings{}, network, &problems);
    // Only the first problem is reported.
    if (!problems.empty()) {
        // "[network] limit_rate: why": the option's name when the value was typed.
        const std::string& problem = problems.front();
        // rfind at 0 tests the prefix. Example: "[network] limit_rate: bad unit" with --limit-rate
        // given becomes "--limit-rate: bad unit"; with no option typed it came from the file and
        // is said as the settings path, ": ", and the whole problem.
        const bool rate = problem.rfind("[network] limit_rate", 0) == 0;
        const bool typed = rate ? limitRate.has_value() : retries.has_value();
        error = typed ? (rate ? "--limit-rate: " : "--retries: ") +
                            problem.substr(problem.find(": ") + 2)
                      : SettingsFilePath().string() + ": " + problem;
        return std::nullopt;
    }
    transfer.tuning.finishedReportGap = std::chrono::milliseconds(0);  // nothing polls a percentage
    return transfer;
}

std::optional<ScheduleSettings> ScheduleFor(const DownloadOptions& options, std::string& error) {
    // --retries 0 still becomes "0" and overrides the file; only the -1 default is left out.
    std::optional<TransferSettings> typed = CommandLineTransfer(
        options.retries >= 0 ? std::optional<std::string>(std::to_string(options.retries))
                             : std::nullopt,
        options.limitRate.empty() ? std::nullopt : std::optional<std::string>(options.limitRate),
        error);
    if (!typed) return std::nullopt;
    TransferSettings transfer = *typed;
    // --no-continue decides this over whatever the transfer settings held.
    transfer.continuePartial = !options.noContinue;
    // All files of the run keep the one limit together.
    if (transfer.limitRate > 0)
        transfer.limiter = std::make_shared<RateLimiter>(transfer.limitRate);
    ScheduleSettings settings;
    settings.jobs = options.jobs;
    settings.connections = options.connections;
    settings.transfer = transfer;
    return settings;
}

std::optional<JoinFormats> JoinFormatFor(const DownloadOptions& options, std::string& error) {
    return ChooseJoinFormat(options.format, error);
}

// The schedule is read first, so a bad --retries or rate is said before a bad --format; at most
// one error is printed.
std::optional<RunSettings> ReadRunSettings(const DownloadOptions& options, const char* command) {
    std::string problem;
    std::optional<ScheduleSettings> schedule = ScheduleFor(options, problem);
    if (!schedule) {
        std::cerr << "flvgrab-cli " << command << ": " << problem << "\n";
        return std::nullopt;
    }
    const std::optional<JoinFormats> format = JoinFormatFor(options, problem);
    if (!format) {
        std::cerr << "flvgrab-cli " << command << ": " << TerminalSafe(problem) << "\n";
        return std::nullopt;
    }
    // The schedule is moved, its shared limiter pointer with it.
    return RunSettings{std::move(*schedule), *format};
}

}  // namespace flvgrab::cli
