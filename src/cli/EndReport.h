// How a video of `get` ended, said once on stderr as soon as it has: joined (and the joiner's
// note), failed and where its work is kept, or why it never reached the scheduler.
#pragma once

#include "GetEntry.h"
#include "ProgressLine.h"
#include "engine/Scheduler.h"

namespace flvgrab::cli {

// Says the end of `entry` unless it has been said or the video has not ended yet.
void ReportEnd(GetEntry& entry, const Scheduler& scheduler, ProgressLine& line);

}  // namespace flvgrab::cli
