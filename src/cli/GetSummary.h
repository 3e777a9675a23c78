// What `get` says on stdout at its end: the counts, then "done<TAB>PATH" for every video done
// and "failed<TAB>..." for every other; and the judgement of each video that the counts and the
// exit code share.
#pragma once

#include "GetEntry.h"
#include "engine/Scheduler.h"

#include <filesystem>
#include <ostream>
#include <vector>

namespace flvgrab::cli {

// Whether the video of `entry` (or of the earlier entry of the same page) is done.
bool Succeeded(const std::vector<GetEntry>& entries, const GetEntry& entry,
               const Scheduler& scheduler);

// The summary of `entries`, `videoCount` videos asked for in all.
void PrintSummary(const std::vector<GetEntry>& entries, int videoCount, const Scheduler& scheduler,
                  std::ostream& out);

}  // namespace flvgrab::cli
