// The batch's decisions without a window: line numbers, file names, command files, and how a
// rerun of the same list finds its own earlier work while other videos of a title stay apart.
#include "engine/BatchRun.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

namespace fs = std::filesystem;

// A UTF-8 answer in the service's form with `segments` runs, converted as the run receives it.
Text Answer(const std::string& title, int segments, const std::string& tag = "s") {
    std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<parse>\n<title> <![CDATA[" +
                       title + "]]></title>\n";
    for (int k = 0; k < segments; ++k) {
        utf8 += "<furl><![CDATA[http://files.example/" + tag + std::to_string(k) +
                ".flv]]></furl><ftype>flv</ftype><size>" + std::to_string(1000 + k) +
                "</size><seconds>2</seconds><size>" + std::to_string(k + 1) +
                "KB</size><time>00:02</time>\n";
    }
    return Utf8ToAnsi(utf8 + "</parse>\n");
}

class BatchRunTest : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(Down()); }
    fs::path Program() const { return dir_.path(); }
    fs::path Down() const { return dir_.path() / "down"; }
    static std::string Name(const fs::path& file) { return file.filename().string(); }

    // A run over typed lines, as the command line reads them.
    BatchRun Run(const std::string& typed, const std::string& quality = "0",
                 JoinFormat format = JoinFormat::Flv) {
        text_ = BatchAddressText(typed);
        return BatchRun(Program(), CountLines(text_), quality, true, format);
    }
    const BatchRun::Line& Take(BatchRun& run, int L, const Text& answer) {
        return run.TakeAnswer(L, LineAt(text_, L), answer);
    }

    test::TempDir dir_;
    Text text_;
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
    for (const Case& c : cases) {
        const Text text = BatchAddressText(c.typed);
        ASSERT_EQ(CountLines(text), c.lines) << c.typed;
        for (int L = 1; L <= c.lines; ++L)
            EXPECT_EQ(LineAt(text, L), c.addresses[static_cast<std::size_t>(L - 1)]);
    }
    EXPECT_EQ(BatchAddressText("http://v.youku.com/v_show/id_1.html\n视频"),
              Utf8ToAnsi("http://v.youku.com/v_show/id_1.html\r\n视频"));
}

TEST_F(BatchRunTest, TwoVideosGiveRowsInLineOrderAndCommandFilesByLineNumber) {
    BatchRun run = Run("http://a\nhttp://b");
    ASSERT_EQ(run.NextLine(), 1);
    const BatchRun::Line& first = Take(run, 1, Answer("城市夜景 延时摄影 第一部", 3, "a"));
    EXPECT_EQ(first.title, Utf8ToAnsi("城市夜景延时摄影第一部"));
    EXPECT_EQ(first.namePart, "城市夜景延时摄影第一部");
    ASSERT_EQ(run.NextLine(), 2);
    Take(run, 2, Answer("长江", 2, "b"));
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

    const VideoPlan& plan = run.Lines()[0].video->Plan();
    EXPECT_EQ(plan.joinJob.commandFile, Program() / "1.bat");
    EXPECT_EQ(plan.joinJob.output, Down() / "城市夜景延时摄影第一部.flv");
    EXPECT_EQ(
        plan.joinJob.inputs,
        (std::vector<fs::path>{run.Rows()[0].target, run.Rows()[1].target, run.Rows()[2].target}));
    EXPECT_EQ(plan.identity.page, "http://a");
    EXPECT_EQ(plan.identity.quality, "0");
    EXPECT_EQ(plan.sizeHints, (std::vector<std::int64_t>{1000, 1001, 1002}));
    EXPECT_EQ(run.CommandFiles(),
              (std::vector<fs::path>{Program() / "1.bat", Program() / "2.bat"}));
    // Each video is prepared at once: its record lies beside its files.
    EXPECT_TRUE(fs::exists(Down() / "长江.flvgrab-video"));
}

