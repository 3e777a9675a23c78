// flvgrab-cli get: the one-key download run without a window. For every video: resolve it,
// download its segments one after the other into DIR/<title without spaces>/0.flv, 1.flv ...
// (DIR: --dir, else the current folder),
// join them through the merge command file "data.bat" in the current directory, and delete the
// segments once the joined file is there. Channel and show pages stand for the videos they list.
//
// A segment is downloaded under "k.flv.part" and renamed to "k.flv" only when every byte has
// arrived (the downloader sizes its target at full length at once, so a cut-off file would
// otherwise look complete). Ctrl-C stops the running download, removes its ".part" file, and
// ends the run; the joiner removes its own temporary output on the same signal.
#include "Commands.h"
#include "ProgressLine.h"
#include "net/Proxy.h"
#include "net/RangedDownloader.h"
#include "resolve/Analyze.h"
#include "text/TerminalSafe.h"
#include "tools/MergeCommand.h"
#include "tools/OneKeyRun.h"
#include "tools/SafeName.h"

#include <signal.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace flvgrab::cli {

namespace {

namespace fs = std::filesystem;

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    stopSignal = signal;
}

// The first Ctrl-C asks for a clean stop; the handler is reset by then, so a second one ends
// the process at once (leaving at most a ".part" file, which never looks finished).
void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool Stopping() {
    return stopSignal != 0;
}

struct GetOptions {
    std::string quality = "sd";
    std::string dir;
    bool noMerge = false;
    bool keepSegments = false;
    int connections = kStandardConnections;
    std::vector<std::string> urls;
};

// One video to fetch: a single-video page given on the command line or listed by a page.
struct Video {
    Text address;
    std::string listedTitle;  // UTF-8; from a listing, for messages before the resolution
    std::string failure;      // set when the page that should have named it already failed
};

struct Outcome {
    std::string what;  // the page address, or the title once known (UTF-8)
    bool ok = false;
    fs::path result;  // joined file, the single segment, or (no merge) the folder
    int segments = 0;
    std::string message;  // why it failed, or a note
};

std::string Utf8(const Text& text) {
    return AnsiToUtf8(text);
}

std::string Quoted(const fs::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

// Every page named on the command line, expanded into the videos to fetch.
std::vector<Video> CollectVideos(const std::vector<std::string>& urls, Quality quality,
                                 const ServiceSettings& settings, ProgressLine& line) {
    std::vector<Video> videos;
    for (const std::string& url : urls) {
        if (Stopping()) break;
        const Text address = Ansi(url);
        const FetchedPage page = FetchAndClassify(address);
        if (page.pageText.empty()) {
            videos.push_back(
                {address, "", "the page could not be fetched (or was empty)" + ProxyNote()});
            continue;
        }
        switch (page.kind) {
            case PageKind::Paid:
                videos.push_back({address, "", Utf8(PaidVideoMessage())});
                break;
            case PageKind::SingleVideo:
                videos.push_back({address, "", ""});
                break;
            case PageKind::Channel:
            case PageKind::Show: {
                // The listing alone: RunPageWork resolves nothing for these kinds.
                const Analysis listing = RunPageWork(page, address, quality, settings);
                if (listing.videos.empty()) {
                    videos.push_back({address, "", "the page lists no video"});
                    break;
                }
                line.Print(url + ": " + std::to_string(listing.videos.size()) + " videos listed");
                for (const ListingRow& row : listing.videos)
                    videos.push_back({row.address, Utf8(row.title), ""});
                break;
            }
        }
    }
    return videos;
}

class GetRun {
  public:
    GetRun(const GetOptions& options, const CliContext& context, fs::path dir)
        : options_(options),
          settings_(
              WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken)),
          quality_(options.quality == "hd" ? Quality::High : Quality::Standard),
          dir_(std::move(dir)),
          line_(ProgressLine::ForStderr()) {}

    int Run();

  private:
    Outcome FetchVideo(const Video& video);
    // Downloads one segment; false (with the reason in `message`) when it did not complete.
    bool DownloadSegment(const Text& address, const fs::path& target, int file, int files,
                         std::string& message);
    void PrintSummary() const;
    // A message of its own; the progress state shown before it is over.
    void Say(const std::string& message) {
        line_.Clear();
        line_.Print(message);
    }

    const GetOptions& options_;
    ServiceSettings settings_;
    Quality quality_;
    fs::path dir_;
    ProgressLine line_;
    int videoNumber_ = 0;
    int videoCount_ = 0;
    std::vector<Outcome> outcomes_;
    std::map<std::string, Outcome> outcomeByAddress_;
    std::map<fs::path, std::string> folderOwners_;  // folder -> page address that used it
};

