// flvgrab-cli join, and merge, its old name that old scripts still call: the same join through
// data.bat in the current directory, with only the new name shown.
#include "flv/FlvTestTools.h"
#include "support/RunProgram.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What one join leaves behind: the run's result, data.bat's text and all.flv's bytes. output stays
// empty if all.flv was not made.
struct Joined {
    ProgramResult result;
    std::string command;  // data.bat
    std::string output;   // all.flv
};

// Two copies of one fixture in a fresh temporary folder, joined with relative names from inside
// it. Both files are read before the TempDir is destroyed on return.
Joined JoinTwo(const std::string& subcommand) {
    TempDir dir;
    const std::string segment = ReadFileBytes(Fixture("av-1000"));
    WriteFileBytes(dir / "0.flv", segment);
    WriteFileBytes(dir / "1.flv", segment);
    Joined joined;
    joined.result = RunProgram({FLVGRAB_CLI, subcommand, "all.flv", "0.flv", "1.flv"}, {},
                               "/dev/null", dir.path().string());
    joined.command = ReadFileBytes(dir / "data.bat");
    if (fs::exists(dir / "all.flv")) joined.output = ReadFileBytes(dir / "all.flv");
    return joined;
}

TEST(JoinCommandTest, OldNameMergeJoinsAsJoinDoes) {
    const Joined join = JoinTwo("join");
    ASSERT_EQ(join.result.exitCode, 0) << join.result.err;
    EXPECT_EQ(join.command, "flvbind \"all.flv\" \"0.flv\" \"1.flv\" ");
    // An FLV file starts with the bytes "FLV".
    EXPECT_EQ(join.output.compare(0, 3, "FLV"), 0);
    const Joined merge = JoinTwo("merge");
    ASSERT_EQ(merge.result.exitCode, 0) << merge.result.err;
    // The old name must write the same command file and the same joined bytes.
    EXPECT_EQ(merge.command, join.command);
    EXPECT_EQ(merge.output, join.output);
}

// Top-level help and get's help list only the new names, join and --no-join.
TEST(JoinCommandTest, HelpShowsTheNewNamesOnly) {
    const ProgramResult help = RunProgram({FLVGRAB_CLI, "--help"});
    EXPECT_THAT(help.out, HasSubstr("\n  join "));
    EXPECT_THAT(help.out, Not(HasSubstr("merge ")));
    const ProgramResult get = RunProgram({FLVGRAB_CLI, "get", "--help"});
    EXPECT_THAT(get.out, HasSubstr("--no-join"));
    EXPECT_THAT(get.out, Not(HasSubstr("--no-merge")));
}

}  // namespace
}  // namespace flvgrab::test
