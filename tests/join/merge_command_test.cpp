// The merge command file: its exact bytes, where it is written, and reading it back.
#include "join/MergeCommand.h"
#include "support/InTempDir.h"
#include "support/TempDir.h"
#include "text/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// --- the command text ------------------------------------------------------------------------

TEST(BuildMergeCommand, TheFortySevenByteExample) {
    Text command = BuildMergeCommand("C:\\v\\all.flv", {"D:\\a 1.flv", "D:\\b.flv"});
    EXPECT_EQ(command, "flvbind \"C:\\v\\all.flv\" \"D:\\a 1.flv\" \"D:\\b.flv\" ");
    EXPECT_EQ(command.size(), 47u);
}

TEST(BuildMergeCommand, Cases) {
    struct Case {
        Text output;
        std::vector<Text> inputs;
        Text expected;
    };
    // 视频 and 一 in code page 936.
    const Text video = "\xCA\xD3\xC6\xB5", one = "\xD2\xBB";
    for (const Case& c : {
             Case{"out.flv", {}, "flvbind \"out.flv\" "},
             Case{"o", {"i"}, "flvbind \"o\" \"i\" "},
             Case{"a b\\c d.flv",
                  {"e f.flv", "g  h.flv"},
                  "flvbind \"a b\\c d.flv\" \"e f.flv\" \"g  h.flv\" "},
             Case{video + ".flv",
                  {video + one + ".flv"},
                  "flvbind \"" + video + ".flv\" \"" + video + one + ".flv\" "},
             Case{"", {""}, "flvbind \"\" \"\" "},
         }) {
        EXPECT_EQ(BuildMergeCommand(c.output, c.inputs), c.expected);
    }
}

TEST(BuildMergeCommand, TenOrMoreInputsStayInTheGivenOrder) {
    std::vector<Text> inputs;
    for (int k = 0; k < 12; ++k) inputs.push_back("d\\" + std::to_string(k) + ".flv");
    Text command = BuildMergeCommand("d\\all.flv", inputs);
    EXPECT_LT(command.find("\"d\\9.flv\" \"d\\10.flv\" \"d\\11.flv\" "), command.size());
    EXPECT_LT(command.find("\"d\\1.flv\" \"d\\2.flv\""), command.size());
}

TEST(BuildMergeCommand, AJobsNativePathsGoIntoCodePage936) {
    JoinJob job;
    job.output = "/home/u/\xE8\xA7\x86\xE9\xA2\x91.flv";  // 视频.flv in UTF-8
    job.inputs = {"/d/0.flv", "/d/1 2.flv"};
    EXPECT_EQ(BuildMergeCommand(job),
              "flvbind \"/home/u/\xCA\xD3\xC6\xB5.flv\" \"/d/0.flv\" \"/d/1 2.flv\" ");
}

// --- the command file ------------------------------------------------------------------------

using WriteCommandFileTest = InTempDir;

TEST_F(WriteCommandFileTest, WritesExactlyTheCommandInTheCurrentDirectory) {
    Text command = BuildMergeCommand("C:\\v\\all.flv", {"D:\\a 1.flv", "D:\\b.flv"});
    WriteFileBytes(Dir() / "data.bat", std::string(500, 'x'));  // a longer earlier command
    EXPECT_TRUE(WriteCommandFile("data.bat", command));
    EXPECT_EQ(ReadFileBytes(Dir() / "data.bat"), command);  // no CR LF, no zero, nothing left
    EXPECT_EQ(fs::file_size(Dir() / "data.bat"), 47u);

    EXPECT_TRUE(WriteCommandFile("1.bat", "flvbind \"o\" "));
    EXPECT_EQ(ReadFileBytes(Dir() / "1.bat"), "flvbind \"o\" ");
}

TEST_F(WriteCommandFileTest, ReportsAFileItCannotWrite) {
    EXPECT_FALSE(WriteCommandFile("no-such-folder/data.bat", "flvbind \"o\" "));
    EXPECT_FALSE(WriteCommandFile("", "flvbind \"o\" "));
}

// --- reading a command back ------------------------------------------------------------------

TEST(ParseMergeCommand, GivesBackThePathsWhole) {
    std::vector<std::vector<std::string>> lists = {
        {"out.flv"},
        {"C:\\v\\all.flv", "D:\\a 1.flv", "D:\\b.flv"},
        {"/tmp/a\"b.flv", "/tmp/x&y;z.flv", "/tmp/$(touch pwned).flv", "/tmp/`touch pwned`.flv"},
        {"/tmp/\xE8\xA7\x86\xE9\xA2\x91 1.flv", "/tmp/\"quoted\".flv", "/tmp/end\""},
        {"", " ", "\"\""},
    };
    for (const auto& list : lists) {
        std::vector<Text> inputs;
        for (std::size_t i = 1; i < list.size(); ++i) inputs.push_back(Utf8ToAnsi(list[i]));
        Text command = BuildMergeCommand(Utf8ToAnsi(list[0]), inputs);
        EXPECT_EQ(ParseMergeCommand(command), list) << command;
    }
}

TEST(ParseMergeCommand, RefusesWhatIsNotAMergeCommand) {
    for (const char* text :
         {"", "flvbind ", "copy \"a\" \"b\" ", "flvbind \"a\"", "flvbind \"a\" b", "flvbind a ",
          "flvbind  \"a\" ", "flvbind \"a\" \"b\""}) {
        EXPECT_FALSE(ParseMergeCommand(text)) << text;
    }
}

}  // namespace
}  // namespace flvgrab::test
