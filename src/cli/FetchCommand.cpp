// flvgrab-cli fetch [-x N] [--no-continue] [--retries N] [--limit-rate RATE] -o FILE URL: one
// file through the engine's file transfer.
#include "Commands.h"
#include "DownloadOptions.h"
#include "ProgressLine.h"
#include "StopSignal.h"
#include "engine/FileTransfer.h"
#include "text/TerminalSafe.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

namespace flvgrab::cli {

namespace {

// CLI11 fills this in when it parses the command line. retries and limitRate stay as typed
// strings, nullopt when absent, so CommandLineTransfer can tell an absent option from one it must
// read.
struct FetchOptions {
    int connections = kStandardConnections;
    std::string output;
    std::string address;
    bool noContinue = false;
    std::optional<std::string> retries;
    std::optional<std::string> limitRate;
};

void PrintNotices(const TransferResult& result) {
    for (const std::string& notice : result.notices)
        std::cerr << "note: " << TerminalSafe(notice) << "\n";
}

// Runs one transfer to its end and maps the result to an exit code. A bad --retries or
// --limit-rate gives usage, finished gives ok, a stop gives 128 plus the signal, and anything else
// gives failed.
int Fetch(const FetchOptions& options) {
    std::string problem;
    std::optional<TransferSettings> typed =
        CommandLineTransfer(options.retries, options.limitRate, problem);
    if (!typed) {
        std::cerr << "flvgrab-cli fetch: " << problem << "\n";
        return kExitUsage;
    }
    // The settings read from the command line are copied, then given the connection count and
    // continue flag, which only this command sets.
    TransferSettings settings = *typed;
    settings.connections = options.connections;
    settings.continuePartial = !options.noContinue;

    // Stop signals are caught before the transfer starts, so the wait loop below can pass a stop
    // on to it.
    CatchStopSignals();
    auto transfer = FileTransfer::Start(options.address, options.output, settings);
    ProgressLine line = ProgressLine::ForStderr();
    SpeedMeter meter;
    // A zero sample at the start gives the meter a first point, so speed is measured from the
    // moment the transfer began.
    meter.Add(SpeedMeter::Clock::now(), 0);
    bool stopAsked = false;
    bool resumedSeen = false;
    auto show = [&] {
        const TransferProgress progress = transfer->Progress();
        // A negative total means the length is not known yet, so nothing is shown until it is.
        if (progress.total < 0) return;
        if (progress.resumed > 0 && !resumedSeen) {
            // Speed counts this run's bytes only, not those kept from before.
            resumedSeen = true;
            meter.Reset();
            meter.Add(SpeedMeter::Clock::now(), progress.resumed);
            // This one update shows a speed of 0, because the meter holds only the single resumed
            // sample.
            line.Update(TransferText(progress.total, progress.done, 0));
            return;
        }
        // done is the running byte total, the same kind of value as the resumed sample added
        // above.
        meter.Add(SpeedMeter::Clock::now(), progress.done);
        line.Update(TransferText(progress.total, progress.done, meter.BytesPerSecond()));
    };
    // Polls every 100 ms, about ten updates a second, and leaves the loop once WaitFor reports
    // that the transfer has ended.
    while (!transfer->WaitFor(std::chrono::milliseconds(100))) {
        // stopAsked makes sure Stop is called only once, however many polls see Stopping(). The
        // loop keeps polling until the stopped transfer has ended.
        if (Stopping() && !stopAsked) {
            transfer->Stop();
            stopAsked = true;
        }
        show();
    }
    // One last update after the end, so the line shows the final byte count before Finish.
    show();
    line.Finish();

    const TransferResult result = transfer->Result();
    PrintNotices(result);
    switch (result.state) {
        case TransferState::Finished:
            // With alreadyWhole the output already held the server's length, so no saved line is
            // printed.
            if (!result.alreadyWhole) {
                std::cerr << "saved " << options.output << " (" << result.total << " bytes"
                          << (transfer->Progress().singleConnection
                                  ? ", over one connection: the server ignores ranges"
                                  : "")
                          << ")\n";
            }
            return kExitOk;
        case TransferState::Stopped:
            std::cerr << "stopped; the partial work is kept in "
                      << PartFileFor(options.output).string()
                      << ": run the same command again to continue\n";
            // With no recorded signal this falls back to 2, giving 130 as for Ctrl-C. A stop by
            // signal 15 gives 143.
            return 128 + (StopSignal() != 0 ? StopSignal() : 2);
        // Every other state counts as a failure, and an empty reason is printed as unknown error.
        default:
            std::cerr << "flvgrab-cli fetch: download failed: "
                      << (result.reason.empty() ? "unknown error" : TerminalSafe(result.reason))
                      << "\n";
            return kExitFailed;
    }
}

Command MakeFetch(CLI::App& app, CliContext&) {
    // The options are static so they outlive this function: the lambda returned below captures
    // nothing and reads them after parsing.
    static FetchOptions options;
    CLI::App* sub =
        app.add_subcommand("fetch", "Download one file over parallel byte-range connections");
    // Range(1, 16) rejects other counts at parse time, and the empty description keeps the check's
    // own text out of the help.
    sub->add_option("-x,--connections", options.connections, "Most connections at once")
        ->check(CLI::Range(1, 16).description(""))
        ->type_name("1..16")
        ->capture_default_str();
    sub->add_option("-o,--output", options.output,
                    "File to write (replaced once the new one is whole)")
        ->type_name("FILE")
        ->required();
    sub->add_flag("--no-continue", options.noContinue,
                  "Start over instead of continuing the partial work of an earlier run");
    sub->add_option("--retries", options.retries,
                    "Tries in a row that bring nothing before giving up (default 5; a try that "
                    "brings bytes does not count)")
        ->type_name("N");
    sub->add_option("--limit-rate", options.limitRate,
                    "Most bytes per second, all connections together (curl's form: 500K, 4M, "
                    "1G; 0: no limit)")
        ->type_name("RATE");
    sub->add_option("url", options.address, "http:// address of the file")->required();
    sub->footer(
        "The file is written as FILE.part beside FILE, with a control record FILE.part.ctrl, and\n"
        "renamed to FILE once every byte is there. It is fetched in 1 MiB blocks over up to N\n"
        "connections; a server that ignores ranges is read over one. A stopped, failed or killed\n"
        "fetch keeps its partial work: the same command continues it, after checking that the\n"
        "file on the server is still the same (otherwise it starts over and says so). A FILE\n"
        "that is already there at the server's length is taken as whole. The settings file's\n"
        "[network] retries and limit_rate apply unless given here. One progress line goes to\n"
        "stderr.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli fetch -o part1.flv http://files.example/video/part1.flv\n"
        "  flvgrab-cli fetch -x 1 -o whole.flv http://files.example/video.flv\n"
        "  flvgrab-cli fetch --limit-rate 500K -o part1.flv http://files.example/video/part1.flv\n"
        "  flvgrab-cli fetch --no-continue -o part1.flv http://files.example/video/part1.flv\n"
        "\n"
        "Exit codes: 0 saved (or already whole), 1 usage, 2 the download failed (the reason is\n"
        "named; the partial work is kept), 130 stopped with Ctrl-C (the partial work is kept).");
    // The lambda runs only when this subcommand was chosen, after parsing has filled the options.
    return Command{sub, [] { return Fetch(options); }};
}

// Registration happens during static initialisation; the bool exists only to make the call run.
const bool registered = RegisterCommand(MakeFetch);

}  // namespace

}  // namespace flvgrab::cli
