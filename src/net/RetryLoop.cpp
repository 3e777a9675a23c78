#include "net/RetryLoop.h"

#include "net/StreamTry.h"

#include <algorithm>

namespace flvgrab::ranged {

namespace {

using Clock = std::chrono::steady_clock;
using Internals = DownloadJob::Internals;
using RunId = SegmentMap::RunId;

// After a try that brought nothing: fails the job when that was one try too many in a row (`why`
// says how the last one ended), else waits the back-off, which doubles with each such try up
// to its cap. False when the job is to be left.
bool WaitBeforeAsking(Internals& job, int& idleTries, const std::string& why) {
    if (idleTries >= job.tuning.retries) {
        job.Fail(why + " (" + std::to_string(idleTries + 1) + " tries in a row brought nothing)");
        return false;
    }
    ++idleTries;
    const auto pause = std::min<std::chrono::milliseconds>(
        job.tuning.firstBackOff * (std::int64_t{1} << std::min(idleTries - 1, 20)),
        job.tuning.maxBackOff);
    std::unique_lock lock(job.mutex);
    job.changed.wait_for(lock, pause, [&] { return !job.Going(); });
    return job.Going();
}

}  // namespace

Outcome FetchRun(RangeConnection& connection, Internals& job, int worker, RunId run,
                 bool& wholeFile) {
    std::int64_t pos = 0;
    {
        std::lock_guard lock(job.mutex);
        pos = wholeFile ? job.takerPos : job.map.Get(run).written;
    }
    int idleTries = 0;  // tries in a row that brought nothing
    while (true) {
        std::int64_t end = 0;
        {
            std::lock_guard lock(job.mutex);
            if (!job.Going()) return Outcome::Leave;
            end = wholeFile ? job.totalLength : job.map.Get(run).end;
            if (pos >= end) return Outcome::Complete;
            if (!wholeFile) job.Timing(run) = {Clock::now(), {}, 0};
        }
        // A range that runs to the end of the file asks up to the length itself, one past
        // the last byte, as the servers this was written for expect; the server clips it.
        const std::int64_t last = end == job.totalLength ? job.totalLength : end - 1;
        RunTry t(job, worker, run, pos, last, wholeFile);
        const RangeConnection::Outcome answer = connection.Fetch(pos, last, job.ifRange, t);
        t.Flush();
        if (answer.headSeen && answer.cost.count() > 0) job.SeenRoundTrip(answer.cost);
        if (t.Stopped() && (t.Stop() == Outcome::Superseded || t.Stop() == Outcome::Leave))
            return t.Stop();
        wholeFile = t.WholeFile();
        pos = t.Pos();
        if (t.Stopped() && t.Stop() == Outcome::Complete) continue;
        if (job.leaving) return Outcome::Leave;
        {
            std::lock_guard lock(job.mutex);
            end = wholeFile ? job.totalLength : job.map.Get(run).end;
        }
        if (pos >= end) return Outcome::Complete;

        // The try ended early: the body was short, the connection dropped or went silent, or
        // the answer was one worth asking again for.
        std::string why;
        if (t.Stopped() && !t.Why().empty()) {
            why = t.Why();
        } else if (t.Silent()) {
            why = "nothing arrived for " + std::to_string(job.tuning.silentLimit.count()) +
                  " ms during " + RangeText(pos, last);
        } else if (answer.code != CURLE_OK) {
            why = answer.why + " during " + RangeText(pos, last);
        } else {
            why = "the answer to " + RangeText(pos, last) + " ended " + std::to_string(end - pos) +
                  " bytes short";
        }
        if (t.Gained() > 0) {
            idleTries = 0;  // progress: ask again at once
            continue;
        }
        if (!WaitBeforeAsking(job, idleTries, why)) return Outcome::Leave;
    }
}
void StreamWorker(Internals& job, std::unique_ptr<RangeConnection> connection, std::int64_t pos,
                  bool complete, const std::string& firstWhy, bool gained) {
    int idleTries = 0;
    std::string why = firstWhy;
    std::int64_t furthest = pos;
    while (!complete) {
        if (job.leaving) return;
        if (!gained) {
            if (!WaitBeforeAsking(job, idleTries, why)) return;
        } else {
            idleTries = 0;
        }
        if (!job.rangesTaken) pos = 0;
        const bool ranged = pos > 0;
        {
            std::lock_guard lock(job.mutex);
            job.streamStop.clear();
        }
        StreamTry t(job, pos, ranged);
        const RangeConnection::Outcome answer =
            ranged ? connection->Fetch(pos, kNoRange, job.ifRange, t)
                   : connection->Fetch(kNoRange, 0, {}, t);
        if (job.leaving) return;
        pos = t.Pos();
        gained = pos > furthest;
        furthest = std::max(furthest, pos);
        complete = answer.code == CURLE_OK && t.Why().empty() && answer.headSeen;
        why = !t.Why().empty() ? t.Why()
              : t.Silent()
                  ? "nothing arrived for " + std::to_string(job.tuning.silentLimit.count()) + " ms"
              : answer.code != CURLE_OK ? answer.why
                                        : "the answer ended early";
    }
    StreamEnded(job, pos);
}
}  // namespace flvgrab::ranged
