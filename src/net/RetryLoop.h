// A connection's retry loops: the rest of a run, or a stream, asked for again from where a try
// stopped until it is whole, with a growing back-off after tries that bring nothing.
#pragma once

#include "net/JobState.h"
#include "net/RangeConnection.h"
#include "net/RunTry.h"

#include <cstdint>
#include <memory>
#include <string>

namespace flvgrab::ranged {

// Fetches the rest of a run over the connection, asking again from where a try stopped.
// `wholeFile` is set when the connection took the whole file over.
Outcome FetchRun(RangeConnection& connection, DownloadJob::Internals& job, int worker,
                 SegmentMap::RunId run, bool& wholeFile);

// After a stream's try: whether it ended complete; otherwise asks again, from where it stopped
// when the server takes ranges, else from byte 0, until tries in a row bring nothing.
// Only a try that gets further than any before counts as progress: a server without ranges that
// cuts every answer at the same place would otherwise be asked forever.
void StreamWorker(DownloadJob::Internals& job, std::unique_ptr<RangeConnection> connection,
                  std::int64_t pos, bool complete, const std::string& firstWhy, bool gained);

}  // namespace flvgrab::ranged
