// The batch run's decisions without a window: line numbers, file names, order, merge and
// deletion.
#include "tools/BatchRun.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

namespace fs = std::filesystem;

// A UTF-8 answer in the service's form with `segments` runs, converted as the run receives it.
Text Answer(const std::string& title, int segments, const std::string& tag = "s") {
    // The title sits in CDATA with a leading space. Each segment carries two size elements: a byte
    // count, then a display size of k+1 KB, so segment 1 reads "2KB", as the two-video test
    // expects.
    std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<parse>\n<title> <![CDATA[" +
                       title + "]]></title>\n";
    for (int k = 0; k < segments; ++k) {
        utf8 += "<furl><![CDATA[http://files.example/" + tag + std::to_string(k) +
                ".flv]]></furl><ftype>flv</ftype><size>1000</size><seconds>2</seconds><size>" +
                std::to_string(k + 1) + "KB</size><time>00:02</time>\n";
    }
    // The closing tag is appended before conversion, so the whole answer goes through Utf8ToAnsi
    // in one piece, the way the run receives it.
    return Utf8ToAnsi(utf8 + "</parse>\n");
}

// The temporary folder plays the program folder: command files are expected directly in it, and
// segment and joined files in its "down" subfolder.
class BatchRunTest : public ::testing::Test {
  protected:
    fs::path Program() const { return dir_.path(); }
    fs::path Down() const { return dir_.path() / "down"; }
    // Only the last path component is returned, so length checks measure the file name against the
    // 255 limit and not the whole path.
    static std::string Name(const fs::path& file) { return file.filename().string(); }

    // Starts every row in turn as the window does, each download ending before the next tick;
    // returns the rows started, then -1 for the merge step.
    static std::vector<int> DriveDownloads(BatchRun& run) {
        std::vector<int> order;
        // The 1000-tick bound ends the loop if Merge never comes; the returned order then lacks
        // the trailing -1 and the comparing test fails instead of hanging.
        for (int tick = 0; tick < 1000; ++tick) {
            // Passing false reports that no download is running, so each tick may start the next
            // row.
            const BatchRun::Step step = run.SequenceTick(false);
            if (step.action == BatchRun::Action::StartDownload) order.push_back(step.row);
            if (step.action == BatchRun::Action::Merge) {
                order.push_back(-1);
                break;
            }
        }
        return order;
    }

    test::TempDir dir_;
};

TEST_F(BatchRunTest, AddressTextCountsLinesTheWayTheBoxDoes) {
    struct Case {
        std::string typed;
        int lines;
        std::vector<Text> addresses;
    } cases[] = {
        {"a\nb", 2, {"a", "b"}},
        {"a\r\nb\r\n", 2, {"a", "b"}},  // a trailing line end adds no line
        {"a\n\nb", 3, {"a", "", "b"}},  // a blank line in the middle counts
        {"a\r\n\r\nb\n", 3, {"a", "", "b"}},
        {"", 0, {}},
    };
    // Lines are numbered from 1, so line L's expected address sits at index L-1; "\r\n" and "\n"
    // must split the same way.
    for (const Case& c : cases) {
        BatchRun run(Program(), BatchAddressText(c.typed));
        ASSERT_EQ(run.LineCount(), c.lines) << c.typed;
        for (int L = 1; L <= c.lines; ++L)
            EXPECT_EQ(run.LineAddress(L), c.addresses[static_cast<std::size_t>(L - 1)]);
    }
    // BatchAddressText turns each bare "\n" into "\r\n" and converts to ANSI, including non-ASCII
    // text after the line end.
    EXPECT_EQ(BatchAddressText("http://v.youku.com/v_show/id_1.html\n视频"),
              Utf8ToAnsi("http://v.youku.com/v_show/id_1.html\r\n视频"));
}

TEST_F(BatchRunTest, TwoVideosGiveRowsInLineOrderAndCommandFilesByLineNumber) {
    BatchRun run(Program(), BatchAddressText("http://a\nhttp://b"));
    // NextLine gives the 1-based number of the next line to resolve, and 0 once every line has an
    // answer.
    ASSERT_EQ(run.NextLine(), 1);
    const BatchRun::Line& first = run.TakeAnswer(1, Answer("城市夜景 延时摄影 第一部", 3, "a"));
    // Spaces are dropped from the title; title is compared in ANSI while namePart is compared as
    // UTF-8.
    EXPECT_EQ(first.title, Utf8ToAnsi("城市夜景延时摄影第一部"));
    EXPECT_EQ(first.namePart, "城市夜景延时摄影第一部");
    ASSERT_EQ(run.NextLine(), 2);
    run.TakeAnswer(2, Answer("长江", 2, "b"));
    EXPECT_EQ(run.NextLine(), 0);
    run.EndResolution();

    ASSERT_EQ(run.RowCount(), 5);
    const std::vector<std::string> targets = {
        "城市夜景延时摄影第一部0.flv", "城市夜景延时摄影第一部1.flv", "城市夜景延时摄影第一部2.flv",
        "长江0.flv", "长江1.flv"};
    for (int r = 0; r < 5; ++r) {
        const BatchRun::Row& row = run.Rows()[static_cast<std::size_t>(r)];
        EXPECT_EQ(row.target, Down() / targets[static_cast<std::size_t>(r)]);
        EXPECT_EQ(row.line, r < 3 ? 1 : 2);
    }
    EXPECT_EQ(run.Rows()[1].address, "http://files.example/a1.flv");
    EXPECT_EQ(run.Rows()[1].displaySize, "2KB");

    // MergeJobOf takes a line number. The command file is named by that number in the program
    // folder, and the output is namePart.flv built from the line's rows in order.
    const MergeJob& job = run.MergeJobOf(1);
    EXPECT_EQ(job.commandFile, Program() / "1.bat");
    EXPECT_EQ(job.output, Down() / "城市夜景延时摄影第一部.flv");
    EXPECT_EQ(job.inputs, (std::vector<fs::path>{run.Rows()[0].target, run.Rows()[1].target,
                                                 run.Rows()[2].target}));
    EXPECT_EQ(run.MergeJobOf(2).commandFile, Program() / "2.bat");
    EXPECT_EQ(run.CommandFiles(),
              (std::vector<fs::path>{Program() / "1.bat", Program() / "2.bat"}));
}

TEST_F(BatchRunTest, BlankLineKeepsTheNumbersOfTheLinesAfterIt) {
    BatchRun run(Program(), BatchAddressText("http://a\n\nhttp://c\n"));
    ASSERT_EQ(run.LineCount(), 3);
    run.TakeAnswer(1, Answer("A", 2, "a"));
    EXPECT_TRUE(run.LineIsBlank(2));
    // The service answers a blank address with an error and no segment.
    const BatchRun::Line& blank =
        run.TakeAnswer(2, Utf8ToAnsi("<parse><error>bad</error></parse>"));
    // With no segment the line has no rows and no command file, and its outcome records why.
    EXPECT_EQ(blank.rowCount, 0);
    EXPECT_FALSE(blank.hasCommandFile);
    EXPECT_EQ(blank.outcome, BatchRun::LineOutcome::NoSegments);
    run.TakeAnswer(3, Answer("C", 2, "c"));
    run.EndResolution();
    // Command files follow line numbers, so the blank line leaves a gap: 1.bat and 3.bat, with no
    // 2.bat.
    EXPECT_EQ(run.CommandFiles(),
              (std::vector<fs::path>{Program() / "1.bat", Program() / "3.bat"}));
    EXPECT_EQ(run.LinesToMerge(), (std::vector<int>{1, 3}));
    EXPECT_EQ(run.Rows()[2].line, 3);
}

TEST_F(BatchRunTest, SingleSegmentIsNeitherJoinedNorDeleted) {
    BatchRun run(Program(), BatchAddressText("x\ny"));
    const BatchRun::Line& single = run.TakeAnswer(1, Answer("一分钟短片", 1));
    // A one-segment line gets no command file because there is nothing to join.
    EXPECT_FALSE(single.hasCommandFile);
    run.TakeAnswer(2, Answer("two", 2, "t"));
    run.EndResolution();
    EXPECT_EQ(run.Rows()[0].target, Down() / "一分钟短片0.flv");
    // Row 0 is the single segment and rows 1 and 2 belong to "two"; -1 marks the merge step after
    // all three.
    EXPECT_EQ(DriveDownloads(run), (std::vector<int>{0, 1, 2, -1}));
    EXPECT_EQ(run.LinesToMerge(), std::vector<int>{2});
    run.MergeDone(2, MergeOutcome{true, 0, 0, ""}, true);
    run.Finish();
    EXPECT_EQ(run.Lines()[0].outcome, BatchRun::LineOutcome::Single);
    // Only the joined line's segments are listed; the single segment 一分钟短片0.flv stays, being the
    // only copy.
    EXPECT_EQ(run.FilesToDelete(),
              (std::vector<fs::path>{Down() / "two0.flv", Down() / "two1.flv"}));
    EXPECT_TRUE(run.AllSucceeded());
}

TEST_F(BatchRunTest, TitleRuleMapsBracketsAndDropsSpacesThenMakesASafeName) {
    struct Case {
        std::string title;
        std::string namePart;
    } cases[] = {
        // "!" becomes "1", "[" and "]" become "<" and ">", ASCII and full-width spaces go.
        {"测试视频! [第2集]  昜乚　全角空格 Special", "测试视频1<第2集>昜乚全角空格Special"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", "__"},
        {"   ", "_"},
        {"a\tb", "a_b"},
    };
    for (const Case& c : cases) {
        BatchRun run(Program(), BatchAddressText("x"));
        const BatchRun::Line& line = run.TakeAnswer(1, Answer(c.title, 2));
        EXPECT_EQ(line.namePart, c.namePart) << c.title;
        // Whatever the title, every segment target and the joined output must stay directly inside
        // the down folder.
        for (const BatchRun::Row& row : run.Rows()) EXPECT_EQ(row.target.parent_path(), Down());
        EXPECT_EQ(line.merge.output.parent_path(), Down());
    }
    // A name cannot grow past the file system's limit, whatever the title's length.
    BatchRun run(Program(), BatchAddressText("x"));
    // A 400-character title with 12 segments tests the longest names, which carry two-digit
    // indexes such as "11".
    const BatchRun::Line& line = run.TakeAnswer(1, Answer(std::string(400, 'x'), 12));
    EXPECT_LE(Name(run.Rows().back().target).size(), 255u);
    EXPECT_LE(Name(line.merge.output).size(), 255u);
}

TEST_F(BatchRunTest, EqualTitlesAndMeetingNamesAreKeptApart) {
    BatchRun run(Program(), BatchAddressText("a\nb\nc\nd"));
    run.TakeAnswer(1, Answer("同名", 2, "a"));
    run.TakeAnswer(2, Answer("同 名", 2, "b"));  // the same once its space is gone
    // "同名1" joined would be "同名1.flv", which is the first video's second segment.
    run.TakeAnswer(3, Answer("同名1", 2, "c"));
    run.TakeAnswer(4, Answer("同名", 1, "d"));
    run.EndResolution();
    EXPECT_EQ(run.Lines()[0].namePart, "同名");
    EXPECT_EQ(run.Lines()[1].namePart, "同名(2)");
    EXPECT_EQ(run.Lines()[2].namePart, "同名1(2)");
    EXPECT_EQ(run.Lines()[3].namePart, "同名(3)");
    // Every file the run may write is collected: each segment target, plus the joined output of
    // each line that has a command file.
    std::vector<fs::path> all;
    for (const BatchRun::Row& row : run.Rows()) all.push_back(row.target);
    for (const BatchRun::Line& line : run.Lines())
        if (line.hasCommandFile) all.push_back(line.merge.output);
    // After sorting, any two equal paths sit side by side, so adjacent_find finds a shared name.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two files share a name";
}

TEST_F(BatchRunTest, FilesAlreadyInDownAreNotOverwritten) {
    // Names already on disk count as taken, for both a joined file (长江.flv) and a single segment's
    // file (短片0.flv).
    fs::create_directories(Down());
    std::ofstream(Down() / "长江.flv") << "an earlier batch's joined file";
    std::ofstream(Down() / "短片0.flv") << "an earlier single segment";
    BatchRun run(Program(), BatchAddressText("a\nb"));
    EXPECT_EQ(run.TakeAnswer(1, Answer("长江", 2)).namePart, "长江(2)");
    EXPECT_EQ(run.TakeAnswer(2, Answer("短片", 1)).namePart, "短片(2)");
}

TEST_F(BatchRunTest, SequencingWaitsForResolutionAndForTheRunningDownload) {
    BatchRun run(Program(), BatchAddressText("a"));
    run.TakeAnswer(1, Answer("t", 3));
    EXPECT_EQ(run.SequenceTick(false).action, BatchRun::Action::None);  // still resolving
    run.EndResolution();
    // CurrentRowNumber counts the rows started so far: 0 before the first start, 1 after it.
    EXPECT_EQ(run.CurrentRowNumber(), 0);
    BatchRun::Step step = run.SequenceTick(false);
    EXPECT_EQ(step.action, BatchRun::Action::StartDownload);
    EXPECT_EQ(step.row, 0);
    EXPECT_EQ(run.CurrentRowNumber(), 1);
    // True means a download is still running, so the tick does nothing and the count stays at 1.
    EXPECT_EQ(run.SequenceTick(true).action, BatchRun::Action::None);
    EXPECT_EQ(run.CurrentRowNumber(), 1);
    EXPECT_EQ(run.SequenceTick(false).row, 1);
    EXPECT_EQ(run.SequenceTick(false).row, 2);
    EXPECT_EQ(run.CurrentRowNumber(), 3);
    // After the last of the three rows, the next idle tick asks for the merge.
    EXPECT_EQ(run.SequenceTick(false).action, BatchRun::Action::Merge);
    // The merge phase comes once.
    EXPECT_EQ(run.SequenceTick(false).action, BatchRun::Action::None);
    EXPECT_EQ(run.CurrentRowNumber(), 3);
}

TEST_F(BatchRunTest, NoRowsMeansNothingEverHappens) {
    BatchRun run(Program(), BatchAddressText("a\nb"));
    // An empty answer and an error answer both give no rows. Ticks then never reach Merge, and a
    // run that did nothing has not succeeded.
    run.TakeAnswer(1, Text());
    run.TakeAnswer(2, Utf8ToAnsi("<parse><error>no such video</error></parse>"));
    run.EndResolution();
    EXPECT_EQ(run.RowCount(), 0);
    for (int tick = 0; tick < 5; ++tick)
        EXPECT_EQ(run.SequenceTick(false).action, BatchRun::Action::None);
    EXPECT_FALSE(run.AllSucceeded());
}

TEST_F(BatchRunTest, OnlyAJoinThatProducedItsFileLetsItsSegmentsGo) {
    BatchRun run(Program(), BatchAddressText("a\nb\nc"));
    run.TakeAnswer(1, Answer("A", 2, "a"));
    run.TakeAnswer(2, Answer("B", 2, "b"));
    run.TakeAnswer(3, Answer("C", 2, "c"));
    run.EndResolution();
    DriveDownloads(run);
    run.MergeDone(1, MergeOutcome{true, 0, 0, ""}, true);
    run.MergeDone(2, MergeOutcome{false, 1, 0, "flvbind: not an FLV file"}, false);
    // MergeOutcome's first field reports success and its last carries the joiner's message. A
    // reported success without the output file still counts as a failed merge.
    run.MergeDone(3, MergeOutcome{true, 0, 0, ""}, false);  // said success, wrote nothing
    run.Finish();
    // Only line A both reported success and has its output file, so only A's two segments are
    // listed.
    EXPECT_EQ(run.FilesToDelete(), (std::vector<fs::path>{Down() / "A0.flv", Down() / "A1.flv"}));
    EXPECT_EQ(run.Lines()[1].outcome, BatchRun::LineOutcome::MergeFailed);
    EXPECT_EQ(run.Lines()[1].mergeMessage, "flvbind: not an FLV file");
    EXPECT_EQ(run.Lines()[2].outcome, BatchRun::LineOutcome::MergeFailed);
    // Every command file goes, joined or not.
    EXPECT_EQ(run.CommandFiles().size(), 3u);
    EXPECT_FALSE(run.AllSucceeded());
}

TEST_F(BatchRunTest, AFailedSegmentPassesOverTheRestOfItsVideoOnly) {
    BatchRun run(Program(), BatchAddressText("a\nb"));
    run.TakeAnswer(1, Answer("A", 3, "a"));
    run.TakeAnswer(2, Answer("B", 2, "b"));
    run.EndResolution();
    EXPECT_EQ(run.SequenceTick(false).row, 0);
    EXPECT_EQ(run.SequenceTick(false).row, 1);
    // DownloadFailed takes the row index; row 1 is A's second segment.
    run.DownloadFailed(1);
    // Row 2 (A's last) is passed over; B's rows follow.
    EXPECT_EQ(run.SequenceTick(false).row, 3);
    EXPECT_EQ(run.SequenceTick(false).row, 4);
    EXPECT_EQ(run.SequenceTick(false).action, BatchRun::Action::Merge);
    EXPECT_EQ(run.LinesToMerge(), std::vector<int>{2});
    run.MergeDone(2, MergeOutcome{true, 0, 0, ""}, true);
    run.Finish();
    EXPECT_EQ(run.Lines()[0].outcome, BatchRun::LineOutcome::DownloadFailed);
    EXPECT_EQ(run.FilesToDelete(), (std::vector<fs::path>{Down() / "B0.flv", Down() / "B1.flv"}));
    EXPECT_FALSE(run.AllSucceeded());
}

TEST_F(BatchRunTest, LinesAreTakenInOrderOnly) {
    BatchRun run(Program(), BatchAddressText("a\nb"));
    EXPECT_THROW(run.TakeAnswer(2, Answer("B", 2)), std::logic_error);
    run.SkipLine(1);
    run.TakeAnswer(2, Answer("B", 2));
    EXPECT_THROW(run.TakeAnswer(3, Answer("C", 2)), std::logic_error);
}

}  // namespace
}  // namespace flvgrab
