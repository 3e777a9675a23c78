// The Debian package: made by CPack from this build tree, it must name the libraries the
// programs need, hold the programs, desktop entry, icon, completion, manual pages and
// changelog, run once unpacked or installed (flvgrab-cli --version, and a join of two fixture
// segments with its flvbind), and pass lintian, Debian's own package checker.
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr bool kHasGui = FLVGRAB_PACKAGE_HAS_GUI;

// Runs of white space (line ends included) as one space, none at either end: text that
// groff has filled compares with the program's own.
std::string Words(const std::string& text) {
    std::string words;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else {
            words += c;
        }
    }
    if (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A manual page as man shows it, in plain ASCII, neither hyphenated nor justified, on lines
// long enough that no option or sentence of the help is broken.
ProgramResult ShowManualPage(const std::vector<std::string>& manArguments) {
    std::vector<std::string> argv{"/usr/bin/man", "--nh", "--nj"};
    argv.insert(argv.end(), manArguments.begin(), manArguments.end());
    return RunProgram(argv, {{"LC_ALL", "C"},
                             {"MANWIDTH", "400"},
                             {"MANPAGER", "cat"},
                             {"PAGER", "cat"},
                             {"MANOPT", ""}});
}

// The commands that `flvgrab-cli --help` lists.
std::vector<std::string> ListedCommands(const std::string& help) {
    std::vector<std::string> commands;
    bool inList = false;
    for (const std::string& line : Lines(help)) {
        if (line == "Subcommands:") {
            inList = true;
        } else if (inList && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (inList) {
            break;
        }
    }
    return commands;
}

// The long options (--name) in a help text's option lines.
std::vector<std::string> LongOptions(const std::string& help) {
    std::vector<std::string> options;
    for (const std::string& line : Lines(help)) {
        if (!line.starts_with("  -")) continue;
        const std::string names = line.substr(0, line.find("  ", 2));
        for (size_t at = names.find("--"); at != std::string::npos; at = names.find("--", at)) {
            size_t end = at + 2;
            while (end < names.size() &&
                   (std::islower(static_cast<unsigned char>(names[end])) ||
                    std::isdigit(static_cast<unsigned char>(names[end])) || names[end] == '-'))
                ++end;
            if (end > at + 2) options.push_back(names.substr(at, end - at));
            at = end;
        }
    }
    return options;
}

// A section of a page man has shown: from its heading to the next one (headings start their
// line; the text is indented).
std::string Section(const std::string& page, const std::string& heading) {
    const size_t at = page.find("\n" + heading + "\n");
    if (at == std::string::npos) return {};
    size_t end = at + heading.size() + 2;
    while (end < page.size() &&
           !(page[end - 1] == '\n' && std::isupper(static_cast<unsigned char>(page[end]))))
        ++end;
    return page.substr(at + 1, end - at - 1);
}

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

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

        // flvgrab-cli join finds the flvbind installed beside it; data.bat goes to its
        // current directory.
        const fs::path work = dir_ / "work";
        fs::create_directories(work);
        ProgramResult joinRun =
            RunProgram({"/bin/sh", "-c", "cd \"$1\" && exec \"$2\" join out.flv \"$3\" \"$4\"",
                        "sh", work.string(), (bin / "flvgrab-cli").string(),
                        (media / "lo-00.flv").string(), (media / "lo-01.flv").string()},
                       {{"PATH", "/nonexistent"}});
        EXPECT_EQ(joinRun.exitCode, 0) << joinRun.err;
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

    // The manual pages of the unpacked package follow the programs' own help: flvgrab-cli's
    // describes every command (completion too) with its options, flvbind's holds its help,
    // flvgrab's names every option the program takes.
    void CheckManualPages(const fs::path& root) {
        const fs::path bin = root / "usr/bin";
        const fs::path man1 = root / "usr/share/man/man1";

        const std::string cliHelp = RunProgram({(bin / "flvgrab-cli").string(), "--help"}).out;
        std::vector<std::string> commands = ListedCommands(cliHelp);
        ASSERT_THAT(commands, ::testing::IsSupersetOf({"analyze", "get", "batch", "fetch", "join"}))
            << cliHelp;
        commands.push_back("completion");
        ProgramResult cliPage = ShowManualPage({"-l", (man1 / "flvgrab-cli.1.gz").string()});
        ASSERT_EQ(cliPage.exitCode, 0) << cliPage.err;
        EXPECT_EQ(cliPage.err, "");
        EXPECT_THAT(cliPage.out, HasSubstr("flvgrab-cli - download the segments of online videos"));
        EXPECT_THAT(cliPage.out, HasSubstr("\nEXIT STATUS\n"));
        EXPECT_THAT(cliPage.out, HasSubstr("\nEXAMPLES\n"));
        const std::string cliOptions = Section(cliPage.out, "OPTIONS");
        for (const std::string& option : LongOptions(cliHelp))
            EXPECT_THAT(cliOptions, HasSubstr(option)) << "flvgrab-cli " << option;
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            const std::string help =
                RunProgram({(bin / "flvgrab-cli").string(), command, "--help"}).out;
            ASSERT_FALSE(help.empty());
            // The command's own section: the first line of its help, its options, and its
            // examples word for word.
            const std::string section = Section(cliPage.out, "COMMAND " + Upper(command));
            ASSERT_FALSE(section.empty()) << cliPage.out;
            EXPECT_THAT(section, HasSubstr("\n       " + help.substr(0, help.find('\n')) + "\n"));
            for (const std::string& option : LongOptions(help))
                EXPECT_THAT(section, HasSubstr(option)) << option;
            for (const std::string& line : Lines(help)) {
                if (line.starts_with("  flvgrab-cli ") || line.starts_with("  source ")) {
                    EXPECT_THAT(Words(section), HasSubstr(Words(line)));
                }
            }
        }

        const std::string bindHelp = RunProgram({(bin / "flvbind").string(), "--help"}).out;
        ProgramResult bindPage = ShowManualPage({"-l", (man1 / "flvbind.1.gz").string()});
        ASSERT_EQ(bindPage.exitCode, 0) << bindPage.err;
        EXPECT_EQ(bindPage.err, "");
        EXPECT_THAT(bindPage.out, HasSubstr("flvbind OUTPUT INPUT..."));
        // The help's text after its usage line, as one paragraph.
        EXPECT_THAT(Words(bindPage.out), HasSubstr(Words(bindHelp.substr(bindHelp.find('\n')))));
        EXPECT_THAT(bindPage.out, HasSubstr("\nEXIT STATUS\n"));
        EXPECT_THAT(bindPage.out, HasSubstr("\nEXAMPLES\n"));

        if (kHasGui) {
            ProgramResult help = RunProgram({(bin / "flvgrab").string(), "--help"},
                                            {{"QT_QPA_PLATFORM", "offscreen"}});
            ASSERT_EQ(help.exitCode, 0) << help.err;
            const std::vector<std::string> options = LongOptions(help.out);
            ASSERT_THAT(options, ::testing::Contains("--proxy")) << help.out;
            ProgramResult page = ShowManualPage({"-l", (man1 / "flvgrab.1.gz").string()});
            ASSERT_EQ(page.exitCode, 0) << page.err;
            EXPECT_EQ(page.err, "");
            EXPECT_THAT(page.out, HasSubstr("FlvGrab 3.1"));
            const std::string optionSection = Section(page.out, "OPTIONS");
            for (const std::string& option : options)
                EXPECT_THAT(optionSection, HasSubstr(option)) << "flvgrab " << option;
            EXPECT_THAT(page.out, HasSubstr("$XDG_CONFIG_HOME/flvgrab/flvgrab.ini"));
            EXPECT_THAT(page.out, HasSubstr("$XDG_DATA_HOME/flvgrab/"));
        }
    }

    // The changelog is Debian's, compressed, and its latest entry is the package's version.
    void CheckChangelog(const fs::path& root, const fs::path& deb) {
        const fs::path changelog = dir_ / "changelog";
        ProgramResult unzip = RunProgram({"/bin/sh", "-c", "gzip -dc \"$1\" > \"$2\"", "sh",
                                          (root / "usr/share/doc/flvgrab/changelog.gz").string(),
                                          changelog.string()});
        ASSERT_EQ(unzip.exitCode, 0) << unzip.err;
        ProgramResult version =
            RunProgram({"/usr/bin/dpkg-parsechangelog", "-l", changelog.string(), "-S", "Version"});
        ASSERT_EQ(version.exitCode, 0) << version.err;
        EXPECT_EQ(version.out, Field(deb, "Version"));
        ProgramResult entries = RunProgram(
            {"/usr/bin/dpkg-parsechangelog", "-l", changelog.string(), "--all", "-S", "Version"});
        EXPECT_EQ(entries.exitCode, 0) << entries.err;
        // One entry per version.
        std::vector<std::string> versions = Lines(entries.out);
        std::sort(versions.begin(), versions.end());
        EXPECT_EQ(std::adjacent_find(versions.begin(), versions.end()), versions.end())
            << entries.out;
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
    std::vector<std::string> files{"./usr/bin/flvgrab-cli",
                                   "./usr/bin/flvbind",
                                   "./usr/share/bash-completion/completions/flvgrab-cli",
                                   "./usr/share/doc/flvgrab/README.md",
                                   "./usr/share/doc/flvgrab/changelog.gz",
                                   "./usr/share/man/man1/flvgrab-cli.1.gz",
                                   "./usr/share/man/man1/flvbind.1.gz"};
    if (kHasGui) {
        files.insert(files.end(), {"./usr/bin/flvgrab", "./usr/share/applications/flvgrab.desktop",
                                   "./usr/share/icons/hicolor/scalable/apps/flvgrab.svg",
                                   "./usr/share/icons/hicolor/256x256/apps/flvgrab.png",
                                   "./usr/share/doc/flvgrab/mpegts.js/LICENSE",
                                   "./usr/share/man/man1/flvgrab.1.gz"});
    }
    for (const std::string& file : files) EXPECT_THAT(contents, HasSubstr(file)) << file;

    const fs::path root = dir_ / "root";
    ProgramResult unpack = RunProgram({"/usr/bin/dpkg", "-x", deb.string(), root.string()});
    ASSERT_EQ(unpack.exitCode, 0) << unpack.err;
    RunInstalledPrograms(root / "usr" / "bin");
    CheckManualPages(root);
    CheckChangelog(root, deb);
    EXPECT_EQ(Field(deb, "Maintainer"), FLVGRAB_PACKAGE_MAINTAINER "\n");

    const std::string completion =
        ReadFileBytes(root / "usr/share/bash-completion/completions/flvgrab-cli");
    EXPECT_THAT(completion, HasSubstr("complete -F _flvgrab_cli flvgrab-cli"));
    if (kHasGui) {
        const std::string entry = ReadFileBytes(root / "usr/share/applications/flvgrab.desktop");
        EXPECT_THAT(entry, HasSubstr("\nExec=flvgrab\n"));
        EXPECT_THAT(entry, HasSubstr("\nIcon=flvgrab\n"));
    }
}

// lintian as a packager runs it (no overrides, Debian's profile): no error and no warning, for
// the sanitizer builds' package as for a release build's. Notes and informational tags are not
// failures.
TEST_F(PackageTest, PassesLintian) {
    ASSERT_TRUE(fs::exists("/usr/bin/lintian")) << "lintian is missing: run scripts/setup";
    const fs::path deb = BuildPackage();
    ASSERT_FALSE(deb.empty());
    ProgramResult lintian =
        RunProgram({"/usr/bin/lintian", "--no-cfg", "--no-override", "--profile", "debian",
                    "--fail-on", "none", "--tag-display-limit", "0", deb.string()});
    ASSERT_EQ(lintian.exitCode, 0) << lintian.out << lintian.err;
    std::vector<std::string> findings;
    for (const std::string& line : Lines(lintian.out)) {
        if (line.starts_with("E: ") || line.starts_with("W: ")) findings.push_back(line);
    }
    EXPECT_THAT(findings, ::testing::IsEmpty()) << lintian.out << lintian.err;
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
    // man finds the installed pages by name.
    std::vector<std::string> pages{"flvgrab-cli", "flvbind"};
    if (kHasGui) pages.push_back("flvgrab");
    for (const std::string& page : pages) {
        ProgramResult where = RunProgram({"/usr/bin/man", "-w", page});
        EXPECT_EQ(where.out, "/usr/share/man/man1/" + page + ".1.gz\n") << where.err;
        ProgramResult shown = ShowManualPage({page});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        EXPECT_THAT(shown.out, HasSubstr("\nNAME\n       " + page + " - ")) << page;
    }
    if (!installedBefore) {
        ProgramResult remove = RunProgram({"/usr/bin/dpkg", "-r", "flvgrab"});
        EXPECT_EQ(remove.exitCode, 0) << remove.out << remove.err;
        EXPECT_FALSE(fs::exists("/usr/bin/flvgrab-cli"));
    }
}

}  // namespace
}  // namespace flvgrab::test
