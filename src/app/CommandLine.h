// The desktop program's command line: the options it shares with flvgrab-cli, read before the
// application object exists, and applied to the core and the browser engine.
#pragma once

#include "options/ProgramOptions.h"

namespace flvgrab::app {

// Reads flvgrab's own options and leaves Qt's alone. Returns false when the program should end
// at once (help printed, or a usage error such as a malformed --proxy); exitCode says with what.
// A proxy's password is overwritten in argv once read.
bool ParseOptions(int argc, char** argv, ProgramOptions& options, int& exitCode);

// Applies the options: the connect-to list for every curl handle, the same routing for the
// browser engine (host resolver rules), the service settings, and the proxy (the option over
// the settings file) for every curl handle and, as far as it can take it, the browser engine.
void ApplyOptions(const ProgramOptions& options);

}  // namespace flvgrab::app
