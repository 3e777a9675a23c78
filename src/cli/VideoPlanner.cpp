/*
 * Turns one entry of `get` into a prepared VideoDownload. A playlist goes straight to the engine
 * through AddGetStream. Any other page is resolved through the parsing service, its segments are
 * added to the FolderRun, and the earlier work found there is reported on the progress line. Every
 * failure leaves a message in the entry and returns null.
 */
#include "VideoPlanner.h"

#include "GetMessages.h"
#include "StopSignal.h"
#include "StreamGet.h"
#include "engine/VideoFiles.h"
#include "net/Proxy.h"
#include "text/TerminalSafe.h"

namespace flvgrab::cli {

VideoPlanner::VideoPlanner(const GetOptions& options, ServiceSettings settings, Quality quality,
                           std::filesystem::path dir, JoinFormats format, ProgressLine& line)
    : options_(options),
      settings_(std::move(settings)),
      quality_(quality),
      line_(line),
      folders_(std::move(dir), format, !options.download.noContinue) {
    // A negative retry count keeps the FolderRun's own playlist retry default.
    if (options.download.retries >= 0) folders_.SetPlaylistRetries(options.download.retries);
}

std::shared_ptr<VideoDownload> VideoPlanner::Plan(const PageVideo& video, GetEntry& entry) {
    if (video.stream) return PlanStream(entry);
    // Forced, so the "resolving" text shows at once. It uses the listing's title when there is
    // one, else the page address.
    line_.Update(entry.counter + "  resolving " +
                     TerminalSafe(video.listedTitle.empty() ? entry.what : video.listedTitle),
                 true);
    const Resolution resolution = ResolveSingleVideo(video.address, quality_, settings_);
    // A stop during resolution ends the entry here, before any folder is made.
    if (Stopping()) {
        entry.message = "stopped";
        return nullptr;
    }
    if (resolution.records.empty()) {
        entry.message = resolution.answerEmpty ? "no answer from the parsing service" + ProxyNote()
                                               : "the parsing service gave no segment";
        return nullptr;
    }
    VideoIdentity identity;
    // The identity takes the page address before entry.what is replaced by the title on the next
    // lines, so this order matters.
    identity.page = entry.what;
    identity.quality = QualityDigit(quality_);
    entry.what = AnsiToUtf8(resolution.title);

    std::vector<Text> addresses;
    std::vector<std::int64_t> sizes;
    for (const SegmentRecord& record : resolution.records) {
        addresses.push_back(record.address);
        sizes.push_back(AnnouncedSize(record.size));
    }
    const int files = static_cast<int>(addresses.size());
    const FolderVideo added = folders_.Add(resolution.title, std::move(addresses), sizes, identity);
    // A null video with no problem text leaves the message empty.
    if (!added.problem.empty() || !added.video) {
        entry.message = added.problem;
        return nullptr;
    }
    added.video->SetJoin(!options_.noJoin, !options_.keepSegments);
    if (added.video->IsStream()) {
        // The service's one row named a playlist: the engine made it a stream.
        for (const std::string& text : DescribeGetStream(added))
            Say(line_, entry.counter + ": " + text);
        return added.video;
    }
    const EarlierWork& earlier = added.earlier;
    Say(line_, entry.counter + ": " + TerminalSafe(entry.what) + " (" + std::to_string(files) +
                   (files == 1 ? " segment" : " segments") + ") -> " + Quoted(added.folder));
    if (earlier.joined) {
        Say(line_, entry.counter + ": joined by an earlier run, nothing to fetch");
    } else if (earlier.wholeFiles > 0 || earlier.partialFiles > 0) {
        Say(line_, entry.counter + ": continuing an earlier run: " +
                       std::to_string(earlier.wholeFiles) + " of " + std::to_string(files) +
                       " files whole, " + std::to_string(earlier.partialFiles) + " partial");
    } else if (earlier.startedOver && !options_.download.noContinue) {
        Say(line_, entry.counter + ": the files there belong to no known run; fetching them again");
    }
    return added.video;
}

std::shared_ptr<VideoDownload> VideoPlanner::PlanStream(GetEntry& entry) {
    // At this point entry.what still holds the playlist address. It is replaced by the stream's
    // planned name afterwards.
    const FolderVideo added = AddGetStream(folders_, entry.what, options_.quality, options_.stream,
                                           options_.download.retries);
    if (!added.problem.empty()) {
        entry.message = added.problem;
        return nullptr;
    }
    added.video->SetJoin(!options_.noJoin, !options_.keepSegments);
    entry.what = added.video->Plan().name;
    for (const std::string& text : DescribeGetStream(added))
        Say(line_, entry.counter + ": " + text);
    return added.video;
}

}  // namespace flvgrab::cli
