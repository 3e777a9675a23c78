// The windows' worker threads: a worker never touches a widget; it posts its results to the
// user-interface thread (UiThread.h). The threads are joined at exit.
#pragma once

#include <functional>

namespace flvgrab::app {

void StartWorker(std::function<void()> work);
void JoinWorkers();

}  // namespace flvgrab::app
