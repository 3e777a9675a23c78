// Where the desktop program keeps its files: its own folder (command files, the explanation
// file, exported addresses) and the user's desktop (downloads).
#pragma once

#include <filesystem>

namespace flvgrab {

// The folder that holds the running executable.
std::filesystem::path ExecutableFolder();

// The executable's folder when it is writable (a build tree); otherwise $XDG_DATA_HOME/flvgrab
// (~/.local/share/flvgrab), created when missing.
std::filesystem::path ProgramFolder();

// The XDG desktop folder (user-dirs.dirs of $XDG_CONFIG_HOME, ~/Desktop when it names none),
// created when missing.
std::filesystem::path DesktopFolder();

// The user's home folder: $HOME, else the password database.
std::filesystem::path HomeFolder();

}  // namespace flvgrab
