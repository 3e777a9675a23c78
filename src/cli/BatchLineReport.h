// What `batch` says on stderr about an address line as it goes: what its resolution found and
// what an earlier run left, then how its video ended.
#pragma once

#include "ProgressLine.h"
#include "engine/BatchRun.h"

namespace flvgrab::cli {

// A line has been resolved (blank lines say nothing).
void ReportLineTaken(const BatchRun::Line& resolved, ProgressLine& line);
// A line's video has ended: its joined file, or why it failed; nothing for the other ends.
void ReportLineEnd(const BatchRun& run, const BatchRun::Line& line, ProgressLine& progress);

}  // namespace flvgrab::cli
