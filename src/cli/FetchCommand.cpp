// flvgrab-cli fetch [-x N] -o FILE URL: one file through the ranged downloader.
#include "Commands.h"
#include "ProgressLine.h"
#include "net/RangedDownloader.h"
#include "text/TerminalSafe.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>

namespace flvgrab::cli {

namespace {

struct Progress {
    std::atomic<std::int64_t> total{0};
    std::atomic<std::int64_t> downloaded{0};
    std::atomic<int> end{2};  // 2 while running, else the final report's status
};

int Fetch(int connections, const std::string& output, const std::string& address) {
    Progress progress;
    auto handler = [&progress](int status, std::int64_t total, std::int64_t downloaded) {
        if (status == kReportProgress) {
            progress.total = total;
            progress.downloaded = downloaded;
        } else {
            progress.end = status;
        }
    };
    std::string setupFailure;
    DownloadTuning tuning;
    tuning.finishedReportGap = std::chrono::milliseconds(0);  // nothing here polls the percentage
    auto job = BeginRangedDownload(address, output, connections, handler, tuning, &setupFailure);
    if (!job) {
        std::cerr << "flvgrab-cli fetch: " << TerminalSafe(setupFailure) << "\n";
        return kExitFailed;
    }

    ProgressLine line = ProgressLine::ForStderr();
    const std::int64_t total = job->TotalLength();
    SpeedMeter meter;
    meter.Add(SpeedMeter::Clock::now(), 0);
    auto show = [&] {
        std::int64_t done = progress.downloaded.load();
        meter.Add(SpeedMeter::Clock::now(), done);
        line.Update(TransferText(total, done, meter.BytesPerSecond()));
    };
    while (!job->WaitFor(std::chrono::milliseconds(100))) show();
    show();
    line.Finish();

    if (progress.end == kReportFinished) {
        std::cerr << "saved " << output << " (" << total << " bytes"
                  << (job->SingleConnection() ? ", over one connection: the server ignores ranges"
                                              : "")
                  << ")\n";
        return kExitOk;
    }
    std::string why = job->FailureReason();
    // The reason may quote the server.
    std::cerr << "flvgrab-cli fetch: download failed: "
              << (why.empty() ? "unknown error" : TerminalSafe(why)) << "\n";
    return kExitFailed;
}

Command MakeFetch(CLI::App& app, CliContext&) {
    struct Options {
        int connections = kStandardConnections;
        std::string output;
        std::string address;
    };
    static Options options;
    CLI::App* sub =
        app.add_subcommand("fetch", "Download one file over parallel byte-range connections");
    sub->add_option("-x,--connections", options.connections, "Most connections at once")
        ->check(CLI::Range(1, 16).description(""))
        ->type_name("1..16")
        ->capture_default_str();
    sub->add_option("-o,--output", options.output, "File to write (replaced if it exists)")
        ->type_name("FILE")
        ->required();
    sub->add_option("url", options.address, "http:// address of the file")->required();
    sub->footer(
        "The file is sized at once and filled in 1 MiB blocks over up to N connections; a server\n"
        "that ignores ranges is read over one. One progress line goes to stderr.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli fetch -o part1.flv http://files.example/video/part1.flv\n"
        "  flvgrab-cli fetch -x 1 -o whole.flv http://files.example/video.flv\n"
        "\n"
        "Exit codes: 0 saved, 1 usage, 2 the download failed (the reason is named).");
    return Command{sub, [] { return Fetch(options.connections, options.output, options.address); }};
}

const bool registered = RegisterCommand(MakeFetch);

}  // namespace

}  // namespace flvgrab::cli
