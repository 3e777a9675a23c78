/*
 * Runs a Scheduler from one thread under a progress line. RunEvents is a mutex-guarded queue that
 * the scheduler's handler may fill from any thread; the driver's loop empties it and passes each
 * event to onEvent. Each pass of RunUntil steps the scheduler, hands on events, tests the
 * condition, shows progress and waits up to 100 ms for a change. On a stop signal it stops the
 * scheduler and steps it until idle before returning false.
 */
#include "RunDriver.h"

#include "StopSignal.h"

namespace flvgrab::cli {

namespace {

constexpr auto kShowPeriod = std::chrono::milliseconds(100);

}  // namespace

std::function<void(const RunEvent&)> RunEvents::Handler() {
    // The handler captures this, so the RunEvents must outlive every scheduler that holds the
    // handler.
    return [this](const RunEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    };
}

std::vector<RunEvent> RunEvents::Take() {
    std::lock_guard lock(mutex_);
    // The queue is copied and cleared under the lock, so onEvent later runs without the lock held
    // and the scheduler's threads are not blocked by it.
    std::vector<RunEvent> taken(events_.begin(), events_.end());
    events_.clear();
    return taken;
}

RunDriver::RunDriver(Scheduler& scheduler, RunEvents& events, ProgressLine& line)
    : scheduler_(scheduler), events_(events), line_(line) {}

void RunDriver::TakeEvents() {
    for (const RunEvent& event : events_.Take()) {
        if (onEvent) onEvent(event);
    }
}

void RunDriver::Show(bool force) {
    const RunProgress progress = scheduler_.Progress();
    // The speed comes from progress.fetched, while the percent and sizes below come from total and
    // done.
    meter_.Add(SpeedMeter::Clock::now(), progress.fetched);
    line_.Update((head ? head() : std::string()) +
                     FilesText(progress.running, progress.wholeFiles, progress.files) + "  " +
                     TransferText(progress.total, progress.done, meter_.BytesPerSecond()),
                 force);
}

bool RunDriver::RunUntil(const std::function<bool()>& until) {
    for (;;) {
        if (Stopping()) {
            scheduler_.Stop();
            while (!scheduler_.Idle()) {
                scheduler_.Step();
                scheduler_.WaitForChange(kShowPeriod);
            }
            // One more step after the scheduler goes idle, then the events it left are passed on,
            // so onEvent sees them all before the false return.
            scheduler_.Step();
            TakeEvents();
            return false;
        }
        scheduler_.Step();
        TakeEvents();
        // The condition is tested after the pass's events are handled, so it sees their effects. A
        // pass that ends the run shows no progress.
        if (until()) return true;
        Show(false);
        scheduler_.WaitForChange(kShowPeriod);
    }
}

}  // namespace flvgrab::cli
