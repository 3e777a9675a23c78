// flvgrab-cli batch [--quality sd|hd] [--folder DIR] FILE: the batch window's work without a
// window. Addresses one a line ("-": standard input); every video resolved, its files fetched
// (N side by side) into DIR/down, each video joined by its command file DIR/L.bat as soon as
// its files are whole, and the segments of a join that produced its file deleted. The engine
// runs the batch (BatchRun resolves, names and judges; the Scheduler downloads and joins); this
// command gives it the list and its pauses and shows the progress; each line is said as it
// goes (BatchLineReport) and what was joined and what failed is summed up (BatchSummary).
#include "BatchLineReport.h"
#include "BatchSummary.h"
#include "Commands.h"
#include "DownloadOptions.h"
#include "ProgressLine.h"
#include "RunDriver.h"
#include "StopSignal.h"
#include "engine/BatchRun.h"
#include "resolve/ParsingService.h"
#include "settings/Settings.h"
#include "text/TerminalSafe.h"
#include "text/Text.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

namespace flvgrab::cli {

namespace {

namespace fs = std::filesystem;

struct BatchOptions {
    std::string quality = "sd";
    std::string folder;  // empty: the current folder
    std::string file;
    DownloadOptions download;
};

bool ReadAddresses(const std::string& file, std::string& text) {
    if (file == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return !std::cin.bad();
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Waits out a pause of the resolution, cut short by a stop.
void Pause(std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end && !Stopping())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The line of each video, by its index in the scheduler.
std::vector<const BatchRun::Line*> LinesOfVideos(const BatchRun& run) {
    std::vector<const BatchRun::Line*> lines;
    for (const BatchRun::Line& line : run.Lines()) {
        if (line.video) lines.push_back(&line);
    }
    return lines;
}

int RunBatch(const BatchOptions& options, const CliContext& context) {
    std::optional<RunSettings> runSettings = ReadRunSettings(options.download, "batch");
    if (!runSettings) return kExitUsage;
    std::string typed;
    if (!ReadAddresses(options.file, typed)) {
        std::cerr << "flvgrab-cli batch: cannot read " << options.file << "\n";
        return kExitUsage;
    }
    // A list saved in UTF-8 (with or without a byte-order mark) or in code page 936.
    const Text text = BatchAddressText(Utf8OrAnsiToUtf8(typed));
    const int lineCount = CountLines(text);
    int addressCount = 0;
    for (int L = 1; L <= lineCount; ++L) addressCount += IsBlank(LineAt(text, L)) ? 0 : 1;
    if (addressCount == 0) {
        std::cerr << "flvgrab-cli batch: no address in " << options.file << "\n";
        return kExitUsage;
    }
    // Where the user points it, else where the user is; never beside the executable.
    std::error_code folderError;
    const fs::path programFolder = options.folder.empty()
                                       ? fs::current_path(folderError)
                                       : fs::absolute(fs::path(options.folder), folderError);
    if (folderError) {
        std::cerr << "flvgrab-cli batch: cannot use the folder: " << folderError.message() << "\n";
        return kExitFailed;
    }
    const Quality quality = options.quality == "hd" ? Quality::High : Quality::Standard;
    BatchRun run(programFolder, lineCount, QualityDigit(quality), !options.download.noContinue,
                 runSettings->format);
    std::string problem;
    if (!run.MakeDownloadFolder(problem)) {
        std::cerr << "flvgrab-cli batch: " << problem << "\n";
        return kExitFailed;
    }

    CatchStopSignals();
    const ServiceSettings settings =
        WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken);
    ProgressLine line = ProgressLine::ForStderr();

    // Resolution, line by line; blank lines keep their numbers but ask nothing.
    BatchRun::Source source;
    source.lineAt = [&text](int L) { return LineAt(text, L); };
    source.pause = Pause;
    source.goOn = [] { return !Stopping(); };
    source.asking = [&](int L) {
        line.Update("resolving line " + std::to_string(L) + "  " +
                        TerminalSafe(AnsiToUtf8(LineAt(text, L))),
                    true);
    };
    source.taken = [&](const BatchRun::Line& resolved) { ReportLineTaken(resolved, line); };

    bool stopped = !run.Resolve(source, quality, settings);

    // Downloads N side by side in line order; each video joins, in line order, once its files
    // are whole. A failed file passes over the rest of its video.
    if (!stopped) {
        RunEvents events;
        runSettings->schedule.onEvent = events.Handler();
        Scheduler scheduler(std::move(runSettings->schedule));
        const std::vector<const BatchRun::Line*> lines = LinesOfVideos(run);
        for (const auto& video : run.Videos()) scheduler.Add(video);
        scheduler.Close();
        RunDriver driver(scheduler, events, line);
        driver.onEvent = [&](const RunEvent& event) {
            const BatchRun::Line& l = *lines[static_cast<std::size_t>(event.video)];
            if (event.kind == RunEvent::Kind::JoinStarted) {
                line.Print("joining line " + std::to_string(l.number) + " into " +
                           l.video->Plan().joinJob.output.string());
            } else if (event.kind == RunEvent::Kind::VideoEnded) {
                ReportLineEnd(run, l, line);
            }
        };
        stopped = !driver.RunUntil([&] { return scheduler.Done(); });
        if (!stopped) driver.Show(true);
    }
    line.Finish();
    run.EndBatch();

    PrintBatchSummary(run, std::cout);
    if (stopped) {
        std::cerr << "flvgrab-cli batch: stopped; the partial work is kept: run the same command "
                     "again to continue\n";
        return 128 + StopSignal();
    }
    return run.AllSucceeded() ? kExitOk : kExitFailed;
}

Command MakeBatchCommand(CLI::App& app, CliContext& context) {
    auto options = std::make_shared<BatchOptions>();
    CLI::App* sub = app.add_subcommand(
        "batch", "Download and join a list of videos, as the batch window does (one a line)");
    sub->add_option("--quality", options->quality, "Picture quality asked of the parsing service")
        ->check(CLI::IsMember({"sd", "hd"}).description(""))
        ->type_name("sd|hd")
        ->capture_default_str();
    sub->add_option("--folder", options->folder,
                    "Folder that holds 'down' and the command files (default: the current "
                    "folder)")
        ->type_name("DIR");
    AddDownloadOptions(*sub, options->download);
    sub->add_option("FILE", options->file, "Page addresses, one a line; '-' reads standard input")
        ->type_name("FILE")
        ->required();
    sub->footer(
        std::string(
            "Every address is resolved in turn, every segment downloaded (N side by side, the\n"
            "next lines' too) into DIR/down/<title without spaces>0.flv, 1.flv ..., each video\n"
            "joined into DIR/down/<title without spaces>.flv (or .mp4 with --format mp4)\n"
            "through its command file DIR/L.bat (L: the address's line number, blank lines\n"
            "counted) as soon as its files are whole, and the segments of each join that\n"
            "produced its file deleted. One segment stays as\n"
            "<title>0.flv. A second video of the same title, or one whose files would meet\n"
            "another video's files in down, gets <title>(2). Beside each video's files lies its\n"
            "record, <title>.flvgrab-video, so that running the same list again recognises\n"
            "them: it continues them, or leaves a video joined before as it is.\n"
            "\n") +
        kDownloadOptionsHelp +
        "\n"
        "Examples:\n"
        "  flvgrab-cli batch addresses.txt\n"
        "  flvgrab-cli batch --quality hd --folder ~/Videos addresses.txt\n"
        "  flvgrab-cli batch --format mp4 addresses.txt\n"
        "  flvgrab-cli batch -j 4 --limit-rate 1M --retries 10 addresses.txt\n"
        "  printf '%s\\n' URL1 URL2 | flvgrab-cli batch -\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 batch FILE     (against sitesim)\n"
        "\n"
        "stderr shows the resolution of each line and one progress line (the files running,\n"
        "percent, bytes, speed and time left of the run); stdout gets 'line L<TAB>joined|kept|\n"
        "no segments|download failed|join failed|stopped<TAB>file, address or message' per\n"
        "address, then the counts. A failed segment passes over the rest of its video; the\n"
        "other videos still join.\n"
        "\n"
        "Exit codes: 0 every video done, 1 usage, 2 something failed, 130 stopped with Ctrl-C.");
    sub->fallthrough();
    return Command{sub, [options, &context] { return RunBatch(*options, context); }};
}

const bool registered = RegisterCommand(&MakeBatchCommand);

}  // namespace

}  // namespace flvgrab::cli
