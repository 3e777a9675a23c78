/*
 * Decides where the desktop program keeps its files and finds the home, desktop and documentation
 * folders. ProgramFolderFactsFor gathers facts about the executable's folder from the file system,
 * environment and build. IsPortableRun and ChooseProgramFolder judge only those facts, without
 * touching the disk, and ProgramFolder chains the three and creates the result. DesktopFolder
 * reads the XDG user-dirs file, falling back to ~/Desktop.
 */
#include "files/Folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

fs::path EnvPath(const char* name) {
    const char* value = std::getenv(name);
    // XDG says relative values are to be ignored.
    if (value == nullptr || value[0] != '/') return {};
    return fs::path(value);
}

void CreateFolder(const fs::path& folder) {
    std::error_code ignored;
    fs::create_directories(folder, ignored);
}

// One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop" (shell quoting, $HOME only).
fs::path DesktopFromUserDirs(const fs::path& file, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    fs::path found;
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
            // A backslash is dropped and the character after it kept as it stands; a backslash at
            // the very end stays.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        if (unescaped.rfind("$HOME", 0) == 0) {
            std::string rest = unescaped.substr(5);
            // "$HOMEX" is skipped. "$HOME/Desktop" becomes HOME/Desktop, with relative_path
            // removing the leading slash so the join does not restart at the root.
            if (!rest.empty() && rest[0] != '/') continue;
            found = home / fs::path(rest).relative_path();
        } else if (!unescaped.empty() && unescaped[0] == '/') {
            found = fs::path(unescaped);
        }
    }
    // Later matching lines replace earlier ones. A missing file or no match leaves the path empty,
    // and DesktopFolder then uses ~/Desktop.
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
    // Where /proc/self/exe cannot be read, the current working folder is returned instead.
    if (error) return fs::current_path(error);
    return exe.parent_path();
}

namespace {

// `path` is `folder` or lies inside it (both absolute and normal).
bool IsWithin(const fs::path& path, const fs::path& folder) {
    // An empty or relative folder contains nothing, so an unset install prefix never matches.
    if (folder.empty() || !folder.is_absolute()) return false;
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // the trailing "" of "/usr/"
        // Components are compared whole, so "/usrlocal" is not within "/usr", while "/usr/bin" is.
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Where packages and system administrators put programs.
bool IsSystemFolder(const fs::path& folder) {
    static const std::array<const char*, 11> kSystem = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                        "/lib32", "/lib64", "/libx32", "/opt",
                                                        "/snap",  "/app",   "/nix"};
    for (const char* system : kSystem) {
        if (IsWithin(folder, system)) return true;
    }
    return false;
}

bool InBuildTree(const fs::path& folder) {
    std::error_code error;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        if (fs::exists(at / "CMakeCache.txt", error)) return true;
        // The parent of "/" is "/" itself, so the loop stops here after checking the root.
        if (at == at.root_path()) break;
    }
    return false;
}

fs::path InstallPrefix() {
#ifdef FLVGRAB_INSTALL_PREFIX
    return fs::path(FLVGRAB_INSTALL_PREFIX).lexically_normal();
#else
    return {};
#endif
}

fs::path DocumentationIn(const fs::path& prefix) {
    return prefix / "share" / "doc" / "flvgrab";
}

// An installed layout: PREFIX/bin beside PREFIX/share with the program's own data.
bool InInstallTree(const fs::path& folder) {
    // Only a folder named "bin" can be an install tree; its parent is taken as the prefix.
    if (folder.filename() != "bin") return false;
    const fs::path prefix = folder.parent_path();
    std::error_code error;
    return fs::exists(prefix / "share" / "applications" / "flvgrab.desktop", error) ||
           fs::exists(DocumentationIn(prefix), error);
}

}  // namespace

bool IsPortableRun(const ProgramFolderFacts& facts) {
    const fs::path& folder = facts.executableFolder;
    if (folder.empty() || !facts.writable) return false;
    // A build tree counts as portable even under /usr or the install prefix, since it is checked
    // before those.
    if (facts.buildTree) return true;
    if (facts.installTree || IsWithin(folder, facts.installPrefix) || IsSystemFolder(folder))
        return false;
    // The last rule is that the folder must be owned by the effective user.
    return facts.owner == facts.user;
}

fs::path ChooseProgramFolder(const ProgramFolderFacts& facts) {
    if (IsPortableRun(facts)) return facts.executableFolder;
    return facts.dataHome / "flvgrab";
}

ProgramFolderFacts ProgramFolderFactsFor(const fs::path& executableFolder) {
    ProgramFolderFacts facts;
    facts.executableFolder = executableFolder.lexically_normal();
    facts.user = static_cast<unsigned>(geteuid());
    struct stat st {};
    if (::stat(facts.executableFolder.c_str(), &st) == 0) {
        facts.owner = static_cast<unsigned>(st.st_uid);
    } else {
        // user + 1 differs from user even when it wraps, so a folder that cannot be stat'ed fails
        // the owner test.
        facts.owner = facts.user + 1;  // unknown: not the user's
    }
    facts.writable = access(facts.executableFolder.c_str(), W_OK) == 0;
    facts.buildTree = InBuildTree(facts.executableFolder);
    facts.installTree = InInstallTree(facts.executableFolder);
    facts.installPrefix = InstallPrefix();
    facts.dataHome = EnvPath("XDG_DATA_HOME");
    if (facts.dataHome.empty()) facts.dataHome = HomeFolder() / ".local" / "share";
    return facts;
}

fs::path DocumentationFolder(const fs::path& executableFolder) {
    // Any folder that is not an install tree gets the build's prefix; with none compiled in, that
    // is the relative "share/doc/flvgrab".
    if (InInstallTree(executableFolder)) return DocumentationIn(executableFolder.parent_path());
    return DocumentationIn(InstallPrefix());
}

fs::path ProgramFolder() {
    const fs::path folder = ChooseProgramFolder(ProgramFolderFactsFor(ExecutableFolder()));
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
