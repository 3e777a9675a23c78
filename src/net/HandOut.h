// The hand-out of a download's work and its threads: each connection takes runs of missing
// blocks (or the untouched tail of a slow one) until nothing is left that it could do; the
// dispatcher starts the connections, waits for them all, and makes the one end report.
#pragma once

#include "net/JobState.h"
#include "net/RangeConnection.h"

#include <memory>
#include <optional>

namespace flvgrab::ranged {

// A new connection for the job's address, with the job's time-outs and receive buffer.
std::unique_ptr<RangeConnection> MakeConnection(const DownloadJob::Internals& job);

// One connection: fetches `first` (a run it holds already) to its end, then takes runs until
// nothing is left that it could do.
void Worker(DownloadJob::Internals& job, int self, std::unique_ptr<RangeConnection> connection,
            std::optional<SegmentMap::RunId> first, bool firstWholeFile = false);

// Runs the job's connections on threads of their own (beside the length request's, when it was
// adopted), then reports the end and closes the target. Holds the job until then.
void Dispatcher(std::shared_ptr<DownloadJob> keep);

}  // namespace flvgrab::ranged
