/*
 * Hands a download's work to its connections and runs them to the end. Dispatcher starts one
 * StreamWorker thread for a streaming job, otherwise one Worker thread per connection, leaving out
 * connection 0 when plainWorker already runs it on plainThread. It joins every thread, checks that
 * every byte arrived, makes the one final report, closes the target and marks the job ended. Each
 * Worker first finishes a run it may already hold. It then loops under the job mutex, taking a
 * free run or the tail of a slow one, and calls EndRun after each fetch to learn whether to go on.
 */
#include "net/HandOut.h"

#include "net/RetryLoop.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace flvgrab::ranged {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Internals = DownloadJob::Internals;
using RunId = SegmentMap::RunId;

// How often a connection with nothing to do looks again for a tail worth taking.
constexpr auto kIdleLook = 100ms;

// Ends the run a connection held: its blocks that are not whole are free again.
bool EndRun(Internals& job, RunId run, Outcome outcome, bool wholeFile) {
    std::lock_guard lock(job.mutex);
    // The first answer's run ends without a split, so splitPending is cleared and its tail may now
    // be taken over by others.
    if (run == job.plainRun) job.DecideSplit(false);
    // The run's unfinished blocks go back to the map for others; a single-connection job keeps no
    // shared hand-out.
    if (!job.singleConnection) job.map.Release(run);
    job.changed.notify_all();
    // A whole-file transfer ends this worker either way; takerDone tells the dispatcher whether it
    // brought the file complete.
    if (wholeFile) {
        job.takerDone = outcome == Outcome::Complete;
        return false;
    }
    // Leave and Superseded end the worker; any other outcome lets it take another run.
    return outcome != Outcome::Leave && outcome != Outcome::Superseded;
}

}  // namespace

std::unique_ptr<RangeConnection> MakeConnection(const Internals& job) {
    return std::make_unique<RangeConnection>(job.address, job.tuning.connectTimeoutMs,
                                             DownloadReceiveBuffer(job.limiter.get()), job.window);
}

void Worker(Internals& job, int self, std::unique_ptr<RangeConnection> connection,
            std::optional<RunId> first, bool firstWholeFile) {
    // A connection without a handle fails the whole job, not just this worker.
    if (!connection->Usable()) {
        job.Fail("cannot make a connection handle");
        return;
    }
    if (first) {
        bool wholeFile = firstWholeFile;
        const Outcome outcome = FetchRun(*connection, job, self, *first, wholeFile);
        if (!EndRun(job, *first, outcome, wholeFile)) return;
    }
    while (true) {
        RunId run = 0;
        {
            std::unique_lock lock(job.mutex);
            while (true) {
                // Blocks while paused; Resume and Stop both change state and notify changed.
                job.changed.wait(lock, [&] { return job.state != DownloadState::Paused; });
                // Stop, failure, a single-connection job or a complete map end the worker.
                if (job.state != DownloadState::Running || job.singleConnection ||
                    job.map.AllWhole())
                    return;
                // The cap is the connections not yet busy: 4 connections with 3 active runs allow
                // 1.
                std::optional<RunId> taken =
                    job.map.TakeFree(job.connections - job.map.ActiveRuns());
                if (!taken) {
                    const auto now = Clock::now();
                    // The first answer's run is not taken over before its rate has shown.
                    taken = job.map.TakeTail([&](RunId id, const SegmentMap::Run& r) {
                        return !(job.splitPending && id == job.plainRun) &&
                               job.WorthTakingOver(id, r, now);
                    });
                }
                // The new owner's timing starts now with no first byte and 0 bytes, so
                // WorthTakingOver judges it afresh.
                if (taken) {
                    run = *taken;
                    job.Timing(run) = {Clock::now(), {}, 0};
                    break;
                }
                // No free run, no tail worth taking and no run active: no connection could do
                // anything more.
                if (job.map.ActiveRuns() == 0) return;  // nothing left that anyone could do
                // A tail may become worth taking as time passes, so it looks again after kIdleLook
                // even without a notify.
                job.changed.wait_for(lock, kIdleLook);
            }
        }
        bool wholeFile = false;
        const Outcome outcome = FetchRun(*connection, job, self, run, wholeFile);
        if (!EndRun(job, run, outcome, wholeFile)) return;
    }
}

// The shared_ptr keeps the job alive while every thread holds only a reference to its internals.
void Dispatcher(std::shared_ptr<DownloadJob> keep) {
    Internals& job = keep->internals();
    std::vector<std::thread> workers;
    // The length request's connection, when adopted, is connection 0 and runs on its own thread.
    if (job.streaming && !job.plainWorker) {
        const std::int64_t from = job.resumed;
        workers.emplace_back([&job, from] {
            StreamWorker(job, MakeConnection(job), from, false, "the answer ended early", true);
        });
    }
    // With plainWorker, connection 0 already runs on plainThread, which is joined below.
    for (int i = job.plainWorker ? 1 : 0; !job.streaming && i < job.connections; ++i) {
        try {
            workers.emplace_back([&job, i] { Worker(job, i, MakeConnection(job), std::nullopt); });
        } catch (const std::system_error& e) {
            job.Fail(std::string("cannot start a connection: ") + e.what());
            break;
        }
    }
    for (std::thread& worker : workers) worker.join();
    if (job.plainThread.joinable()) job.plainThread.join();

    DownloadState state;
    std::int64_t downloaded;
    Clock::time_point lastReport;
    {
        std::lock_guard lock(job.mutex);
        // A job still going is complete only if its mode's own test holds and the byte count
        // equals the total length.
        if (job.Going()) {
            const bool complete = job.streaming          ? job.streamDone
                                  : job.singleConnection ? job.takerDone
                                                         : job.map.AllWhole();
            if (!complete || job.downloaded != job.totalLength)
                job.FailLocked("not every byte of the file arrived");
        }
        state = job.state;
        downloaded = job.downloaded;
        lastReport = job.lastReport;
    }
    // A stop that was asked for makes no report.
    if (state == DownloadState::Failed) {
        job.handler(kReportFailed, 0, 0);
    } else if (state != DownloadState::StopRequested) {
        // The finished report comes no sooner than finishedReportGap after the last progress
        // report.
        std::this_thread::sleep_until(lastReport + job.tuning.finishedReportGap);
        job.handler(kReportFinished, job.totalLength, downloaded);
    }
    // fd becomes -1 under the lock so that the DownloadJob destructor does not close it a second
    // time.
    close(job.fd);
    std::lock_guard lock(job.mutex);
    job.fd = -1;
    // ended is set last; endChanged wakes Wait and WaitFor.
    job.ended = true;
    job.changed.notify_all();
    job.endChanged.notify_all();
}

}  // namespace flvgrab::ranged
