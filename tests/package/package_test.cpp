// The Debian package: made by CPack from this build tree, it must name the libraries the
// programs need, hold the programs, desktop entry, icon and completion, and run once unpacked
// or installed: flvgrab-cli --version, and a join of two fixture segments with its flvbind.
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr bool kHasGui = FLVGRAB_PACKAGE_HAS_GUI;

class PackageTest : public ::testing::Test {
  protected:
    // Builds the package into the test's folder; returns its path.
    fs::path BuildPackage() {
        const fs::path out = dir_ / "package";
        fs::create_directories(out);
        // gzip rather than xz: the programs of a test tree are large, and only the content counts.
        ProgramResult cpack =
            RunProgram({FLVGRAB_CPACK, "--config", FLVGRAB_CPACK_CONFIG, "-G", "DEB", "-B",
                        out.string(), "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip"});
        EXPECT_EQ(cpack.exitCode, 0) << cpack.out << cpack.err;
        for (const auto& entry : fs::directory_iterator(out))
            if (entry.path().extension() == ".deb") return entry.path();
        ADD_FAILURE() << "no .deb in " << out << "\n" << cpack.out << cpack.err;
        return {};
    }

    static std::string Field(const fs::path& deb, const std::string& name) {
        return RunProgram({"/usr/bin/dpkg-deb", "-f", deb.string(), name}).out;
    }

    // flvgrab-cli --version and a join with flvbind, both from `bin`.
    void RunInstalledPrograms(const fs::path& bin) {
        ProgramResult version = RunProgram({(bin / "flvgrab-cli").string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, "FlvGrab 3.1\n");

        const fs::path media = Sitesim::DefaultFixtures() / "media";
        const fs::path joined = dir_ / "joined.flv";
        ProgramResult join =
            RunProgram({(bin / "flvbind").string(), joined.string(), (media / "lo-00.flv").string(),
                        (media / "lo-01.flv").string()});
        ASSERT_EQ(join.exitCode, 0) << join.err;
        EXPECT_GT(fs::file_size(joined), fs::file_size(media / "lo-00.flv"));
        EXPECT_EQ(RunProgram({"/usr/bin/flvmeta", "--check", "--quiet", joined.string()}).exitCode,
                  0);
        fs::remove(joined);

        // flvgrab-cli merge finds the flvbind installed beside it; data.bat goes to its
        // current directory.
        const fs::path work = dir_ / "work";
        fs::create_directories(work);
        ProgramResult merge =
            RunProgram({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" merge out.flv \"$3\" \"$4\"",
                        "sh", work.string(), (bin / "flvgrab-cli").string(),
                        (media / "lo-00.flv").string(), (media / "lo-01.flv").string()},
                       {{"PATH", "/nonexistent"}});
        EXPECT_EQ(merge.exitCode, 0) << merge.err;
        EXPECT_EQ(
            RunProgram({"/usr/bin/flvmeta", "--check", "--quiet", (work / "out.flv").string()})
                .exitCode,
            0);
        EXPECT_THAT(ReadFileBytes(work / "data.bat"), HasSubstr("flvbind \"out.flv\""));

        if (kHasGui) {
            ProgramResult desktop = RunProgram({(bin / "flvgrab").string(), "--version"},
                                               {{"QT_QPA_PLATFORM", "offscreen"}});
            EXPECT_EQ(desktop.exitCode, 0) << desktop.err;
            EXPECT_THAT(desktop.out, HasSubstr("3.1"));
        }
    }

    TempDir dir_;
};

TEST_F(PackageTest, NamesItsDependenciesHoldsEverythingAndRunsUnpacked) {
    const fs::path deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(Field(deb, "Package"), "flvgrab\n");
    EXPECT_EQ(Field(deb, "Version"), "3.1.0\n");

    // From dpkg-shlibdeps: the libraries the programs are linked with.
    const std::string depends = Field(deb, "Depends");
    std::vector<std::string> needed{"libc6", "libstdc++6", "libcurl4", "libicu", "libre2"};
    if (kHasGui) {
        // The desktop program's own, the browser engine's helper process, which is started
        // rather than linked, and Qt's translations, read at start.
        needed.insert(needed.end(), {"libqt6widgets6", "libqt6webenginewidgets6",
                                     "libqt6webenginecore6-bin", "qt6-translations-l10n"});
    }
    for (const std::string& name : needed) EXPECT_THAT(depends, HasSubstr(name)) << name;

    const std::string contents = RunProgram({"/usr/bin/dpkg-deb", "-c", deb.string()}).out;
    std::vector<std::string> files{"./usr/bin/flvgrab-cli", "./usr/bin/flvbind",
                                   "./usr/share/bash-completion/completions/flvgrab-cli",
                                   "./usr/share/doc/flvgrab/README.md"};
    if (kHasGui) {
        files.insert(files.end(), {"./usr/bin/flvgrab", "./usr/share/applications/flvgrab.desktop",
                                   "./usr/share/icons/hicolor/scalable/apps/flvgrab.svg",
                                   "./usr/share/icons/hicolor/256x256/apps/flvgrab.png",
                                   "./usr/share/doc/flvgrab/mpegts.js/LICENSE"});
    }
    for (const std::string& file : files) EXPECT_THAT(contents, HasSubstr(file)) << file;

    const fs::path root = dir_ / "root";
    ProgramResult unpack = RunProgram({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    RunInstalledPrograms(root / "usr" / "bin");

    const std::string completion =
        ReadFileBytes(root / "usr/share/bash-completion/completions/flvgrab-cli");
    EXPECT_THAT(completion, HasSubstr("complete -F _flvgrab_cli flvgrab-cli"));
    if (kHasGui) {
        const std::string entry = ReadFileBytes(root / "usr/share/applications/flvgrab.desktop");
        EXPECT_THAT(entry, HasSubstr("\nExec=flvgrab\n"));
        EXPECT_THAT(entry, HasSubstr("\nIcon=flvgrab\n"));
    }
}

// Installs into the machine itself: only on a throw-away machine, as root. A package that was
// not installed before is removed again afterwards.
TEST_F(PackageTest, InstallsWithDpkgAndRuns) {
    if (geteuid() != 0) GTEST_SKIP() << "installing with dpkg needs root";
    if (!fs::exists("/usr/bin/dpkg")) GTEST_SKIP() << "dpkg is not available";
    const bool installedBefore =
        RunProgram({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "flvgrab"}).out ==
        "install ok installed";
    const fs::path deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    ProgramResult install = RunProgram({"/usr/bin/dpkg", "-i", deb.string()});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_EQ(RunProgram({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "flvgrab"}).out,
              "install ok installed");
    RunInstalledPrograms("/usr/bin");
    if (!installedBefore) {
        ProgramResult remove = RunProgram({"/usr/bin/dpkg", "-r", "flvgrab"});
        EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
        EXPECT_FALSE(fs::exists("/usr/bin/flvgrab-cli"));
    }
}

}  // namespace
}  // namespace flvgrab::test
