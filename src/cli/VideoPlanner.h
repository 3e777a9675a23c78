// Plans one video of `get`: resolves its page through the parsing service, names, makes and
// prepares its folder (FolderRun) and says what an earlier run left there. The download it
// gives is ready for the scheduler.
#pragma once

#include "GetEntry.h"
#include "GetOptions.h"
#include "PageVideos.h"
#include "ProgressLine.h"
#include "engine/FolderRun.h"

#include <filesystem>
#include <memory>

namespace flvgrab::cli {

class VideoPlanner {
  public:
    VideoPlanner(const GetOptions& options, ServiceSettings settings, Quality quality,
                 std::filesystem::path dir, JoinFormats format, ProgressLine& line);

    // The prepared download of `video`, with entry.what set to its title; null, with
    // entry.message saying why, when the video ends here.
    std::shared_ptr<VideoDownload> Plan(const PageVideo& video, GetEntry& entry);

  private:
    // An HLS playlist: named from its address or --name, read and prepared by the engine.
    std::shared_ptr<VideoDownload> PlanStream(GetEntry& entry);

    const GetOptions& options_;
    ServiceSettings settings_;
    Quality quality_;
    ProgressLine& line_;
    FolderRun folders_;
};

}  // namespace flvgrab::cli
