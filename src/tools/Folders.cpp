/*
 * Finds the folders the desktop program writes to on Linux, from environment variables, the
 * password database, /proc/self/exe and the XDG user-dirs file. ProgramFolder and DesktopFolder
 * fall back step by step and create the folder they settle on, ignoring any error in doing so;
 * HomeFolder supplies the defaults under the home folder for both.
 */
#include "tools/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

// Unset, empty or relative values give an empty path, which callers take as a sign to use their
// default.
fs::path EnvPath(const char* name) {
    const char* value = std::getenv(name);
    // XDG says relative values are to be ignored.
    if (value == nullptr || value[0] != '/') return {};
    return fs::path(value);
}

// Errors, including a folder that already exists, are ignored; callers get the path either way.
void CreateFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

// One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" (shell quoting, $HOME only).
fs::path DesktopFromUserDirs(const fs::path& file, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    fs::path found;
    // Every matching line overwrites found, so the last one wins; a missing file reads no line and
    // gives an empty path.
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::string key = "XDG_DESKTOP_DIR=";
        if (line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
        value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash keeps the character after it, so \" becomes a quote; a lone backslash at
            // the end is kept.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        // Example: "$HOME/Desktop" leaves "/Desktop", whose relative part joined to home gives
        // home/Desktop; "$HOMEX" is skipped, as is any other relative value.
        if (unescaped.rfind("$HOME", 0) == 0) {
            std::string rest = unescaped.substr(5);
            if (!rest.empty() && rest[0] != '/') continue;
            found = home / fs::path(rest).relative_path();
        } else if (!unescaped.empty() && unescaped[0] == '/') {
            found = fs::path(unescaped);
        }
    }
    // Normalized, so "$HOME/a/../Desktop" ends as home/Desktop; an empty result stays empty and
    // makes DesktopFolder fall back to home/Desktop.
    return found.lexically_normal();
}

}  // namespace

fs::path HomeFolder() {
    fs::path home = EnvPath("HOME");
    if (!home.empty()) return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return fs::path(entry->pw_dir);
    }
    return fs::path("/");
}

fs::path ExecutableFolder() {
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    // When the link cannot be read the working directory is used instead, or an empty path if that
    // fails too.
    if (error) return fs::current_path(error);
    return exe.parent_path();
}

fs::path ProgramFolder() {
    fs::path folder = ExecutableFolder();
    // access checks write permission for the real user; an empty folder goes straight to the data
    // folder.
    if (!folder.empty() && access(folder.c_str(), W_OK) == 0) return folder;
    fs::path data = EnvPath("XDG_DATA_HOME");
    if (data.empty()) data = HomeFolder() / ".local" / "share";
    folder = data / "flvgrab";
    CreateFolder(folder);
    return folder;
}

fs::path DesktopFolder() {
    fs::path home = HomeFolder();
    fs::path config = EnvPath("XDG_CONFIG_HOME");
    if (config.empty()) config = home / ".config";
    fs::path desktop = DesktopFromUserDirs(config / "user-dirs.dirs", home);
    if (desktop.empty()) desktop = home / "Desktop";
    CreateFolder(desktop);
    return desktop;
}

}  // namespace flvgrab
