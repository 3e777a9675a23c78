// The desktop folder from the XDG user-dirs file, and the program's folder.
#include "files/Folders.h"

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
    void SetUp() override {
        Save("HOME");
        Save("XDG_CONFIG_HOME");
        Save("XDG_DATA_HOME");
        unsetenv("XDG_DATA_HOME");
        setenv("HOME", temp.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (temp.path() / "config").c_str(), 1);
        fs::create_directories(temp.path() / "config");
    }
    void TearDown() override {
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
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    void WriteUserDirs(const std::string& text) {
        test::WriteFileBytes(temp.path() / "config" / "user-dirs.dirs", text);
    }

    test::TempDir temp;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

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

TEST_F(FoldersTest, DesktopWithoutUserDirsFileIsHomeDesktop) {
    EXPECT_EQ(DesktopFolder(), temp.path() / "Desktop");
    EXPECT_TRUE(fs::is_directory(temp.path() / "Desktop"));
}

// Where the desktop program keeps its files, by executable folder, user and owner.
TEST(ProgramFolderRule, PortableOnlyInABuildTreeOrAnUnpackedFolderOfTheUsers) {
    constexpr unsigned kRoot = 0;
    constexpr unsigned kAlice = 1000;
    constexpr unsigned kBob = 1001;
    struct Case {
        const char* name;
        const char* folder;
        unsigned user;
        unsigned owner;
        bool writable;
        bool buildTree;
        bool installTree;
        const char* expected;  // "beside": the executable's folder; else under the data home
    } cases[] = {
        // Installed by the package: root owns /usr/bin and may write there, yet it is installed.
        {"PackageRunByRoot", "/usr/bin", kRoot, kRoot, true, false, false, "data"},
        {"PackageRunByUser", "/usr/bin", kAlice, kRoot, false, false, false, "data"},
        {"PrefixRunByRoot", "/usr/local/bin", kRoot, kRoot, true, false, false, "data"},
        {"OptRunByRoot", "/opt/flvgrab/bin", kRoot, kRoot, true, false, false, "data"},
        // Installed into the user's own prefix: owned and writable, still installed.
        {"InstallTreeOfTheUser", "/home/alice/.local/bin", kAlice, kAlice, true, false, true,
         "data"},
        {"UnderTheInstallPrefix", "/home/alice/apps/bin", kAlice, kAlice, true, false, false,
         "data"},
        // Unpacked where the user owns it: portable, root included.
        {"UnpackedByUser", "/home/alice/flvgrab-3.1", kAlice, kAlice, true, false, false, "beside"},
        {"UnpackedByRoot", "/root/flvgrab-3.1", kRoot, kRoot, true, false, false, "beside"},
        {"UnpackedButReadOnly", "/home/alice/flvgrab-3.1", kAlice, kAlice, false, false, false,
         "data"},
        // Someone else's folder, even a writable one.
        {"AnotherUsersFolder", "/home/bob/flvgrab", kAlice, kBob, true, false, false, "data"},
        {"AnotherUsersFolderAsRoot", "/home/bob/flvgrab", kRoot, kBob, true, false, false, "data"},
        {"SharedWritableFolder", "/srv/tools", kAlice, kRoot, true, false, false, "data"},
        // A build tree is portable wherever it is, as long as it can be written.
        {"BuildTree", "/home/alice/src/flvgrab/build/dev/src/app", kAlice, kAlice, true, true,
         false, "beside"},
        {"BuildTreeUnderUsr", "/usr/src/flvgrab/build/src/app", kRoot, kRoot, true, true, false,
         "beside"},
        {"BuildTreeReadOnly", "/home/bob/build/src/app", kAlice, kBob, false, true, false, "data"},
        // Look-alikes of system folders are not system folders.
        {"UsrLookAlike", "/usr2/bin", kAlice, kAlice, true, false, false, "beside"},
    };
    for (const Case& c : cases) {
        ProgramFolderFacts facts;
        facts.executableFolder = c.folder;
        facts.user = c.user;
        facts.owner = c.owner;
        facts.writable = c.writable;
        facts.buildTree = c.buildTree;
        facts.installTree = c.installTree;
        facts.installPrefix = "/home/alice/apps";
        facts.dataHome = "/home/x/.local/share";
        const fs::path expected = std::string(c.expected) == "beside"
                                      ? fs::path(c.folder)
                                      : fs::path("/home/x/.local/share/flvgrab");
        EXPECT_EQ(ChooseProgramFolder(facts), expected) << c.name;
        EXPECT_EQ(IsPortableRun(facts), std::string(c.expected) == "beside") << c.name;
    }
}

TEST_F(FoldersTest, FactsOfTheTestsOwnFolderAndTheDataHome) {
    const ProgramFolderFacts facts = ProgramFolderFactsFor(ExecutableFolder());
    ASSERT_TRUE(fs::exists(facts.executableFolder / "files_tests")) << facts.executableFolder;
    // The tests run from their build tree, which is theirs: the program's folder is beside them.
    EXPECT_TRUE(facts.buildTree);
    EXPECT_FALSE(facts.installTree);
    EXPECT_FALSE(facts.installPrefix.empty());
    EXPECT_EQ(ProgramFolder(), facts.executableFolder);
    EXPECT_EQ(facts.dataHome, temp.path() / ".local" / "share");
    setenv("XDG_DATA_HOME", (temp.path() / "data").c_str(), 1);
    EXPECT_EQ(ProgramFolderFactsFor(ExecutableFolder()).dataHome, temp.path() / "data");
    // XDG says relative values are to be ignored.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    EXPECT_EQ(ProgramFolderFactsFor(ExecutableFolder()).dataHome, temp.path() / ".local" / "share");
}

TEST_F(FoldersTest, AnUnpackedFolderIsPortableUntilItsShareFolderSaysInstalled) {
    const fs::path prefix = temp.path() / "prefix";
    fs::create_directories(prefix / "bin");
    ProgramFolderFacts facts = ProgramFolderFactsFor(prefix / "bin");
    EXPECT_EQ(facts.owner, facts.user);
    EXPECT_TRUE(facts.writable);
    EXPECT_FALSE(facts.buildTree);
    EXPECT_FALSE(facts.installTree);
    EXPECT_EQ(ChooseProgramFolder(facts), prefix / "bin");

    fs::create_directories(prefix / "share" / "doc" / "flvgrab");
    facts = ProgramFolderFactsFor(prefix / "bin");
    EXPECT_TRUE(facts.installTree);
    EXPECT_EQ(ChooseProgramFolder(facts), temp.path() / ".local" / "share" / "flvgrab");
}

}  // namespace
}  // namespace flvgrab
