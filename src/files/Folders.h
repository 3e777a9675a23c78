// Where the desktop program keeps its files: its own folder (command files, the explanation
// file, exported addresses) and the user's desktop (downloads).
#pragma once

#include <filesystem>

namespace flvgrab {

// The folder that holds the running executable.
std::filesystem::path ExecutableFolder();

// What decides where the desktop program keeps its own files.
struct ProgramFolderFacts {
    std::filesystem::path executableFolder;  // absolute, symbolic links resolved
    unsigned user = 0;                       // the effective user
    unsigned owner = 0;                      // the owner of the executable's folder
    bool writable = false;                   // the user may write into that folder
    bool buildTree = false;    // the folder lies in a CMake build tree (CMakeCache.txt above it)
    bool installTree = false;  // the folder is a "bin" beside an installed "share/.../flvgrab"
    std::filesystem::path installPrefix;  // where this build installs (CMAKE_INSTALL_PREFIX)
    std::filesystem::path dataHome;       // $XDG_DATA_HOME, else ~/.local/share
};

// A portable run keeps its files beside the executable: a build tree, or an unpacked folder
// that the user owns and may write to. An installed program never does: one under the install
// prefix or a system folder (/usr, /opt ...; even when root owns it and runs it), in an install
// tree, or in any folder the user does not own.
bool IsPortableRun(const ProgramFolderFacts& facts);

// The executable's folder for a portable run; otherwise dataHome/flvgrab.
std::filesystem::path ChooseProgramFolder(const ProgramFolderFacts& facts);

// The facts of an executable folder, for the user running this process.
ProgramFolderFacts ProgramFolderFactsFor(const std::filesystem::path& executableFolder);

// The desktop program's folder (command files, the explanation file, exported addresses): as
// ChooseProgramFolder says for this process, created when missing. The command line never
// uses it: it writes where its user points it.
std::filesystem::path ProgramFolder();

// Where the documentation (README, screenshots) is installed: share/doc/flvgrab beside the
// executable's "bin" when it is there (so a package installed under /usr finds its own),
// otherwise under the install prefix this build was made for.
std::filesystem::path DocumentationFolder(const std::filesystem::path& executableFolder);

// The XDG desktop folder (user-dirs.dirs of $XDG_CONFIG_HOME, ~/Desktop when it names none),
// created when missing.
std::filesystem::path DesktopFolder();

// The user's home folder: $HOME, else the password database.
std::filesystem::path HomeFolder();

}  // namespace flvgrab
