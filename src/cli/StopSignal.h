// Ctrl-C (and SIGTERM, SIGHUP) for the commands that run transfers: the first one asks for a
// clean stop, which keeps the partial work for the next run; the handler is reset by then, so a
// second one ends the process at once (the partial work and its control record stay valid).
#pragma once

namespace flvgrab::cli {

void CatchStopSignals();
bool Stopping();
// The signal that asked for the stop, 0 while none did.
int StopSignal();

}  // namespace flvgrab::cli
