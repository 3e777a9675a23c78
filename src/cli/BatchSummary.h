// What `batch` says on stdout at its end: one line per address line, "line L<TAB>outcome<TAB>
// file, address or message", then the counts and the folder of the files.
#pragma once

#include "engine/BatchRun.h"

#include <ostream>

namespace flvgrab::cli {

void PrintBatchSummary(const BatchRun& run, std::ostream& out);

}  // namespace flvgrab::cli
