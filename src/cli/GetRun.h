// One run of `get`: every video of the pages given, taken in turn: planned (VideoPlanner), its
// files fetched N side by side while the join of the one before runs, its end reported
// (ReportEnd), and the summary printed once all are over (PrintSummary). The engine names,
// makes and prepares each video's folder (FolderRun), runs the videos (VideoDownload,
// Scheduler) and judges them (Succeeded); the run starts them and shows their progress.
#pragma once

#include "Commands.h"
#include "DownloadOptions.h"
#include "GetEntry.h"
#include "GetOptions.h"
#include "PageVideos.h"
#include "ProgressLine.h"
#include "RunDriver.h"
#include "VideoPlanner.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace flvgrab::cli {

class GetRun {
  public:
    GetRun(const GetOptions& options, const CliContext& context, std::filesystem::path dir,
           ScheduleSettings schedule, JoinFormats format);

    // The process exit code.
    int Run();

  private:
    ScheduleSettings WithEvents(ScheduleSettings schedule) {
        schedule.onEvent = events_.Handler();
        return schedule;
    }
    // Plans the video and hands it to the scheduler; false (with entry.message) when it ends
    // before that.
    bool Schedule(const PageVideo& video, GetEntry& entry);
    void OnEvent(const RunEvent& event);

    const GetOptions& options_;
    ServiceSettings settings_;
    Quality quality_;
    ProgressLine line_;
    RunEvents events_;
    Scheduler scheduler_;
    RunDriver driver_;
    VideoPlanner planner_;
    int videoCount_ = 0;
    std::vector<GetEntry> entries_;
    std::vector<int> entryOf_;                   // scheduler index -> entry
    std::map<std::string, int> entryByAddress_;  // page address -> entry
};

}  // namespace flvgrab::cli
