// Ctrl-C (and SIGTERM, SIGHUP) for the commands that download: the first one asks for a clean
// stop, which the command sees through Stopping(); the handler is reset by then, so a second one
// ends the process at once. Either way the partial work stays for the next run.
#pragma once

namespace flvgrab::cli {

void CatchStopSignals();
bool Stopping();
// The signal that asked for the stop; 0 while none did.
int StopSignal();

}  // namespace flvgrab::cli
