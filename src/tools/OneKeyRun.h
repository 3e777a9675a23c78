// The one-key download run without widgets: which row downloads next and where its file goes,
// when the run is over, what is merged and what may be deleted afterwards. The window (and the
// command line) drive it from their timers and show what it decides.
#pragma once

#include "text/Text.h"

#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab {

// The folder that receives a video's files: the desktop, then the caption without spaces,
// made a safe name.
std::filesystem::path DownloadFolderFor(const std::filesystem::path& desktop, const Text& caption);
// Segment k (from 0) of a video: "k.flv" in its folder.
std::filesystem::path SegmentFileFor(const std::filesystem::path& folder, int k);
// The joined file: the folder's own name with ".flv", inside the folder.
std::filesystem::path MergedFileFor(const std::filesystem::path& folder);

class OneKeyRun {
  public:
    // Taken when the run starts: the rows' addresses (column 0, top first) and the caption.
    OneKeyRun(const std::filesystem::path& desktop, const Text& caption,
              std::vector<Text> addresses);

    int FileCount() const { return static_cast<int>(addresses_.size()); }
    // 1-based number of the row started last; FileCount() at the end; 0 before the first.
    int CurrentFileNumber() const { return currentFileNumber_; }
    const std::filesystem::path& DownloadFolder() const { return folder_; }
    bool RowStarted(int row) const { return started_.at(static_cast<std::size_t>(row)); }
    bool Finished() const { return finished_; }

    enum class Action {
        None,           // a download is under way, or nothing is left to do
        StartDownload,  // start row `row`: its address into `target`
        Finish,         // every row has been downloaded: merge and close (once)
    };
    struct Step {
        Action action = Action::None;
        int row = -1;  // 0-based
        Text address;
        std::filesystem::path target;
    };

    // One tick of the sequencing timer. downloadRunning: a started download has not yet been
    // seen to end. A row returned by StartDownload counts as started from then on.
    Step SequenceTick(bool downloadRunning);

    // Merging is done only when asked for and there is more than one segment.
    bool ShouldMerge(bool autoMerge) const { return autoMerge && FileCount() > 1; }
    std::filesystem::path MergedFile() const { return MergedFileFor(folder_); }
    // Segment files 0.flv ... in row order: the joiner's inputs.
    std::vector<std::filesystem::path> SegmentFiles() const;

    // The segment files to delete after a merge: none unless deletion was asked for, the joiner
    // reported success and its output exists.
    std::vector<std::filesystem::path> FilesToDelete(bool deleteSources, bool joinerSucceeded,
                                                     bool outputExists) const;

  private:
    std::filesystem::path folder_;
    std::vector<Text> addresses_;
    std::vector<bool> started_;
    int currentFileNumber_ = 0;
    bool finished_ = false;
};

}  // namespace flvgrab
