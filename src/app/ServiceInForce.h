// The parsing service in force for the windows: the settings file's, with what the command line
// gives over it. (The exchange with the service itself is resolve/ParsingService.)
#pragma once

#include "settings/Settings.h"

#include <string>

namespace flvgrab::app {

// The command line's host and token; empty ones leave the settings file's in force.
void SetServiceOverrides(std::string host, std::string token);

// The parsing service's settings in force: the settings file, then the command line.
ServiceSettings CurrentServiceSettings();

}  // namespace flvgrab::app