TEST_F(BatchRunTest, BlankLineKeepsTheNumbersOfTheLinesAfterIt) {
    BatchRun run = Run("http://a\n\nhttp://c\n");
    ASSERT_EQ(run.LineCount(), 3);
    Take(run, 1, Answer("A", 2, "a"));
    // The service answers a blank address with an error and no segment.
    const BatchRun::Line& blank = Take(run, 2, Utf8ToAnsi("<parse><error>bad</error></parse>"));
    EXPECT_EQ(blank.rowCount, 0);
    EXPECT_FALSE(blank.hasCommandFile);
    EXPECT_EQ(run.OutcomeOf(blank), BatchRun::LineOutcome::NoSegments);
    Take(run, 3, Answer("C", 2, "c"));
    run.EndResolution();
    EXPECT_EQ(run.CommandFiles(),
              (std::vector<fs::path>{Program() / "1.bat", Program() / "3.bat"}));
    EXPECT_EQ(run.Rows()[2].line, 3);
    EXPECT_EQ(run.Videos().size(), 2u);
}

TEST_F(BatchRunTest, SingleSegmentGetsNoCommandFile) {
    BatchRun run = Run("x\ny");
    const BatchRun::Line& single = Take(run, 1, Answer("一分钟短片", 1));
    EXPECT_FALSE(single.hasCommandFile);
    EXPECT_FALSE(single.video->Joins());
    Take(run, 2, Answer("two", 2, "t"));
    run.EndResolution();
    EXPECT_EQ(run.Rows()[0].target, Down() / "一分钟短片0.flv");
    EXPECT_EQ(run.CommandFiles(), std::vector<fs::path>{Program() / "2.bat"});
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
        BatchRun run = Run("x");
        const BatchRun::Line& line = Take(run, 1, Answer(c.title, 2));
        EXPECT_EQ(line.namePart, c.namePart) << c.title;
        for (const BatchRun::Row& row : run.Rows()) EXPECT_EQ(row.target.parent_path(), Down());
        EXPECT_EQ(line.video->Plan().joinJob.output.parent_path(), Down());
        fs::remove(line.video->Plan().record);
    }
    // A name cannot grow past the file system's limit, whatever the title's length.
    BatchRun run = Run("x");
    const BatchRun::Line& line = Take(run, 1, Answer(std::string(400, 'x'), 12));
    EXPECT_LE(Name(PartFileFor(run.Rows().back().target)).size(), 255u);
    EXPECT_LE(Name(line.video->Plan().joinJob.output).size(), 255u);
    EXPECT_LE(Name(line.video->Plan().record).size(), 255u);
}

