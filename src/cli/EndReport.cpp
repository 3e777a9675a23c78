/*
 * Turns a GetEntry, together with its video's state when it reached the scheduler, into one stderr
 * line printed over the progress line. It then marks the entry reported, so later calls print
 * nothing. Entries with no scheduler index print the message they already carry. A scheduled video
 * that is still Downloading or Ready is left for a later call, unless a stop is under way. GetRun
 * calls this on each VideoEnded event and again for every entry at the end of the run.
 */
#include "EndReport.h"

#include "GetMessages.h"
#include "StopSignal.h"
#include "text/TerminalSafe.h"

namespace flvgrab::cli {

namespace fs = std::filesystem;

void ReportEnd(GetEntry& entry, const Scheduler& scheduler, ProgressLine& line) {
    if (entry.reported) return;
    // A negative index means the page or the planner ended the video first, and entry.message
    // already says why.
    if (entry.scheduled < 0) {
        entry.reported = true;
        Say(line, entry.counter + ": " + TerminalSafe(entry.what) + ": " + entry.message);
        return;
    }
    const auto video = scheduler.VideoAt(entry.scheduled);
    // The folder is the parent of the plan's first file, so this expects the plan to hold at least
    // one file.
    const fs::path folder = video->Plan().files.front().parent_path();
    const VideoState state = video->State();
    switch (state) {
        case VideoState::Downloading:
        case VideoState::Ready:
            // Leaving reported false lets the end-of-run pass call this again and report the video
            // then.
            if (!Stopping() && !scheduler.Stopping()) return;  // not ended yet
            entry.message = "stopped; its work is kept in " + Quoted(folder);
            break;
        case VideoState::Joined:
            entry.reported = true;
            Say(line, entry.counter + ": joined " + Quoted(video->JoinedFile()));
            if (const std::string note = video->JoinNote(); !note.empty())
                Say(line, entry.counter + ": note: " + TerminalSafe(note));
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
    Say(line, entry.counter + ": " + TerminalSafe(entry.what) + ": " + entry.message);
}

}  // namespace flvgrab::cli
