// flvgrab-cli batch [--quality sd|hd] [--folder DIR] FILE: the batch window's work without a
// window. Addresses one a line ("-": standard input); every video resolved, its segments
// downloaded in turn into DIR/down, joined by its command file DIR/L.bat, and the segments of
// a join that produced its file deleted. A summary says what was joined and what failed.
#include "Commands.h"
#include "ProgressLine.h"
#include "net/PageFetcher.h"
#include "net/RangedDownloader.h"
#include "resolve/ParsingService.h"
#include "resolve/Settings.h"
#include "text/TerminalSafe.h"
#include "tools/BatchRun.h"
#include "tools/MergeCommand.h"

#include <atomic>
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

// Between two requests to the parsing service, as the window pauses after each answer.
constexpr auto kPauseBetweenAnswers = std::chrono::milliseconds(1000);

struct BatchOptions {
    std::string quality = "sd";
    std::string folder;  // empty: the current folder
    std::string file;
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

std::string Utf8(const Text& text) {
    return AnsiToUtf8(text);
}

struct Progress {
    std::atomic<std::int64_t> total{0};
    std::atomic<std::int64_t> downloaded{0};
};

// Downloads one row; returns an empty text when every byte arrived, else why not. The segment
// is written as "NAME.part" and renamed when complete: the downloader sizes its file at full
// length at once, so a cut-off file (a failure, Ctrl-C) would otherwise look finished.
std::string DownloadRow(const BatchRun& run, int row, ProgressLine& line) {
    const BatchRun::Row& r = run.Rows()[static_cast<std::size_t>(row)];
    auto progress = std::make_shared<Progress>();
    auto handler = [progress](int status, std::int64_t total, std::int64_t downloaded) {
        if (status != kReportProgress) return;
        progress->total = total;
        progress->downloaded = downloaded;
    };
    DownloadTuning tuning;
    tuning.finishedReportGap = std::chrono::milliseconds(0);  // nothing here polls a percentage
    fs::path part = r.target;
    part += ".part";
    std::error_code error;
    std::string setupFailure;
    auto job =
        BeginRangedDownload(r.address, part, kStandardConnections, handler, tuning, &setupFailure);
    if (!job) {
        fs::remove(part, error);
        return setupFailure.empty() ? "the download could not start" : setupFailure;
    }

    const std::string head = "file " + std::to_string(row + 1) + "/" +
                             std::to_string(run.RowCount()) + "  " + r.target.filename().string() +
                             "  ";
    SpeedMeter meter;
    auto show = [&](bool force) {
        const std::int64_t done = progress->downloaded.load();
        const std::int64_t total =
            progress->total.load() > 0 ? progress->total.load() : job->TotalLength();
        meter.Add(SpeedMeter::Clock::now(), done);
        line.Update(head + TransferText(total, done, meter.BytesPerSecond()), force);
    };
    show(true);
    while (!job->WaitFor(std::chrono::milliseconds(100))) show(false);
    if (job->State() == DownloadState::Failed) {
        fs::remove(part, error);
        const std::string why = job->FailureReason();
        return why.empty() ? "the download failed" : why;
    }
    fs::rename(part, r.target, error);
    if (error) return "cannot rename " + part.string() + ": " + error.message();
    progress->downloaded = job->TotalLength();
    progress->total = job->TotalLength();
    show(true);
    return {};
}

const char* OutcomeWord(BatchRun::LineOutcome outcome) {
    switch (outcome) {
        case BatchRun::LineOutcome::Joined:
            return "joined";
        case BatchRun::LineOutcome::Single:
            return "kept";
        case BatchRun::LineOutcome::NoSegments:
            return "no segments";
        case BatchRun::LineOutcome::DownloadFailed:
            return "download failed";
        case BatchRun::LineOutcome::MergeFailed:
            return "join failed";
        case BatchRun::LineOutcome::Pending:
            break;
    }
    return "not finished";
}

int RunBatch(const BatchOptions& options, const CliContext& context) {
    std::string typed;
    if (!ReadAddresses(options.file, typed)) {
        std::cerr << "flvgrab-cli batch: cannot read " << options.file << "\n";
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
    BatchRun run(programFolder, BatchAddressText(typed));
    int addressCount = 0;
    for (int L = 1; L <= run.LineCount(); ++L) addressCount += run.LineIsBlank(L) ? 0 : 1;
    if (addressCount == 0) {
        std::cerr << "flvgrab-cli batch: no address in " << options.file << "\n";
        return kExitUsage;
    }
    std::error_code error;
    fs::create_directories(run.DownloadFolder(), error);
    if (!fs::is_directory(run.DownloadFolder(), error)) {
        std::cerr << "flvgrab-cli batch: cannot create " << run.DownloadFolder().string() << "\n";
        return kExitFailed;
    }

    const ServiceSettings settings =
        WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken);
    const Quality quality = options.quality == "hd" ? Quality::High : Quality::Standard;
    ProgressLine line = ProgressLine::ForStderr();

    // Resolution, line by line; blank lines keep their numbers but ask nothing.
    bool asked = false;
    for (int L = run.NextLine(); L != 0; L = run.NextLine()) {
        if (run.LineIsBlank(L)) {
            run.SkipLine(L);
            continue;
        }
        if (asked) std::this_thread::sleep_for(kPauseBetweenAnswers);
        asked = true;
        const Text address = run.LineAddress(L);
        line.Update("resolving line " + std::to_string(L) + "  " + Utf8(address), true);
        const BatchRun::Line& resolved = run.TakeAnswer(
            L, Utf8ToAnsi(PageFetcher(ServiceRequestAddress(address, quality, settings))));
        line.Clear();  // the line's own message replaces "resolving"
        if (resolved.rowCount == 0) {
            line.Print("line " + std::to_string(L) + ": no segments for " + Utf8(address));
            continue;
        }
        line.Print("line " + std::to_string(L) + ": " + resolved.namePart + ", " +
                   std::to_string(resolved.rowCount) +
                   (resolved.rowCount == 1 ? " segment" : " segments"));
        if (resolved.hasCommandFile && !WriteMergeCommandFile(resolved.merge)) {
            line.Print("line " + std::to_string(L) + ": cannot write " +
                       resolved.merge.commandFile.string());
        }
    }
    run.EndResolution();

    // Downloads, one at a time; a failed segment passes over the rest of its video.
    for (;;) {
        const BatchRun::Step step = run.SequenceTick(false);
        if (step.action != BatchRun::Action::StartDownload) break;
        const std::string failure = DownloadRow(run, step.row, line);
        if (!failure.empty()) {
            const BatchRun::Row& r = run.Rows()[static_cast<std::size_t>(step.row)];
            line.Print("line " + std::to_string(r.line) + ": " + r.target.filename().string() +
                       " failed: " + failure);
            run.DownloadFailed(step.row);
        }
    }
    line.Finish();

    // Joins in line order; only a join that produced its file lets its segments go.
    for (int L : run.LinesToMerge()) {
        const MergeJob& job = run.MergeJobOf(L);
        std::cerr << "joining line " << L << " into " << TerminalSafe(job.output.string()) << "\n";
        const MergeOutcome outcome = MergeAndWait(job);
        run.MergeDone(L, outcome, fs::exists(job.output, error));
    }
    run.Finish();
    for (const fs::path& file : run.FilesToDelete()) fs::remove(file, error);
    for (const fs::path& file : run.CommandFiles()) fs::remove(file, error);

    // The summary: one line per address line, then the counts.
    int joined = 0;
    int failed = 0;
    for (const BatchRun::Line& l : run.Lines()) {
        if (run.LineIsBlank(l.number) && l.rowCount == 0) continue;
        std::string detail;
        switch (l.outcome) {
            case BatchRun::LineOutcome::Joined:
                detail = l.merge.output.string();
                ++joined;
                break;
            case BatchRun::LineOutcome::Single:
                detail = run.Rows()[static_cast<std::size_t>(l.firstRow)].target.string();
                ++joined;
                break;
            case BatchRun::LineOutcome::MergeFailed:
                detail = l.mergeMessage.empty() ? Utf8(l.address) : l.mergeMessage;
                ++failed;
                break;
            default:
                detail = Utf8(l.address);
                ++failed;
                break;
        }
        std::cout << "line " << l.number << "\t" << OutcomeWord(l.outcome) << "\t"
                  << TerminalSafe(detail) << "\n";
    }
    std::cout << joined << (joined == 1 ? " video" : " videos") << " done, " << failed
              << " failed; files in " << TerminalSafe(run.DownloadFolder().string()) << "\n";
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
    sub->add_option("FILE", options->file, "Page addresses, one a line; '-' reads standard input")
        ->type_name("FILE")
        ->required();
    sub->footer(
        "Every address is resolved in turn, every segment downloaded one after the other into\n"
        "DIR/down/<title without spaces>0.flv, 1.flv ..., each video joined into\n"
        "DIR/down/<title without spaces>.flv through its command file DIR/L.bat (L: the\n"
        "address's line number, blank lines counted), and the segments of each join that\n"
        "produced its file deleted. One segment stays as <title>0.flv. A second video of the\n"
        "same title, or one whose files would meet files already in down, gets <title>(2).\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli batch addresses.txt\n"
        "  flvgrab-cli batch --quality hd --folder ~/Videos addresses.txt\n"
        "  printf '%s\\n' URL1 URL2 | flvgrab-cli batch -\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 batch FILE     (against sitesim)\n"
        "\n"
        "stderr shows the resolution of each line and one progress line (file i/n, percent,\n"
        "speed, time left); stdout gets 'line L<TAB>joined|kept|no segments|download\n"
        "failed|join failed<TAB>file, address or message' per address, then the counts. A\n"
        "failed segment passes over the rest of its video; the other videos still join.\n"
        "\n"
        "Exit codes: 0 every video done, 1 usage, 2 something failed.");
    sub->fallthrough();
    return Command{sub, [options, &context] { return RunBatch(*options, context); }};
}

const bool registered = RegisterCommand(&MakeBatchCommand);

}  // namespace

}  // namespace flvgrab::cli
