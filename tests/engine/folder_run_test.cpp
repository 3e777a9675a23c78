// A video's folder as the one-key window and `get` get it from the engine: its usable name among
// what the parent folder holds and what the run gave out, the folder made, the video prepared;
// and the batch's resolution as both batch front ends run it: paced, each line read when its
// turn comes, a command file only for more than one segment.
#include "engine/BatchRun.h"
#include "engine/FolderRun.h"

#include "EngineTest.h"

#include <gmock/gmock.h>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

VideoIdentity Page(const std::string& page) {
    return {page, "0", {}};
}

std::vector<Text> Addresses(int count, const std::string& tag) {
    std::vector<Text> addresses;
    for (int k = 0; k < count; ++k)
        addresses.push_back("http://files.example/" + tag + std::to_string(k) + ".flv");
    return addresses;
}

TEST(FolderRunTest, EachVideoGetsAFolderThatHoldsNoOtherVideosFiles) {
    TempDir dir;
    const fs::path parent = dir / "desktop";  // made when missing
    // Somebody's files in "同名(3)": no record says whose.
    fs::create_directories(parent / "同名(3)");
    WriteFileBytes(parent / "同名(3)" / "0.flv", "someone else's");

    struct Step {
        const char* title;
        const char* page;
        bool newRun;         // a run of its own (a later start), else the same run as before
        const char* folder;  // the folder it gets
    } steps[] = {
        {"同 名", "http://v/a", true, "同名"},
        // Another video of that title, later: its record guards the name before any file.
        {"同名", "http://v/b", true, "同名(2)"},
        {"同名", "http://v/a", true, "同名"},      // the first again: its own folder
        {"同名", "http://v/a", false, "同名(4)"},  // in the same run twice: kept apart
        {"同名", "http://v/c", false, "同名(5)"},  // (3) holds files of no known video
        {"同名", "http://v/b", true, "同名(2)"},
    };
    std::unique_ptr<FolderRun> run;
    for (const Step& step : steps) {
        if (step.newRun) run = std::make_unique<FolderRun>(parent);
        const FolderVideo added =
            run->Add(Utf8ToAnsi(step.title), Addresses(2, step.page), {}, Page(step.page));
        EXPECT_EQ(added.folder, parent / step.folder) << step.title << " " << step.page;
        EXPECT_TRUE(added.problem.empty()) << added.problem;
        EXPECT_TRUE(fs::is_directory(added.folder));
        ASSERT_TRUE(added.video);
        EXPECT_EQ(added.video->Plan().joinJob.output,
                  added.folder / (added.folder.filename().string() + ".flv"));
        // Prepared: its record is there and names this video.
        const std::optional<VideoRecord> record = ReadVideoRecord(added.video->Plan().record);
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->identity.page, step.page);
    }
    EXPECT_EQ(ReadFileBytes(parent / "同名(3)" / "0.flv"), "someone else's");
}

TEST(FolderRunTest, SizesFormatAndAFolderThatCannotBeMade) {
    TempDir dir;
    FolderRun mp4(dir.path(), JoinFormat::Mp4);
    const FolderVideo added =
        mp4.Add(Utf8ToAnsi("长江"), Addresses(3, "x"), {100, -1, 300}, Page("http://v/x"));
    EXPECT_EQ(added.video->Plan().joinJob.output, dir / "长江" / "长江.mp4");
    EXPECT_EQ(added.video->Plan().sizeHints, (std::vector<std::int64_t>{100, -1, 300}));
    EXPECT_EQ(added.video->Plan().joinJob.commandFile, fs::path(kMergeCommandFileName));

    WriteFileBytes(dir / "file", "x");
    FolderRun blocked(dir / "file");
    const FolderVideo none = blocked.Add("t", Addresses(2, "y"), {}, Page("http://v/y"));
    EXPECT_THAT(none.problem, ::testing::HasSubstr("cannot create the folder"));
}

class BatchResolveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        site_ = new MediaSite();
        site_->File("a0.flv", "lo-00.flv")
            .File("a1.flv", "lo-01.flv")
            .File("b0.flv", "lo-02.flv")
            .Video("XResolveTwo", "两段", {"a0.flv", "a1.flv"})
            .Video("XResolveOne", "一段", {"b0.flv"});
        UseSite(site_->Start());
    }
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }
    static MediaSite* site_;
    TempDir dir_;
};