int GetRun::Run() {
    std::vector<Video> videos = CollectVideos(options_.urls, quality_, settings_, line_);
    videoCount_ = static_cast<int>(videos.size());
    for (const Video& video : videos) {
        if (Stopping()) break;
        ++videoNumber_;
        if (!video.failure.empty()) {
            Say("video " + std::to_string(videoNumber_) + "/" + std::to_string(videoCount_) + ": " +
                Utf8(video.address) + ": " + video.failure);
            outcomes_.push_back({Utf8(video.address), false, {}, 0, video.failure});
            continue;
        }
        // The same page twice in one run (a channel may list a video twice) is fetched once.
        const std::string address = Utf8(video.address);
        if (auto earlier = outcomeByAddress_.find(address); earlier != outcomeByAddress_.end()) {
            Say("video " + std::to_string(videoNumber_) + "/" + std::to_string(videoCount_) + ": " +
                address + ": listed again, fetched once");
            outcomes_.push_back(earlier->second);
            continue;
        }
        outcomes_.push_back(FetchVideo(video));
        outcomeByAddress_[address] = outcomes_.back();
    }
    line_.Finish();
    PrintSummary();
    if (Stopping()) {
        std::cerr << "flvgrab-cli get: stopped\n";
        return 128 + static_cast<int>(stopSignal);
    }
    for (const Outcome& outcome : outcomes_)
        if (!outcome.ok) return kExitFailed;
    return kExitOk;
}

Outcome GetRun::FetchVideo(const Video& video) {
    const std::string address = Utf8(video.address);
    const std::string counter =
        "video " + std::to_string(videoNumber_) + "/" + std::to_string(videoCount_);
    Outcome outcome{address, false, {}, 0, ""};
    auto fail = [&](std::string message) {
        Say(counter + ": " + outcome.what + ": " + message);
        outcome.message = std::move(message);
        return outcome;
    };

    line_.Update(
        counter + "  resolving " + (video.listedTitle.empty() ? address : video.listedTitle), true);
    const Resolution resolution = ResolveSingleVideo(video.address, quality_, settings_);
    if (Stopping()) return fail("stopped");
    if (resolution.records.empty()) {
        return fail(resolution.answerEmpty ? "no answer from the parsing service" + ProxyNote()
                                           : "the parsing service gave no segment");
    }
    outcome.what = Utf8(resolution.title);

    std::vector<Text> addresses;
    for (const SegmentRecord& record : resolution.records) addresses.push_back(record.address);
    OneKeyRun run(dir_, resolution.title, addresses);
    fs::path folder = run.DownloadFolder();
    // Two different videos whose titles give one folder name would overwrite each other's
    // files; the later one gets a folder of its own.
    for (int n = 2; folderOwners_.count(folder) && folderOwners_[folder] != address; ++n) {
        folder = run.DownloadFolder().parent_path() /
                 NumberedNamePart(run.DownloadFolder().filename().string(), n);
    }
    if (folder != run.DownloadFolder()) {
        run = OneKeyRun(dir_, Ansi(folder.filename().string()), addresses);
    }
    folderOwners_[folder] = address;
    outcome.segments = run.FileCount();

    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail("cannot create the folder " + Quoted(folder) + ": " + error.message());
    Say(counter + ": " + outcome.what + " (" + std::to_string(run.FileCount()) +
        (run.FileCount() == 1 ? " segment" : " segments") + ") -> " + Quoted(folder));

    for (;;) {
        OneKeyRun::Step step = run.SequenceTick(false);
        if (step.action == OneKeyRun::Action::Finish) break;
        if (step.action != OneKeyRun::Action::StartDownload) return fail("nothing to download");
        std::string message;
        if (!DownloadSegment(step.address, step.target, step.row + 1, run.FileCount(), message))
            return fail(message);
    }

    const bool merge = run.ShouldMerge(!options_.noMerge);
    if (!merge) {
        outcome.ok = true;
        outcome.result = run.FileCount() == 1 ? run.SegmentFiles().front() : folder;
        return outcome;
    }

    line_.Update(counter + "  joining " + std::to_string(run.FileCount()) + " segments", true);
    MergeJob job;
    job.commandFile = kMergeCommandFileName;
    job.output = run.MergedFile();
    job.inputs = run.SegmentFiles();
    const MergeOutcome merged = MergeAndWait(job);
    if (!merged.success) {
        return fail("joining failed, the segments are kept in " + Quoted(folder) + ": " +
                    (merged.message.empty() ? "the joiner gave no reason" : merged.message));
    }
    for (const fs::path& segment :
         run.FilesToDelete(!options_.keepSegments, merged.success, fs::exists(job.output, error)))
        fs::remove(segment, error);
    outcome.ok = true;
    outcome.result = job.output;
    Say(counter + ": joined " + Quoted(job.output));
    return outcome;
}

