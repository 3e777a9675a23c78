// Videos in folders of their own under one parent folder: the one-key window (the desktop) and
// `get` (--dir, else the current folder) both start their videos here, and decide none of what
// follows.
//
//   FolderRun run(parent, format);
//   FolderVideo v = run.Add(title, addresses, sizeHints, identity);   // named, made, prepared
//   ... a Scheduler runs v.video; Succeeded(v.video->State()) judges it ...
//
// Names: the title without spaces, made a safe name, names the folder PARENT/TITLE and the
// joined file in it. A name whose files belong to another video (its record says so, or there
// is no record to tell) or that an earlier video of this run was given becomes TITLE(2),
// TITLE(3) ...; a name whose record says it is this same video is kept, so a later run (in
// either front end) continues it, or finds it joined and fetches nothing. The record's rule is
// VideoDownload's: no run removes it.
//
// Streams: a resolved video whose one row names an HLS playlist is a stream (StreamRun.h), with
// the same folder, name and identity rules; a playlist among other rows is refused, nothing
// made. The front ends pass every resolved video to Add alike.
#pragma once

#include "engine/VideoDownload.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab {

struct FolderVideo {
    std::shared_ptr<VideoDownload> video;  // prepared: its record written, earlier work taken up
    std::filesystem::path folder;
    EarlierWork earlier;
    std::string problem;  // why the folder could not be made (UTF-8); empty when it is there
};

class FolderRun {
  public:
    // Joined files are in `formats` (JoinFormats: a video of segments, a stream); the joins go
    // through `commandFile`; continueEarlierWork false fetches every file again (under the
    // same usable name).
    explicit FolderRun(std::filesystem::path parent, JoinFormats formats = {},
                       bool continueEarlierWork = true,
                       std::filesystem::path commandFile = kMergeCommandFileName);

    // A resolved video (its title and segment addresses in code page 936, the announced sizes
    // in bytes or -1): its usable name chosen, its folder made and the video prepared. With a
    // `problem` the folder is not there and the video's files cannot be written. One row naming
    // a playlist: the stream's video (VideoDownload::IsStream), its playlists read first, the
    // variant chosen by the identity's quality digit (StreamQualityFor); a stream that cannot
    // be downloaded, or a playlist among other rows: no video, `problem` says why, nothing
    // made.
    FolderVideo Add(const Text& title, std::vector<Text> addresses,
                    const std::vector<std::int64_t>& sizeHints, const VideoIdentity& identity);

    // What Add does for a plan of the caller's own (a stream's): the plan `planFor` makes for
    // the folder of the first usable name of `base` (already a safe name), given to this run.
    VideoPlan UsablePlan(
        const std::string& base,
        const std::function<VideoPlan(const std::filesystem::path& folder)>& planFor);
    // Makes the plan's folder and prepares its video.
    FolderVideo Start(VideoPlan plan);

    // Tries for the playlists of streams added from here on (kStandardRetries unless set).
    void SetPlaylistRetries(int retries) { playlistRetries_ = retries; }

    const std::filesystem::path& Parent() const { return parent_; }
    JoinFormat Format() const { return formats_.segments; }
    JoinFormat StreamFormat() const { return formats_.streams; }
    bool ContinuesEarlierWork() const { return continueEarlierWork_; }

  private:
    std::filesystem::path parent_;
    JoinFormats formats_;
    bool continueEarlierWork_;
    std::filesystem::path commandFile_;
    int playlistRetries_ = kStandardRetries;
    std::vector<std::filesystem::path> folders_;  // given to earlier videos of this run
};

}  // namespace flvgrab
