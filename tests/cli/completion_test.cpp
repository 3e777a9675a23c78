// The bash completion that flvgrab-cli writes from its own definitions, run in a real bash:
// subcommands (every one that --help lists), options per subcommand, option values, and the
// words that are values rather than subcommands.
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// Fixture for driving the generated bash completion. SetUp writes the script once per test, and
// Complete runs its _flvgrab_cli function in a fresh bash for each query.
class CompletionTest : public ::testing::Test {
  protected:
    // The work folder holds exactly one folder ("videos") and one file ("part0.flv"), so file and
    // folder completion have a fixed answer. The file's content does not matter.
    void SetUp() override {
        ProgramResult script = RunProgram({FLVGRAB_CLI, "completion", "bash"});
        ASSERT_EQ(script.exitCode, 0) << script.err;
        WriteFileBytes(dir_ / "flvgrab-cli.bash", script.out);
        fs::create_directories(dir_ / "work" / "videos");
        WriteFileBytes(dir_ / "work" / "part0.flv", "x");
    }

    // What bash offers for the last word of `words` (the words after "flvgrab-cli").
    std::vector<std::string> Complete(const std::vector<std::string>& words) {
        // Each word is single-quoted so that an empty last word stays an element of COMP_WORDS.
        // COMP_CWORD is words.size() because index 0 is the program name. For {"get", "--quality",
        // ""} this gives COMP_WORDS=(flvgrab-cli 'get' '--quality' '') and COMP_CWORD=3.
        std::string array = "COMP_WORDS=(flvgrab-cli";
        for (const std::string& word : words) array += " '" + word + "'";
        array += ")";
        // The cd into work comes before the completion function runs, so file and folder
        // candidates are taken relative to that folder and come out as bare names.
        const std::string script = "source '" + (dir_ / "flvgrab-cli.bash").string() + "' && cd '" +
                                   (dir_ / "work").string() + "' && " + array +
                                   " && COMP_CWORD=" + std::to_string(words.size()) +
                                   " && _flvgrab_cli && printf '%s\\n' \"${COMPREPLY[@]}\"";
        // --norc keeps any rc file from being read, so only the sourced script can define
        // completions.
        ProgramResult result = RunProgram({"/bin/bash", "--norc", "-c", script});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        std::vector<std::string> offered;
        std::istringstream lines(result.out);
        // When COMPREPLY is empty, printf still prints one empty line. Dropping empty lines turns
        // that into an empty vector, which is what the "offers nothing" cases compare against.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) offered.push_back(line);
        return offered;
    }

    // The subcommands as `flvgrab-cli --help` lists them.
    static std::vector<std::string> ListedSubcommands() {
        // A line starting with "Subcommands:" opens the list. Each following line indented by two
        // spaces gives its first word as a name, and the first line that is not indented ends the
        // list. Without that header the result is empty.
        ProgramResult help = RunProgram({FLVGRAB_CLI, "--help"});
        std::vector<std::string> names;
        std::istringstream lines(help.out);
        bool inList = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("Subcommands:", 0) == 0) {
                inList = true;
            } else if (inList && line.rfind("  ", 0) == 0) {
                std::istringstream words(line);
                std::string name;
                words >> name;
                names.push_back(name);
            } else if (inList) {
                break;
            }
        }
        return names;
    }

    TempDir dir_;
};

TEST_F(CompletionTest, OffersEverySubcommandThatHelpListsAndNoHiddenOne) {
    std::vector<std::string> listed = ListedSubcommands();
    // Requiring the four known names first keeps an empty parse from letting the exact comparison
    // on the next line pass for the wrong reason.
    ASSERT_THAT(listed, IsSupersetOf({"analyze", "fetch", "get", "join"}));
    EXPECT_THAT(Complete({""}), UnorderedElementsAreArray(listed));
    // "comp" is the start of the completion subcommand itself. An empty answer shows that a
    // subcommand hidden from --help is not offered either.
    EXPECT_THAT(Complete({"comp"}), ::testing::IsEmpty());
}

// One table row: name becomes the test's name, words go to Complete, and offered is the exact set
// expected, in any order.
struct CompletionCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> offered;
};

// Makes gtest print only the case's name in failure output rather than the raw bytes of the
// struct.
void PrintTo(const CompletionCase& c, std::ostream* os) {
    *os << c.name;
}

class CompletionCaseTest : public CompletionTest,
                           public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(CompletionCaseTest, OffersExactly) {
    EXPECT_THAT(Complete(GetParam().words), UnorderedElementsAreArray(GetParam().offered));
}

// -x takes a number, so nothing is offered after it. For join, both entries of the work folder are
// candidates. For --dir, only the folder is.
INSTANTIATE_TEST_SUITE_P(
    Words, CompletionCaseTest,
    ::testing::Values(
        CompletionCase{"QualityChoices", {"get", "--quality", ""}, {"sd", "hd"}},
        CompletionCase{"AnalyzeQuality", {"analyze", "--quality", "h"}, {"hd"}},
        CompletionCase{"OptionPrefix", {"get", "--k"}, {"--keep-segments"}},
        CompletionCase{"NumberIsNotCompleted", {"get", "-x", ""}, {}},
        CompletionCase{"DirOnlyFolders", {"get", "--dir", ""}, {"videos"}},
        CompletionCase{"FetchOutputFiles", {"fetch", "-o", "pa"}, {"part0.flv"}},
        CompletionCase{"JoinInputsAreFiles", {"join", "all.flv", ""}, {"part0.flv", "videos"}},
        CompletionCase{"UrlIsNotCompleted", {"get", ""}, {}},
        // Old names kept for scripts (--no-merge) are taken, not offered.
        CompletionCase{"OldNamesAreNotOffered", {"get", "--no-"}, {"--no-join", "--no-continue"}},
        // "get" here is the value of --connect-to, so a subcommand is still to come.
        CompletionCase{"ValueIsNotASubcommand", {"--connect-to", "get", "an"}, {"analyze"}},
        CompletionCase{
            "ProgramOptionsBeforeSubcommand", {"--s"}, {"--service-host", "--service-token"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the options offered after "-" in both directions: the ones each subcommand defines must
// appear, and the ones it does not take must be absent.
TEST_F(CompletionTest, SubcommandOptionsComeFromTheirDefinitions) {
    std::vector<std::string> get = Complete({"get", "-"});
    EXPECT_THAT(get, IsSupersetOf({"--quality", "--dir", "--no-join", "--keep-segments", "-x",
                                   "--connections", "--help"}));
    // get takes the program's own options after it too; fetch does not.
    EXPECT_THAT(get, IsSupersetOf({"--connect-to", "--service-host"}));
    std::vector<std::string> fetch = Complete({"fetch", "-"});
    EXPECT_THAT(fetch, IsSupersetOf({"-o", "--output", "-x", "--connections"}));
    EXPECT_THAT(fetch, Not(::testing::Contains("--connect-to")));
    EXPECT_THAT(fetch, Not(::testing::Contains("--quality")));
}

// With -o, the script goes to the named file and must match, byte for byte, what SetUp captured
// from stdout. Asking for zsh must fail.
TEST_F(CompletionTest, WritesTheSameScriptToAFile) {
    const fs::path file = dir_ / "written";
    ProgramResult result = RunProgram({FLVGRAB_CLI, "completion", "bash", "-o", file.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(ReadFileBytes(file), ReadFileBytes(dir_ / "flvgrab-cli.bash"));
    EXPECT_NE(RunProgram({FLVGRAB_CLI, "completion", "zsh"}).exitCode, 0);
}

}  // namespace
}  // namespace flvgrab::test