bool GetRun::DownloadSegment(const Text& address, const fs::path& target, int file, int files,
                             std::string& message) {
    struct Progress {
        std::atomic<std::int64_t> downloaded{0};
        std::atomic<int> end{kReportProgress};
    };
    auto progress = std::make_shared<Progress>();
    auto handler = [progress](int status, std::int64_t, std::int64_t downloaded) {
        if (status == kReportProgress)
            progress->downloaded = downloaded;
        else
            progress->end = status;
    };
    DownloadTuning tuning;
    tuning.finishedReportGap = std::chrono::milliseconds(0);  // nothing polls a percentage here
    fs::path part = target;
    part += ".part";
    std::string setupFailure;
    auto job = BeginRangedDownload(Utf8(address), part, options_.connections, handler, tuning,
                                   &setupFailure);
    std::error_code error;
    if (!job) {
        fs::remove(part, error);
        message = "download of " + target.filename().string() + " failed: " + setupFailure;
        return false;
    }

    const std::string prefix = "video " + std::to_string(videoNumber_) + "/" +
                               std::to_string(videoCount_) + "  file " + std::to_string(file) +
                               "/" + std::to_string(files) + "  ";
    const std::int64_t total = job->TotalLength();
    SpeedMeter meter;
    meter.Add(SpeedMeter::Clock::now(), 0);
    auto show = [&](bool force) {
        const std::int64_t done = progress->downloaded.load();
        meter.Add(SpeedMeter::Clock::now(), done);
        line_.Update(prefix + TransferText(total, done, meter.BytesPerSecond()), force);
    };
    show(false);
    while (!job->WaitFor(std::chrono::milliseconds(100))) {
        if (Stopping()) {
            job->Stop();
            job->Wait();
            fs::remove(part, error);
            message = "stopped; " + target.filename().string() + " was not finished";
            return false;
        }
        show(false);
    }
    show(true);  // every file's end state, in a log as well

    if (progress->end != kReportFinished) {
        fs::remove(part, error);
        std::string why = job->FailureReason();
        message = "download of " + target.filename().string() +
                  " failed: " + (why.empty() ? "unknown error" : why);
        return false;
    }
    fs::rename(part, target, error);
    if (error) {
        message =
            "cannot rename " + Quoted(part) + " to " + Quoted(target) + ": " + error.message();
        return false;
    }
    return true;
}

