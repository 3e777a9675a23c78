// The one-key run's decisions without a window: names, order, hand-over, merge and deletion.
#include "tools/OneKeyRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab {
namespace {

namespace fs = std::filesystem;

// The path is only compared in these tests.
const fs::path kDesktop = "/home/u/Desktop";

// Address i ends in i, so a step can be matched to the segment index it should download.
std::vector<Text> Addresses(int n) {
    std::vector<Text> addresses;
    for (int i = 0; i < n; ++i) addresses.push_back("http://f.example/" + std::to_string(i));
    return addresses;
}

// Drives a run the way the window does: each started download ends before the next tick.
std::vector<OneKeyRun::Step> DriveToEnd(OneKeyRun& run, int maxTicks = 100) {
    std::vector<OneKeyRun::Step> steps;
    for (int tick = 0; tick < maxTicks; ++tick) {
        OneKeyRun::Step step = run.SequenceTick(false);
        if (step.action == OneKeyRun::Action::None) continue;
        steps.push_back(step);
        if (step.action == OneKeyRun::Action::Finish) break;
    }
    return steps;
}

TEST(OneKeyRunTest, FolderIsTheCaptionWithoutAnySpaces) {
    struct Case {
        Text caption;
        fs::path folder;
    } cases[] = {
        {"my video 01", kDesktop / "myvideo01"},
        // "一键下载" and a full-width space (A1 A1) inside a Chinese title.
        {"\xD2\xBB\xBC\xFC\xCF\xC2\xD4\xD8", kDesktop / "一键下载"},
        {"\xB3\xC7\xCA\xD0\xA1\xA1\xD2\xB9 \xBE\xB0", kDesktop / "城市夜景"},
        // The not-found text that a service answer without a title gives.
        {"\xD5\xD2\xB2\xBB\xB5\xBD\xD7\xF3\xB1\xDF\xB5\xC4\xCE\xC4\xB1\xBE",
         kDesktop / "找不到左边的文本"},
    };
    // The caption with all spaces removed becomes the folder name under the desktop. "my video 01"
    // gives myvideo01, and the joined file is myvideo01/myvideo01.flv.
    for (const Case& c : cases) {
        OneKeyRun run(kDesktop, c.caption, Addresses(2));
        EXPECT_EQ(run.DownloadFolder(), c.folder) << c.caption;
        EXPECT_EQ(run.MergedFile(), c.folder / (c.folder.filename().string() + ".flv"));
    }
}

TEST(OneKeyRunTest, WebTextCannotLeaveTheDesktop) {
    // Each caption here (traversal, a dot, empty, blank or multi-line) must still give one plain,
    // non-empty folder directly under the desktop.
    for (const Text caption : {"../../etc", "..", ".", "a/../../b", "\\..\\x", "", "   ", "a\nb"}) {
        OneKeyRun run(kDesktop, caption, Addresses(1));
        const fs::path folder = run.DownloadFolder();
        EXPECT_EQ(folder.parent_path(), kDesktop) << caption;
        const std::string name = folder.filename().string();
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_of("/\\\n"), std::string::npos) << name;
        // Segment files must stay inside that folder.
        EXPECT_EQ(SegmentFileFor(folder, 0).parent_path(), folder);
    }
}

TEST(OneKeyRunTest, RowsStartOneAtATimeInOrderThenFinishOnce) {
    OneKeyRun run(kDesktop, "v", Addresses(3));
    OneKeyRun::Step first = run.SequenceTick(false);
    ASSERT_EQ(first.action, OneKeyRun::Action::StartDownload);
    EXPECT_EQ(first.row, 0);
    EXPECT_EQ(first.address, "http://f.example/0");
    // Each segment is saved as its index plus ".flv" in the caption folder.
    EXPECT_EQ(first.target, kDesktop / "v" / "0.flv");
    // CurrentFileNumber counts downloads started, so it is 1 after the first start.
    EXPECT_EQ(run.CurrentFileNumber(), 1);

    // While the download runs, ticks do nothing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.SequenceTick(true).action, OneKeyRun::Action::None);

    EXPECT_EQ(run.SequenceTick(false).row, 1);
    EXPECT_EQ(run.CurrentFileNumber(), 2);
    EXPECT_EQ(run.SequenceTick(false).row, 2);
    EXPECT_EQ(run.SequenceTick(true).action, OneKeyRun::Action::None);
    // Finish comes only on an idle tick after the last row has ended, and the count stays at 3.
    EXPECT_EQ(run.SequenceTick(false).action, OneKeyRun::Action::Finish);
    EXPECT_EQ(run.CurrentFileNumber(), 3);
    EXPECT_TRUE(run.Finished());
    // Finish is given once; later ticks do nothing.
    EXPECT_EQ(run.SequenceTick(false).action, OneKeyRun::Action::None);
}

TEST(OneKeyRunTest, EmptyListDoesNothingAtEveryTick) {
    // With no addresses the run never reaches Finish, so Finished stays false.
    OneKeyRun run(kDesktop, "v", {});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run.SequenceTick(false).action, OneKeyRun::Action::None);
    EXPECT_FALSE(run.Finished());
    EXPECT_EQ(run.FileCount(), 0);
}

TEST(OneKeyRunTest, TwelveSegmentsGoInNumericOrder) {
    OneKeyRun run(kDesktop, "v", Addresses(12));
    std::vector<OneKeyRun::Step> steps = DriveToEnd(run);
    // Twelve starts plus one Finish give 13 steps.
    ASSERT_EQ(steps.size(), 13u);
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(steps[k].target.filename(), std::to_string(k) + ".flv");
        EXPECT_EQ(steps[k].address, "http://f.example/" + std::to_string(k));
    }
    std::vector<fs::path> inputs = run.SegmentFiles();
    // SegmentFiles are in numeric order, so 10.flv follows 9.flv rather than 1.flv, as plain text
    // sorting would place it.
    ASSERT_EQ(inputs.size(), 12u);
    EXPECT_EQ(inputs[9].filename(), "9.flv");
    EXPECT_EQ(inputs[10].filename(), "10.flv");
    EXPECT_EQ(inputs[11].filename(), "11.flv");
}

TEST(OneKeyRunTest, MergesOnlyWhenAskedAndMoreThanOneSegment) {
    struct Case {
        int rows;
        bool autoMerge;
        bool merge;
    } cases[] = {
        {1, true, false}, {2, true, true}, {3, false, false}, {12, true, true}, {0, true, false}};
    for (const Case& c : cases) {
        OneKeyRun run(kDesktop, "v", Addresses(c.rows));
        EXPECT_EQ(run.ShouldMerge(c.autoMerge), c.merge) << c.rows << " " << c.autoMerge;
    }
}

TEST(OneKeyRunTest, SegmentsAreDeletedOnlyAfterAJoinThatMadeItsFile) {
    OneKeyRun run(kDesktop, "v", Addresses(3));
    struct Case {
        // Segments go only when deletion is asked for, the joiner reported success and the output
        // exists; any false gives an empty list.
        bool deleteSources, joinerSucceeded, outputExists;
        std::size_t deleted;
    } cases[] = {
        {true, true, true, 3},   {true, false, true, 0}, {true, true, false, 0},
        {true, false, false, 0}, {false, true, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run.FilesToDelete(c.deleteSources, c.joinerSucceeded, c.outputExists).size(),
                  c.deleted)
            << c.deleteSources << c.joinerSucceeded << c.outputExists;
    }
    // When deletion is allowed, the list is exactly the segment files in order.
    EXPECT_EQ(run.FilesToDelete(true, true, true), run.SegmentFiles());
}

}  // namespace
}  // namespace flvgrab
