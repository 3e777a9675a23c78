// The user-interface thread: work posted to it from any thread, and pauses that keep it
// processing window events.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>

namespace flvgrab::app {

// Runs `apply` on the user-interface thread if `window` still exists then. Callable from any
// thread; the QPointer must have been made on the user-interface thread.
void PostToWindow(const QPointer<QObject>& window, std::function<void()> apply);

// Runs `apply` on the user-interface thread. Callable from any thread.
void PostToUi(std::function<void()> apply);

// Waits `milliseconds` while processing window events, as the download and join sequences
// pause.
void PauseProcessingEvents(int milliseconds);

}  // namespace flvgrab::app
