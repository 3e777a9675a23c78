/*
 * Records which of SIGINT, SIGTERM or SIGHUP arrived in a sig_atomic_t, which the transfer loops
 * poll through Stopping and StopSignal.
 */
#include "StopSignal.h"

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace flvgrab::cli {

namespace {

volatile std::sig_atomic_t stopSignal = 0;

extern "C" void OnStopSignal(int signal) {
    // The handler only stores the number, which is all a handler may safely do with a shared
    // variable.
    stopSignal = signal;
}

}  // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action once the handler runs, so a second identical signal
    // ends the process.
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

bool Stopping() {
    return stopSignal != 0;
}

int StopSignal() {
    return static_cast<int>(stopSignal);
}

}  // namespace flvgrab::cli