TEST_F(BatchRunTest, EqualTitlesAndMeetingNamesAreKeptApart) {
    BatchRun run = Run("a\nb\nc\nd");
    Take(run, 1, Answer("同名", 2, "a"));
    Take(run, 2, Answer("同 名", 2, "b"));  // the same once its space is gone
    // "同名1" joined would be "同名1.flv", which is the first video's second segment.
    Take(run, 3, Answer("同名1", 2, "c"));
    Take(run, 4, Answer("同名", 1, "d"));
    run.EndResolution();
    EXPECT_EQ(run.Lines()[0].namePart, "同名");
    EXPECT_EQ(run.Lines()[1].namePart, "同名(2)");
    EXPECT_EQ(run.Lines()[2].namePart, "同名1(2)");
    EXPECT_EQ(run.Lines()[3].namePart, "同名(3)");
    std::vector<fs::path> all;
    for (const BatchRun::Row& row : run.Rows()) all.push_back(row.target);
    for (const BatchRun::Line& line : run.Lines()) {
        all.push_back(line.video->Plan().record);
        if (line.hasCommandFile) all.push_back(line.video->Plan().joinJob.output);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two files share a name";
}

TEST_F(BatchRunTest, FilesAlreadyInDownAreNotOverwritten) {
    test::WriteFileBytes(Down() / "长江.flv", "an earlier batch's joined file");
    test::WriteFileBytes(Down() / "短片0.flv", "an earlier single segment");
    BatchRun run = Run("a\nb");
    EXPECT_EQ(Take(run, 1, Answer("长江", 2)).namePart, "长江(2)");
    EXPECT_EQ(Take(run, 2, Answer("短片", 1)).namePart, "短片(2)");
}

TEST_F(BatchRunTest, AnMp4BatchJoinsIntoMp4AndLeavesAnotherFlvOfTheTitleAlone) {
    // An MP4 join may fall back to TITLE.flv: someone else's file of that name is not ours to
    // replace, nor is an MP4 one when the join is FLV.
    test::WriteFileBytes(Down() / "长江.flv", "an earlier batch's joined file");
    test::WriteFileBytes(Down() / "黄河.mp4", "an earlier batch's joined file");
    BatchRun mp4 = Run("a\nb", "0", JoinFormat::Mp4);
    const BatchRun::Line& first = Take(mp4, 1, Answer("长江", 2));
    EXPECT_EQ(first.namePart, "长江(2)");
    EXPECT_EQ(first.video->Plan().joinJob.output, Down() / "长江(2).mp4");
    EXPECT_EQ(Take(mp4, 2, Answer("珠江", 2)).video->Plan().joinJob.output, Down() / "珠江.mp4");

    BatchRun flv = Run("a", "0", JoinFormat::Flv);
    EXPECT_EQ(Take(flv, 1, Answer("黄河", 2)).namePart, "黄河(2)");
}

TEST_F(BatchRunTest, ARerunOfTheSameListKeepsItsNamesAndTheirWork) {
    const std::string list = "http://v/1\nhttp://v/2\nhttp://v/3";
    {
        BatchRun first = Run(list);
        EXPECT_EQ(Take(first, 1, Answer("同名", 2, "a")).namePart, "同名");
        EXPECT_EQ(Take(first, 2, Answer("同名", 2, "b")).namePart, "同名(2)");
        EXPECT_EQ(Take(first, 3, Answer("单", 1, "c")).namePart, "单");
        first.EndResolution();
        // Stopped midway: a whole file and a partial one.
        test::WriteFileBytes(Down() / "同名0.flv", "whole");
        test::WriteFileBytes(Down() / "同名(2)1.flv.part", "partial");
        first.EndBatch();  // nothing succeeded: the records stay
    }
    EXPECT_TRUE(fs::exists(Down() / "同名.flvgrab-video"));

    BatchRun again = Run(list);
    const BatchRun::Line& one = Take(again, 1, Answer("同名", 2, "a"));
    EXPECT_EQ(one.namePart, "同名");
    EXPECT_EQ(one.video->Earlier().wholeFiles, 1);
    const BatchRun::Line& two = Take(again, 2, Answer("同名", 2, "b"));
    EXPECT_EQ(two.namePart, "同名(2)");
    EXPECT_EQ(two.video->Earlier().partialFiles, 1);
    EXPECT_EQ(Take(again, 3, Answer("单", 1, "c")).namePart, "单");

    // Another video of that title, or the same page at the other quality, is kept apart.
    BatchRun other = Run("http://v/9\nhttp://v/1", "2");
    EXPECT_EQ(Take(other, 1, Answer("同名", 2, "z")).namePart, "同名(3)");
    EXPECT_EQ(Take(other, 2, Answer("同名", 2, "a")).namePart, "同名(4)");
}

TEST_F(BatchRunTest, LinesAreTakenInOrderOnly) {
    BatchRun run = Run("a\nb");
    EXPECT_THROW(Take(run, 2, Answer("B", 2)), std::logic_error);
    run.SkipLine(1, "a");
    Take(run, 2, Answer("B", 2));
    EXPECT_THROW(Take(run, 3, Answer("C", 2)), std::logic_error);
}

}  // namespace
}  // namespace flvgrab
