#include "GetSummary.h"

#include "text/TerminalSafe.h"

namespace flvgrab::cli {

namespace fs = std::filesystem;

namespace {

// The entry whose video stands for `entry`: itself, or the earlier entry of the same page.
const GetEntry& Own(const std::vector<GetEntry>& entries, const GetEntry& entry) {
    return entry.sameAs >= 0 ? entries[static_cast<std::size_t>(entry.sameAs)] : entry;
}

// What a video done left: the joined file, its single segment, or the folder of its segments.
fs::path Result(const std::vector<GetEntry>& entries, const GetEntry& entry,
                const Scheduler& scheduler) {
    const auto video = scheduler.VideoAt(Own(entries, entry).scheduled);
    if (video->State() == VideoState::Joined) return video->JoinedFile();
    if (video->FileCount() == 1) return video->Plan().files.front();
    return video->Plan().files.front().parent_path();
}

}  // namespace

bool Succeeded(const std::vector<GetEntry>& entries, const GetEntry& entry,
               const Scheduler& scheduler) {
    const GetEntry& own = Own(entries, entry);
    return own.scheduled >= 0 && flvgrab::Succeeded(scheduler.VideoAt(own.scheduled)->State());
}

void PrintSummary(const std::vector<GetEntry>& entries, int videoCount, const Scheduler& scheduler,
                  std::ostream& out) {
    int done = 0;
    for (const GetEntry& entry : entries) done += Succeeded(entries, entry, scheduler) ? 1 : 0;
    const int failed = static_cast<int>(entries.size()) - done;
    out << done << " of " << videoCount << (videoCount == 1 ? " video" : " videos") << " done";
    if (failed > 0) out << ", " << failed << " failed";
    if (static_cast<int>(entries.size()) < videoCount)
        out << ", " << videoCount - static_cast<int>(entries.size()) << " not started";
    out << "\n";
    // Titles, addresses and messages come from the web: shown with their controls escaped.
    for (const GetEntry& entry : entries) {
        const GetEntry& own = Own(entries, entry);
        if (Succeeded(entries, entry, scheduler)) {
            out << "done\t" << TerminalSafe(Result(entries, entry, scheduler).string()) << "\n";
        } else {
            out << "failed\t" << TerminalSafe(TerminalSafe(own.what) + ": " + own.message) << "\n";
        }
    }
    out << std::flush;
}

}  // namespace flvgrab::cli
