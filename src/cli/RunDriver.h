// The loop that runs a Scheduler under one progress line, for `get` and `batch`: it takes the
// scheduler's events on its own thread, shows the progress and stops the run at a stop signal.
#pragma once

#include "ProgressLine.h"
#include "engine/Scheduler.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace flvgrab::cli {

// Collects a Scheduler's events from any thread, for the loop to take on its own.
class RunEvents {
  public:
    std::function<void(const RunEvent&)> Handler();
    std::vector<RunEvent> Take();

  private:
    std::mutex mutex_;
    std::deque<RunEvent> events_;
};

class RunDriver {
  public:
    RunDriver(Scheduler& scheduler, RunEvents& events, ProgressLine& line);

    // Shown before the run's own progress ("video 1/2  ").
    std::function<std::string()> head;
    // Every event, on the loop's thread.
    std::function<void(const RunEvent&)> onEvent;

    // Steps the run until `until()` holds. A stop signal stops the run, waits until its
    // transfers have ended and returns false.
    bool RunUntil(const std::function<bool()>& until);
    // Shows the progress now.
    void Show(bool force);

  private:
    void TakeEvents();

    Scheduler& scheduler_;
    RunEvents& events_;
    ProgressLine& line_;
    SpeedMeter meter_;
};

}  // namespace flvgrab::cli
