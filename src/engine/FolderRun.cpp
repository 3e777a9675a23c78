/*
 * Turns one resolved video into a prepared download in a folder of its own beneath the parent. Add
 * converts the address rows to UTF-8 only to classify them. Refused rows return just a problem,
 * and a single playlist row goes to AddStream. Segment rows get a plan through UsablePlan, which
 * takes the first name that no earlier video of this run holds and records its folder in folders_.
 * Start then makes that folder and prepares the VideoDownload that the caller runs.
 */
#include "engine/FolderRun.h"

#include "engine/StreamRun.h"
#include "engine/VideoFiles.h"

#include <algorithm>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

FolderRun::FolderRun(fs::path parent, JoinFormats formats, bool continueEarlierWork,
                     fs::path commandFile)
    : parent_(std::move(parent)),
      formats_(formats),
      continueEarlierWork_(continueEarlierWork),
      commandFile_(std::move(commandFile)) {}

FolderVideo FolderRun::Add(const Text& title, std::vector<Text> addresses,
                           const std::vector<std::int64_t>& sizeHints,
                           const VideoIdentity& identity) {
    std::vector<std::string> rows;
    // The converted rows serve only to classify and to address a stream; the segment plan below
    // still gets the original code-page addresses.
    for (const Text& address : addresses) rows.push_back(AnsiToUtf8(address));
    const StreamRows kind = KindOfRows(rows);
    if (kind.kind == StreamRows::Kind::Refused) return {nullptr, {}, {}, kind.problem};
    if (kind.kind == StreamRows::Kind::Stream) {
        StreamRequest request;
        request.address = rows.front();
        request.quality = StreamQualityFor(identity.quality);
        request.name = AnsiToUtf8(title);  // made safe as a title; empty: from the address
        // The retries are read on each Add, so SetPlaylistRetries affects only streams added after
        // it.
        request.retries = playlistRetries_;
        return AddStream(*this, request, {identity.page, identity.quality});
    }
    VideoPlan plan =
        UsablePlan(VideoFolderFor(parent_, title).filename().string(), [&](const fs::path& folder) {
            return FolderVideoPlan(folder, addresses, identity, commandFile_, formats_.segments);
        });
    // Hints beyond either length are ignored: three hints against a two-file plan set files 0 and
    // 1 only, and fewer hints leave the plan's own sizes in place.
    for (std::size_t k = 0; k < sizeHints.size() && k < plan.sizeHints.size(); ++k)
        plan.sizeHints[k] = sizeHints[k];
    return Start(std::move(plan));
}

VideoPlan FolderRun::UsablePlan(const std::string& base,
                                const std::function<VideoPlan(const fs::path& folder)>& planFor) {
    VideoPlan plan = PlanUnderUsableName(
        base, [&](const std::string& name) { return planFor(parent_ / name); },
        [&](const VideoPlan& candidate) {
            // A candidate whose folder this run already gave out is rejected, even when its record
            // names this same video.
            const fs::path folder = candidate.record.parent_path();
            return std::find(folders_.begin(), folders_.end(), folder) != folders_.end();
        });
    // The folder is recorded before Start tries to make it, so a later Add passes over it even if
    // making it fails.
    folders_.push_back(plan.record.parent_path());
    return plan;
}

FolderVideo FolderRun::Start(VideoPlan plan) {
    FolderVideo added;
    added.folder = plan.record.parent_path();
    std::error_code error;
    fs::create_directories(added.folder, error);
    // On failure the video is still created and prepared; only `problem` tells the caller its
    // files cannot be written.
    if (error || !fs::is_directory(added.folder, error))
        added.problem = "cannot create the folder " + added.folder.string() +
                        (error ? ": " + error.message() : std::string());
    added.video = std::make_shared<VideoDownload>(std::move(plan), continueEarlierWork_);
    added.earlier = added.video->Prepare();
    return added;
}

}  // namespace flvgrab
