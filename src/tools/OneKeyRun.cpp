/*
 * Plans a one-key download: each address goes to its own numbered segment file in a folder under
 * the desktop named after the caption, one download at a time, then a single Finish step. Segments
 * are offered for deletion only when asked for and after a join that succeeded and left its file.
 */
#include "tools/OneKeyRun.h"

#include "tools/SafeName.h"

#include <algorithm>
#include <string>

namespace flvgrab {

namespace fs = std::filesystem;

fs::path DownloadFolderFor(const fs::path& desktop, const Text& caption) {
    return desktop / SafeFileNamePart(RemoveSpaces(caption));
}

fs::path SegmentFileFor(const fs::path& folder, int k) {
    return folder / (std::to_string(k) + ".flv");
}

// The joined file is named after its folder: folder desktop/abc gives desktop/abc/abc.flv.
fs::path MergedFileFor(const fs::path& folder) {
    return folder / (folder.filename().string() + ".flv");
}

// started_ takes its size from the member addresses_, giving one flag per address.
OneKeyRun::OneKeyRun(const fs::path& desktop, const Text& caption, std::vector<Text> addresses)
    : folder_(DownloadFolderFor(desktop, caption)),
      addresses_(std::move(addresses)),
      started_(addresses_.size(), false) {}

OneKeyRun::Step OneKeyRun::SequenceTick(bool downloadRunning) {
    Step step;
    if (downloadRunning || finished_) return step;
    for (int i = 1; i <= FileCount(); ++i) {
        // currentFileNumber_ follows the scan, so it ends at the file just started or, once all
        // are started, at the last file.
        currentFileNumber_ = i;
        const auto row = static_cast<std::size_t>(i - 1);
        if (!started_[row]) {
            started_[row] = true;
            step.action = Action::StartDownload;
            step.row = i - 1;
            step.address = addresses_[row];
            step.target = SegmentFileFor(folder_, i - 1);
            return step;
        }
        // Finish comes once, on the first idle tick after every download has been started;
        // finished_ then keeps all later ticks at None.
        if (i == FileCount()) {
            finished_ = true;
            step.action = Action::Finish;
            return step;
        }
    }
    return step;
}

std::vector<fs::path> OneKeyRun::SegmentFiles() const {
    std::vector<fs::path> files;
    for (int k = 0; k < FileCount(); ++k) files.push_back(SegmentFileFor(folder_, k));
    return files;
}

std::vector<fs::path> OneKeyRun::FilesToDelete(bool deleteSources, bool joinerSucceeded,
                                               bool outputExists) const {
    // All three must hold: deletion asked for, the joiner succeeded, and its output exists.
    if (!deleteSources || !joinerSucceeded || !outputExists) return {};
    return SegmentFiles();
}

}  // namespace flvgrab
