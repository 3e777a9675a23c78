// flvgrab-cli get: the one-key download run without a window. For every video: resolve it,
// fetch its segments into DIR/<title without spaces>/0.flv, 1.flv ... (DIR: --dir, else the
// current folder; N side by side), join
// them through the merge command file "data.bat" in the current directory once all are whole,
// and delete the segments once the joined file is there. Channel and show pages stand for the
// videos they list. The engine names, makes and prepares each video's folder (FolderRun), runs
// the videos (VideoDownload, Scheduler) and judges them (Succeeded); this command starts them,
// shows their progress and reports how they ended.
#include "Commands.h"
#include "DownloadRun.h"
#include "ProgressLine.h"
#include "StopSignal.h"
#include "StreamGet.h"
#include "engine/FolderRun.h"
#include "engine/VideoFiles.h"
#include "net/Proxy.h"
#include "resolve/Analyze.h"
#include "text/TerminalSafe.h"
#include "tools/Folders.h"

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace flvgrab::cli {

namespace {

namespace fs = std::filesystem;

struct GetOptions {
    std::string quality = "sd";
    std::string dir;
    bool noMerge = false;
    bool keepSegments = false;
    DownloadOptions download;
    StreamOptions stream;
    std::vector<std::string> urls;
};

// One video to fetch: a single-video page given on the command line or listed by a page.
struct PageVideo {
    Text address;
    std::string listedTitle;  // UTF-8; from a listing, for messages before the resolution
    std::string failure;      // set when the page that should have named it already failed
    bool stream = false;      // an HLS playlist (StreamGet.h)
};

// A video of the run as the summary tells it.
struct Entry {
    std::string what;       // the page address, or the title once known (UTF-8)
    int scheduled = -1;     // its index in the scheduler; -1 when it ended before
    int sameAs = -1;        // an earlier entry of the same page
    std::string message;    // why it ended before it was scheduled
    std::string counter;    // "video i/n"
    bool reported = false;  // its end has been said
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
std::vector<PageVideo> CollectVideos(const std::vector<std::string>& urls, Quality quality,
                                     const ServiceSettings& settings, ProgressLine& line) {
    std::vector<PageVideo> videos;
    for (const std::string& url : urls) {
        if (Stopping()) break;
        const Text address = Ansi(url);
        const std::optional<FetchedPage> fetched = FetchUnlessStream(url);
        if (!fetched) {
            videos.push_back({address, "", "", true});
            continue;
        }
        const FetchedPage& page = *fetched;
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
                line.Print(TerminalSafe(url) + ": " + std::to_string(listing.videos.size()) +
                           " videos listed");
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
    GetRun(const GetOptions& options, const CliContext& context, fs::path dir,
           ScheduleSettings schedule, JoinFormat format)
        : options_(options),
          settings_(
              WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken)),
          quality_(options.quality == "hd" ? Quality::High : Quality::Standard),
          line_(ProgressLine::ForStderr()),
          scheduler_(WithEvents(std::move(schedule))),
          driver_(scheduler_, events_, line_),
          folders_(std::move(dir), format, !options.download.noContinue) {
        driver_.onEvent = [this](const RunEvent& event) { OnEvent(event); };
    }

    int Run();

  private:
    ScheduleSettings WithEvents(ScheduleSettings schedule) {
        schedule.onEvent = events_.Handler();
        return schedule;
    }
    // Resolves the video and hands it to the scheduler; false (with entry.message) when it
    // ends before that.
    bool Schedule(const PageVideo& video, Entry& entry);
    void OnEvent(const RunEvent& event);
    void Report(Entry& entry);
    bool Succeeded(const Entry& entry) const;
    fs::path Result(const Entry& entry) const;
    void PrintSummary() const;
    // A message of its own; the progress state shown before it is over.
    void Say(const std::string& message) {
        line_.Clear();
        line_.Print(message);
    }

    const GetOptions& options_;
    ServiceSettings settings_;
    Quality quality_;
    ProgressLine line_;
    RunEvents events_;
    Scheduler scheduler_;
    RunDriver driver_;
    int videoCount_ = 0;
    std::vector<Entry> entries_;
    std::vector<int> entryOf_;                   // scheduler index -> entry
    std::map<std::string, int> entryByAddress_;  // page address -> entry
    FolderRun folders_;
};

int GetRun::Run() {
    const std::vector<PageVideo> videos = CollectVideos(options_.urls, quality_, settings_, line_);
    videoCount_ = static_cast<int>(videos.size());
    bool stopped = false;
    for (const PageVideo& video : videos) {
        if (Stopping()) break;
        Entry& entry = entries_.emplace_back();
        entry.what = Utf8(video.address);
        entry.counter =
            "video " + std::to_string(entries_.size()) + "/" + std::to_string(videoCount_);
        if (!video.failure.empty()) {
            entry.message = video.failure;
            Report(entry);
            continue;
        }
        // The same page twice in one run (a channel may list a video twice) is fetched once.
        if (auto earlier = entryByAddress_.find(entry.what); earlier != entryByAddress_.end()) {
            entry.sameAs = earlier->second;
            Say(entry.counter + ": " + TerminalSafe(entry.what) + ": listed again, fetched once");
            entry.reported = true;
            continue;
        }
        entryByAddress_[entry.what] = static_cast<int>(entries_.size()) - 1;
        if (!Schedule(video, entry)) {
            Report(entry);
            continue;
        }
        // Its files, N side by side; its join then runs beside the next video's downloads.
        const int index = entry.scheduled;
        const std::string counter = entry.counter;
        driver_.head = [counter] { return counter + "  "; };
        if (!driver_.RunUntil([&] { return scheduler_.VideoAt(index)->Settled(); })) {
            stopped = true;
            break;
        }
    }
    scheduler_.Close();
    if (!stopped && !Stopping()) {
        driver_.head = [] { return std::string("joining  "); };
        stopped = !driver_.RunUntil([&] { return scheduler_.Done(); });
    }
    stopped = stopped || Stopping();
    if (!stopped) {
        // The run's end state, in a log as well.
        driver_.head = [this] {
            return entries_.empty() ? std::string() : entries_.back().counter + "  ";
        };
        driver_.Show(true);
    }
    line_.Finish();
    for (Entry& entry : entries_) Report(entry);
    PrintSummary();
    if (stopped) {
        std::cerr << "flvgrab-cli get: stopped; the partial work is kept: run the same command "
                     "again to continue\n";
        return 128 + StopSignal();
    }
    for (const Entry& entry : entries_) {
        if (!Succeeded(entry)) return kExitFailed;
    }
    return kExitOk;
}

bool GetRun::Schedule(const PageVideo& video, Entry& entry) {
    if (video.stream) {
        const FolderVideo added = AddGetStream(folders_, entry.what, options_.quality,
                                               options_.stream, options_.download.retries);
        if (!added.problem.empty()) {
            entry.message = added.problem;
            return false;
        }
        added.video->SetJoin(!options_.noMerge, !options_.keepSegments);
        entry.what = added.video->Plan().name;
        for (const std::string& line : DescribeGetStream(added)) Say(entry.counter + ": " + line);
        entry.scheduled = scheduler_.Add(added.video);
        entryOf_.push_back(static_cast<int>(entries_.size()) - 1);
        return true;
    }
    line_.Update(entry.counter + "  resolving " +
                     TerminalSafe(video.listedTitle.empty() ? entry.what : video.listedTitle),
                 true);
    const Resolution resolution = ResolveSingleVideo(video.address, quality_, settings_);
    if (Stopping()) {
        entry.message = "stopped";
        return false;
    }
    if (resolution.records.empty()) {
        entry.message = resolution.answerEmpty ? "no answer from the parsing service" + ProxyNote()
                                               : "the parsing service gave no segment";
        return false;
    }
    VideoIdentity identity;
    identity.page = entry.what;
    identity.quality = QualityDigit(quality_);
    entry.what = Utf8(resolution.title);

    std::vector<Text> addresses;
    std::vector<std::int64_t> sizes;
    for (const SegmentRecord& record : resolution.records) {
        addresses.push_back(record.address);
        sizes.push_back(AnnouncedSize(record.size));
    }
    const int files = static_cast<int>(addresses.size());
    const FolderVideo added = folders_.Add(resolution.title, std::move(addresses), sizes, identity);
    if (!added.problem.empty()) {
        entry.message = added.problem;
        return false;
    }
    const std::shared_ptr<VideoDownload>& prepared = added.video;
    prepared->SetJoin(!options_.noMerge, !options_.keepSegments);
    const fs::path& folder = added.folder;
    const EarlierWork& earlier = added.earlier;
    Say(entry.counter + ": " + TerminalSafe(entry.what) + " (" + std::to_string(files) +
        (files == 1 ? " segment" : " segments") + ") -> " + Quoted(folder));
    if (earlier.joined) {
        Say(entry.counter + ": joined by an earlier run, nothing to fetch");
    } else if (earlier.wholeFiles > 0 || earlier.partialFiles > 0) {
        Say(entry.counter + ": continuing an earlier run: " + std::to_string(earlier.wholeFiles) +
            " of " + std::to_string(files) + " files whole, " +
            std::to_string(earlier.partialFiles) + " partial");
    } else if (earlier.startedOver && !options_.download.noContinue) {
        Say(entry.counter + ": the files there belong to no known run; fetching them again");
    }
    entry.scheduled = scheduler_.Add(prepared);
    entryOf_.push_back(static_cast<int>(entries_.size()) - 1);
    return true;
}

void GetRun::OnEvent(const RunEvent& event) {
    if (event.kind == RunEvent::Kind::VideoEnded)
        Report(entries_[static_cast<std::size_t>(entryOf_[static_cast<std::size_t>(event.video)])]);
}

bool GetRun::Succeeded(const Entry& entry) const {
    if (entry.sameAs >= 0) return Succeeded(entries_[static_cast<std::size_t>(entry.sameAs)]);
    return entry.scheduled >= 0 && flvgrab::Succeeded(scheduler_.VideoAt(entry.scheduled)->State());
}

fs::path GetRun::Result(const Entry& entry) const {
    if (entry.sameAs >= 0) return Result(entries_[static_cast<std::size_t>(entry.sameAs)]);
    const auto video = scheduler_.VideoAt(entry.scheduled);
    if (video->State() == VideoState::Joined) return video->JoinedFile();
    if (video->FileCount() == 1) return video->Plan().files.front();
    return video->Plan().files.front().parent_path();
}

// Says how the video ended, once it has.
void GetRun::Report(Entry& entry) {
    if (entry.reported) return;
    if (entry.scheduled < 0) {
        entry.reported = true;
        Say(entry.counter + ": " + TerminalSafe(entry.what) + ": " + entry.message);
        return;
    }
    const auto video = scheduler_.VideoAt(entry.scheduled);
    const fs::path folder = video->Plan().files.front().parent_path();
    const VideoState state = video->State();
    switch (state) {
        case VideoState::Downloading:
        case VideoState::Ready:
            if (!Stopping() && !scheduler_.Stopping()) return;  // not ended yet
            entry.message = "stopped; its work is kept in " + Quoted(folder);
            break;
        case VideoState::Joined:
            entry.reported = true;
            Say(entry.counter + ": joined " + Quoted(video->JoinedFile()));
            if (const std::string note = video->JoinNote(); !note.empty())
                Say(entry.counter + ": note: " + TerminalSafe(note));
            return;
        case VideoState::Kept:
            entry.reported = true;
            return;
        case VideoState::DownloadFailed:
            entry.message = TerminalSafe(video->Failure()) + "; the work done is kept in " +
                            Quoted(folder) + " for the next run";
            break;
        case VideoState::JoinFailed:
            entry.message = "joining failed, the segments are kept in " + Quoted(folder) + ": " +
                            TerminalSafe(video->Failure());
            break;
        case VideoState::Stopped:
            entry.message = "stopped; its work is kept in " + Quoted(folder);
            break;
    }
    entry.reported = true;
    Say(entry.counter + ": " + TerminalSafe(entry.what) + ": " + entry.message);
}

void GetRun::PrintSummary() const {
    int done = 0;
    for (const Entry& entry : entries_) done += Succeeded(entry) ? 1 : 0;
    const int failed = static_cast<int>(entries_.size()) - done;
    std::cout << done << " of " << videoCount_ << (videoCount_ == 1 ? " video" : " videos")
              << " done";
    if (failed > 0) std::cout << ", " << failed << " failed";
    if (static_cast<int>(entries_.size()) < videoCount_)
        std::cout << ", " << videoCount_ - static_cast<int>(entries_.size()) << " not started";
    std::cout << "\n";
    // Titles, addresses and messages come from the web: shown with their controls escaped.
    for (const Entry& entry : entries_) {
        const Entry& own =
            entry.sameAs >= 0 ? entries_[static_cast<std::size_t>(entry.sameAs)] : entry;
        if (Succeeded(entry)) {
            std::cout << "done\t" << TerminalSafe(Result(entry).string()) << "\n";
        } else {
            std::cout << "failed\t" << TerminalSafe(TerminalSafe(own.what) + ": " + own.message)
                      << "\n";
        }
    }
    std::cout << std::flush;
}

int RunGet(const GetOptions& options, const CliContext& context) {
    if (options.stream.listVariants) return ListStreamVariants(options.urls, options.quality);
    std::string problem;
    std::optional<ScheduleSettings> schedule = ScheduleFor(options.download, problem);
    if (!schedule) {
        std::cerr << "flvgrab-cli get: " << problem << "\n";
        return kExitUsage;
    }
    const std::optional<JoinFormat> format = JoinFormatFor(options.download, problem);
    if (!format) {
        std::cerr << "flvgrab-cli get: " << TerminalSafe(problem) << "\n";
        return kExitUsage;
    }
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
    GetRun run(options, context, dir, std::move(*schedule), *format);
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
    AddDownloadOptions(*sub, options->download);
    AddStreamOptions(*sub, options->stream);
    sub->add_option("URL", options->urls, "Addresses of video, channel or show pages")->required();
    sub->footer(
        std::string(
            "For each video: its segments are downloaded, N side by side (-j), into\n"
            "DIR/<title without spaces>/0.flv, 1.flv ..., joined into <title without spaces>.flv\n"
            "(or .mp4 with --format mp4) there through the command file data.bat in the current\n"
            "directory once all are whole, and deleted once the joined file exists. A file being\n"
            "downloaded is NAME.part until it is whole. Each video's folder keeps a small record,\n"
            "<title>.flvgrab-video, that tells a later run its files from another video's: the\n"
            "same video again is continued (or, once joined, left as it is), another video of\n"
            "that title gets a folder <title>(2). A channel or show page stands for every video\n"
            "it lists.\n"
            "\n") +
        kDownloadOptionsHelp +
        "\n"
        "Examples:\n"
        "  flvgrab-cli get http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli get --quality hd --dir ~/Videos --keep-segments URL1 URL2\n"
        "  flvgrab-cli get --format mp4 URL\n"
        "  flvgrab-cli get -j 6 --limit-rate 2M --dir out http://i.youku.com/u/UMjA0NzE2NjY4\n"
        "  flvgrab-cli get --retries 20 URL     (again after Ctrl-C: it continues)\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 get URL     (against sitesim)\n"
        "\n"
        "stderr shows one progress line (video i/n, the files running, percent, bytes, speed\n"
        "and time left of the run); stdout gets a summary with 'done<TAB>PATH' per finished\n"
        "video (the joined file, the single segment, or with --no-merge the folder) and\n"
        "'failed<TAB>...' per failed one.\n"
        "\n"
        "Exit codes: 0 every video done, 1 usage, 2 some video failed (the others still\n"
        "finish), 130 stopped with Ctrl-C.");
    sub->fallthrough();
    return Command{sub, [options, &context] { return RunGet(*options, context); }};
}

const bool registered = RegisterCommand(&MakeGetCommand);

}  // namespace

}  // namespace flvgrab::cli