void GetRun::PrintSummary() const {
    int done = 0;
    for (const Outcome& outcome : outcomes_) done += outcome.ok ? 1 : 0;
    const int failed = static_cast<int>(outcomes_.size()) - done;
    std::cout << done << " of " << videoCount_ << (videoCount_ == 1 ? " video" : " videos")
              << " done";
    if (failed > 0) std::cout << ", " << failed << " failed";
    if (static_cast<int>(outcomes_.size()) < videoCount_)
        std::cout << ", " << videoCount_ - static_cast<int>(outcomes_.size()) << " not started";
    std::cout << "\n";
    // Titles, addresses and messages come from the web: shown with their controls escaped.
    for (const Outcome& outcome : outcomes_) {
        if (outcome.ok && !outcome.result.empty()) {
            std::cout << "done\t" << TerminalSafe(outcome.result.string()) << "\n";
        } else if (outcome.ok) {
            std::cout << "done\t" << TerminalSafe(outcome.what + " (" + outcome.message + ")")
                      << "\n";
        } else {
            std::cout << "failed\t" << TerminalSafe(outcome.what + ": " + outcome.message) << "\n";
        }
    }
    std::cout << std::flush;
}

int RunGet(const GetOptions& options, const CliContext& context) {
    fs::path dir;
    std::error_code error;
    if (options.dir.empty()) {
        // As command-line downloaders do: where the user is, never beside the executable.
        dir = fs::current_path(error);
        if (error) {
            std::cerr << "flvgrab-cli get: cannot use the current folder: " << error.message()
                      << "\n";
            return kExitFailed;
        }
    } else {
        dir = fs::absolute(options.dir, error).lexically_normal();
        if (!dir.has_filename()) dir = dir.parent_path();  // "out/" and "." name no file
        if (!error) fs::create_directories(dir, error);
        if (error || !fs::is_directory(dir)) {
            std::cerr << "flvgrab-cli get: cannot use the folder " << Quoted(options.dir)
                      << (error ? ": " + error.message() : "") << "\n";
            return kExitFailed;
        }
    }
    CatchStopSignals();
    GetRun run(options, context, dir);
    return run.Run();
}

Command MakeGetCommand(CLI::App& app, CliContext& context) {
    auto options = std::make_shared<GetOptions>();
    CLI::App* sub = app.add_subcommand(
        "get", "Download whole videos and join their segments (channel and show pages too)");
    sub->add_option("--quality", options->quality, "Picture quality asked of the parsing service")
        ->check(CLI::IsMember({"sd", "hd"}).description(""))
        ->type_name("sd|hd")
        ->capture_default_str();
    sub->add_option("--dir", options->dir,
                    "Folder that receives one folder per video (default: the current folder)")
        ->type_name("DIR");
    sub->add_flag("--no-merge", options->noMerge, "Join nothing; keep the segments as they are");
    sub->add_flag("--keep-segments", options->keepSegments,
                  "Join, but keep the segment files afterwards");
    sub->add_option("-x,--connections", options->connections, "Most connections at once per file")
        ->check(CLI::Range(1, 16).description(""))
        ->type_name("1..16")
        ->capture_default_str();
    sub->add_option("URL", options->urls, "Addresses of video, channel or show pages")->required();
    sub->footer(
        "For each video: its segments are downloaded one after the other into\n"
        "DIR/<title without spaces>/0.flv, 1.flv ..., joined into <title without spaces>.flv\n"
        "there through the command file data.bat in the current directory, and deleted once\n"
        "the joined file exists. A channel or show page stands for every video it lists.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli get http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli get --quality hd --dir ~/Videos --keep-segments URL1 URL2\n"
        "  flvgrab-cli get --dir out http://i.youku.com/u/UMjA0NzE2NjY4\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 get URL     (against sitesim)\n"
        "\n"
        "stderr shows one progress line (video i/n, file j/m, percent, speed, time left); stdout\n"
        "gets a summary with 'done<TAB>PATH' per finished video (the joined file, the single\n"
        "segment, or with --no-merge the folder) and 'failed<TAB>...' per failed one.\n"
        "A segment is written as k.flv.part and renamed when complete, so Ctrl-C or a failure\n"
        "never leaves an unfinished file under a finished name.\n"
        "\n"
        "Exit codes: 0 every video done, 1 usage, 2 some video failed (the others still\n"
        "finish), 130 stopped with Ctrl-C.");
    sub->fallthrough();
    return Command{sub, [options, &context] { return RunGet(*options, context); }};
}

const bool registered = RegisterCommand(&MakeGetCommand);

}  // namespace

}  // namespace flvgrab::cli