MediaSite* BatchResolveTest::site_ = nullptr;

TEST_F(BatchResolveTest, LinesAreReadInTurnPacedAndGetCommandFilesOnlyForSeveralSegments) {
    std::vector<Text> box = {Sitesim::VideoPageAddress("XResolveTwo"), "  ",
                             Sitesim::VideoPageAddress("XResolveOne"), "http://v.youku.com/none"};
    BatchRun run(dir_.path(), static_cast<int>(box.size()), "0");
    std::string problem;
    ASSERT_TRUE(run.MakeDownloadFolder(problem)) << problem;
    std::vector<std::string> seen;
    BatchRun::Source source;
    source.lineAt = [&](int L) {
        seen.push_back("read " + std::to_string(L));
        return box[static_cast<std::size_t>(L - 1)];
    };
    source.pause = [&](std::chrono::milliseconds pause) {
        seen.push_back("pause " + std::to_string(pause.count()));
        // An edit made during the pause after line 1's answer counts for line 3.
        box[2] = Sitesim::VideoPageAddress("XResolveOne");
    };
    source.asking = [&](int L) { seen.push_back("ask " + std::to_string(L)); };
    source.taken = [&](const BatchRun::Line& line) {
        seen.push_back("took " + std::to_string(line.number));
    };
    ASSERT_TRUE(run.Resolve(source, Quality::Standard, DefaultServiceSettings()));
    EXPECT_TRUE(run.Resolved());
    // A blank line is not asked for and costs no pause; every answer is followed by one.
    EXPECT_THAT(seen, ::testing::ElementsAre("read 1", "ask 1", "took 1", "pause 1000", "read 2",
                                             "took 2", "read 3", "ask 3", "took 3", "pause 1000",
                                             "read 4", "ask 4", "took 4", "pause 1000"));
    ASSERT_EQ(run.Lines().size(), 4u);
    EXPECT_EQ(run.Lines()[0].rowCount, 2);
    EXPECT_TRUE(fs::exists(dir_ / "1.bat"));
    EXPECT_TRUE(run.Lines()[0].commandFileWritten);
    EXPECT_EQ(run.Lines()[2].rowCount, 1);
    EXPECT_FALSE(fs::exists(dir_ / "3.bat"));
    EXPECT_EQ(run.OutcomeOf(run.Lines()[3]), BatchRun::LineOutcome::NoSegments);
    EXPECT_TRUE(run.LineSucceeded(run.Lines()[1])) << "a blank line asks for nothing";
    EXPECT_FALSE(run.LineSucceeded(run.Lines()[3]));
    EXPECT_FALSE(run.AllSucceeded());
}

TEST_F(BatchResolveTest, GoOnEndsTheResolutionAfterAPause) {
    const std::vector<Text> box = {Sitesim::VideoPageAddress("XResolveOne"),
                                   Sitesim::VideoPageAddress("XResolveTwo")};
    BatchRun run(dir_.path(), 2, "0");
    std::string problem;
    ASSERT_TRUE(run.MakeDownloadFolder(problem)) << problem;
    bool closed = false;
    BatchRun::Source source;
    source.lineAt = [&](int L) { return box[static_cast<std::size_t>(L - 1)]; };
    source.pause = [&](std::chrono::milliseconds) { closed = true; };  // closed meanwhile
    source.goOn = [&] { return !closed; };
    EXPECT_FALSE(run.Resolve(source, Quality::Standard, DefaultServiceSettings()));
    EXPECT_FALSE(run.Resolved());
    EXPECT_EQ(run.Lines().size(), 1u);
    EXPECT_FALSE(fs::exists(dir_ / "2.bat"));

    // Closed during the pause after the last answer: the batch does not go on either.
    BatchRun last(dir_.path(), 1, "0");
    closed = false;
    EXPECT_FALSE(last.Resolve(source, Quality::Standard, DefaultServiceSettings()));
    EXPECT_EQ(last.Lines().size(), 1u);
    EXPECT_FALSE(last.Resolved());
}

}  // namespace
}  // namespace flvgrab::test
