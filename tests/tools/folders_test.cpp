// The desktop folder from the XDG user-dirs file, and the program's folder.
#include "tools/Folders.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <string>

namespace flvgrab {
namespace {

namespace fs = std::filesystem;

// Points HOME and XDG_CONFIG_HOME at a temporary folder for one test.
class FoldersTest : public ::testing::Test {
  protected:
    // The saved values let TearDown restore the environment. The config folder is created first so
    // WriteUserDirs has somewhere to write.
    void SetUp() override {
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        setenv("HOME", temp.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
        fs::create_directories(temp.path() / "config");
    }
    void TearDown() override {
        // A variable absent before the test is unset again, not left set to an empty string.
        for (auto& [name, value] : saved) {
            if (value.has_value()) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void Save(const std::string& name) {
        const char* value = std::getenv(name.c_str());
        // nullopt records that the variable was not set at all, as opposed to set but empty.
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    void WriteUserDirs(const std::string& text) {
        test::WriteFileBytes(temp.path() / "config" / "user-dirs.dirs", text);
    }

    test::TempDir temp;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

// Quoted "$HOME/…" entries resolve under HOME, and comment lines, other keys and leading spaces
// are passed over. An unquoted value or an empty file falls back to HOME/Desktop. Each folder must
// exist after the call.
TEST_F(FoldersTest, DesktopFromUserDirsIsCreatedWhenMissing) {
    struct Case {
        std::string file;
        fs::path expected;  // relative to HOME unless absolute
    } cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/桌面\"\n", "桌面"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n  XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n",
         "My Desk"},
        {"XDG_DESKTOP_DIR=\"/ABS/desk\"\n", "/ABS/desk"},
        {"XDG_DESKTOP_DIR=unquoted\n", "Desktop"},
        {"", "Desktop"},
    };
    for (const Case& c : cases) {
        std::string file = c.file;
        // An absolute expected path is moved under the temporary folder by dropping its root, so
        // no test writes outside it.
        fs::path expected = c.expected.is_absolute() ? temp.path() / c.expected.relative_path()
                                                     : temp.path() / c.expected;
        // Absolute entries are pointed into the temporary folder too.
        if (c.expected.is_absolute()) {
            file = "XDG_DESKTOP_DIR=\"" + expected.string() + "\"\n";
        }
        WriteUserDirs(file);
        EXPECT_EQ(DesktopFolder(), expected) << c.file;
        EXPECT_TRUE(fs::is_directory(expected)) << expected;
    }
}

// With no user-dirs file the result is HOME/Desktop, created on demand.
TEST_F(FoldersTest, DesktopWithoutUserDirsFileIsHomeDesktop) {
    EXPECT_EQ(DesktopFolder(), temp.path() / "Desktop");
    EXPECT_TRUE(fs::is_directory(temp.path() / "Desktop"));
}

TEST_F(FoldersTest, ProgramFolderIsTheWritableExecutableFolder) {
    const fs::path folder = ExecutableFolder();
    // The test binary sits in the executable folder, which confirms the folder was found.
    ASSERT_TRUE(fs::exists(folder / "tools_tests")) << folder;
    // ProgramFolder is only checked when the executable folder is writable.
    if (access(folder.c_str(), W_OK) == 0) {
        EXPECT_EQ(ProgramFolder(), folder);
    }
}

}  // namespace
}  // namespace flvgrab
