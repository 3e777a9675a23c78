// The parsing service the windows ask: the settings file's, with what the command line gives
// over it.
#pragma once

#include "settings/Settings.h"

#include <string>

namespace flvgrab::app {

// The command line's host and token; empty ones leave the settings file's in force.
void SetServiceOverrides(std::string host, std::string token);

// The parsing service's settings in force: the settings file, then the command line.
ServiceSettings CurrentServiceSettings();

}  // namespace flvgrab::app
