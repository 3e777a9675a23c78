// One video without a window: its names, its record, which earlier work it takes up, the join
// and the clean-up.
#include "engine/VideoDownload.h"
#include "engine/VideoFiles.h"

#include "EngineTest.h"
#include "flv/FlvTestTools.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

// --- names -------------------------------------------------------------------------------

TEST(VideoFilesTest, FolderIsTheCaptionWithoutAnySpaces) {
    // Each row pairs a caption as it arrives with the folder expected on the desktop; the loop
    // below also checks the names that a folder plan derives from that folder.
    const fs::path desktop = "/home/u/Desktop";
    struct Case {
        Text caption;
        fs::path folder;
    } cases[] = {
        {"my video 01", desktop / "myvideo01"},
        // "一键下载", and a full-width space (A1 A1) inside a Chinese title.
        {"\xD2\xBB\xBC\xFC\xCF\xC2\xD4\xD8", desktop / "一键下载"},
        {"\xB3\xC7\xCA\xD0\xA1\xA1\xD2\xB9 \xBE\xB0", desktop / "城市夜景"},
        // The not-found text that an answer without a title gives.
        {"\xD5\xD2\xB2\xBB\xB5\xBD\xD7\xF3\xB1\xDF\xB5\xC4\xCE\xC4\xB1\xBE",
         desktop / "找不到左边的文本"},
    };
    // The folder comes from VideoFolderFor alone, and FolderVideoPlan then names things after it.
    // For example, "my video 01" gives the folder myvideo01, the joined file
    // myvideo01/myvideo01.flv and a record inside myvideo01.
    for (const Case& c : cases) {
        const fs::path folder = VideoFolderFor(desktop, c.caption);
        EXPECT_EQ(folder, c.folder) << c.caption;
        // Two dummy addresses and an empty identity are enough here, since only the derived paths
        // are checked.
        const VideoPlan plan = FolderVideoPlan(folder, {"a", "b"}, {});
        EXPECT_EQ(plan.joinJob.output, folder / (folder.filename().string() + ".flv"));
        EXPECT_EQ(plan.record.parent_path(), folder);
    }
}

// Whatever the caption holds (parent steps, either slash, an empty or blank string, a newline),
// the folder must stay a direct child of the desktop, with a name that is neither "." nor ".." and
// has no separator or line break in it.
TEST(VideoFilesTest, WebTextCannotLeaveTheParentFolder) {
    const fs::path desktop = "/home/u/Desktop";
    for (const Text caption : {"../../etc", "..", ".", "a/../../b", "\\..\\x", "", "   ", "a\nb"}) {
        const fs::path folder = VideoFolderFor(desktop, caption);
        EXPECT_EQ(folder.parent_path(), desktop) << caption;
        const std::string name = folder.filename().string();
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_EQ(name.find_first_of("/\\\n"), std::string::npos) << name;
    }
}

// Twelve addresses reach two-digit indexes, so the test can show that row 9 is 9.flv and row 11 is
// 11.flv, with no zero padding that would change their order.
TEST(VideoFilesTest, SegmentsAreNumberedWithoutLeadingZerosInRowOrder) {
    std::vector<Text> addresses(12, "http://f/x");
    const VideoPlan folder = FolderVideoPlan("/d/v", addresses, {});
    ASSERT_EQ(folder.files.size(), 12u);
    EXPECT_EQ(folder.files[0], "/d/v/0.flv");
    EXPECT_EQ(folder.files[9], "/d/v/9.flv");
    EXPECT_EQ(folder.files[11], "/d/v/11.flv");
    // A folder plan joins exactly its segment files in row order and falls back to the command
    // file name "data.bat" when none is given.
    EXPECT_EQ(folder.joinJob.inputs, folder.files);
    EXPECT_EQ(folder.joinJob.commandFile, "data.bat");

    // A batch plan puts everything flat in the download folder, with the title as prefix. Row 10
    // becomes 长江10.flv, and the joined file and the record share the bare title. The command file
    // is the path passed in, not the default.
    const VideoPlan batch = BatchVideoPlan("/p/down", "长江", "/p/2.bat", addresses, {});
    EXPECT_EQ(batch.files[10], "/p/down/长江10.flv");
    EXPECT_EQ(batch.joinJob.output, "/p/down/长江.flv");
    EXPECT_EQ(batch.joinJob.commandFile, "/p/2.bat");
    EXPECT_EQ(batch.record, "/p/down/长江.flvgrab-video");
}

// The folder name "my.video" keeps its dot as part of the name, so the joined file becomes
// my.video.mp4 rather than replacing ".video". Segments stay .flv whatever the join format is.
TEST(VideoFilesTest, AnMp4JoinNamesItsFileMp4AndKeepsTheFlvNameInReserve) {
    std::vector<Text> addresses(2, "http://f/x");
    const VideoPlan folder =
        FolderVideoPlan("/d/my.video", addresses, {}, "data.bat", JoinFormat::Mp4);
    EXPECT_EQ(folder.joinJob.output, "/d/my.video/my.video.mp4");
    EXPECT_EQ(folder.files[1], "/d/my.video/1.flv");
    // JoinedFileNames lists the chosen format's file first and the other format's name second, so
    // a joined file of either kind can be found.
    EXPECT_EQ(JoinedFileNames(folder),
              (std::vector<fs::path>{"/d/my.video/my.video.mp4", "/d/my.video/my.video.flv"}));
    const VideoPlan batch =
        BatchVideoPlan("/p/down", "长江", "/p/2.bat", addresses, {}, JoinFormat::Mp4);
    EXPECT_EQ(batch.joinJob.output, "/p/down/长江.mp4");
    EXPECT_EQ(batch.record, "/p/down/长江.flvgrab-video");
    // With the default FLV format the order flips: v.flv first, then v.mp4.
    EXPECT_EQ(JoinedFileNames(FolderVideoPlan("/d/v", addresses, {})),
              (std::vector<fs::path>{"/d/v/v.flv", "/d/v/v.mp4"}));
}

// ChooseJoinFormat reads the [output] format key from the settings folder. The rows show that
// section and key names match regardless of case and that a quoted "MP4" is accepted. An empty
// value counts as unset, and a key under another section is ignored.
TEST(JoinFormatTest, TheOptionWinsOverTheSettingWhichWinsOverFlv) {
    struct Case {
        const char* file;  // nullptr: no settings file
        std::string option;
        std::optional<JoinFormats> format;
        const char* problem;  // part of the problem; "" none
    } cases[] = {
        // None asked: segments join into FLV, streams into MP4.
        {nullptr, "", JoinFormats(), ""},
        {"[output]\nformat =\n", "", JoinFormats(), ""},
        {"[output]\nformat = mp4\n", "", JoinFormats(JoinFormat::Mp4), ""},
        {"[OUTPUT]\nFormat = \"MP4\"\n", "", JoinFormats(JoinFormat::Mp4), ""},
        {"[output]\nformat = flv\n", "", JoinFormats(JoinFormat::Flv), ""},
        {"[output]\nformat = mp4\n", "flv", JoinFormats(JoinFormat::Flv), ""},
        {"[output]\nformat = avi\n", "mp4", JoinFormats(JoinFormat::Mp4),
         ""},  // the option is all that counts
        {nullptr, "mp4", JoinFormats(JoinFormat::Mp4), ""},
        {"[output]\nformat = avi\n", "", std::nullopt, "flvgrab.ini: [output] format: \"avi\""},
        {"[network]\nformat = mp4\n", "", JoinFormats(), ""},  // another section's key
        {nullptr, "mkv", std::nullopt, "--format: \"mkv\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "(no file)") + " option " + c.option);
        // A fresh SettingsFolder for each row keeps one row's file from leaking into the next.
        // With no file written, only the option and the default remain.
        SettingsFolder settings;
        if (c.file) settings.Write(c.file);
        std::string problem;
        // A nullopt result comes with a problem text that names where the bad value came from (the
        // settings file or the --format option) and quotes the value.
        EXPECT_EQ(ChooseJoinFormat(c.option, problem), c.format);
        // An empty expected problem means the call must leave the problem text empty, even when
        // the result is the default.
        if (*c.problem == '\0') {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_THAT(problem, ::testing::HasSubstr(c.problem));
            EXPECT_THAT(problem, ::testing::HasSubstr("neither flv nor mp4"));
        }
    }
    // ParseJoinFormat takes only a whole word: it rejects an empty string, a prefix, a trailing
    // space or dot, and a codec name.
    for (const char* bad : {"", "mp", "mp4 ", "flv.", "h264"})
        EXPECT_EQ(ParseJoinFormat(bad), std::nullopt) << bad;
}

// Only a plain run of digits counts; anything else yields -1. That covers units, signs, leading
// spaces and exponents. It also covers a 23-digit value, which is larger than any 64-bit signed
// integer can hold.
TEST(VideoFilesTest, AnnouncedSizesAreReadOnlyWhenPlainNumbers) {
    EXPECT_EQ(AnnouncedSize("65536"), 65536);
    EXPECT_EQ(AnnouncedSize("0"), 0);
    for (const Text size : {"", "12KB", "-5", " 12", "1e6", "99999999999999999999999"})
        EXPECT_EQ(AnnouncedSize(size), -1) << size;
}

// --- the record ----------------------------------------------------------------------------

VideoRecord SampleRecord() {
    // The sample is built to need escaping: the page holds a percent sign and a tab, and the
    // second address holds non-ASCII bytes plus CR and LF, so a round trip proves the format
    // survives them.
    VideoRecord record;
    record.identity.page = "http://v.youku.com/v_show/id_X%1\t.html";
    record.identity.quality = "2";
    record.identity.addresses = {"http://f/0.flv?k=1&t=2", "http://f/\xE8\xA7\x86\r\n1.flv"};
    record.joined = true;
    return record;
}

// Reading back must give an equal record, and no ".new" file may be left beside it afterwards.
TEST(VideoRecordTest, ReadsBackWhatItWrote) {
    TempDir dir;
    const VideoRecord record = SampleRecord();
    ASSERT_TRUE(WriteVideoRecord(dir / "v.flvgrab-video", record));
    EXPECT_EQ(ReadVideoRecord(dir / "v.flvgrab-video"), record);
    EXPECT_FALSE(fs::exists(dir / "v.flvgrab-video.new"));
    // A new record replaces the old one whole.
    VideoRecord other;
    other.identity.addresses = {"http://f/a"};
    ASSERT_TRUE(WriteVideoRecord(dir / "v.flvgrab-video", other));
    EXPECT_EQ(ReadVideoRecord(dir / "v.flvgrab-video"), other);
    // Writing into a folder that does not exist fails instead of creating the folder.
    EXPECT_FALSE(WriteVideoRecord(dir / "missing" / "v.flvgrab-video", record));
}

// The broken variants start from FormatVideoRecord output. One raises the header's version number,
// one makes the joined flag something other than 0 or 1, and one cuts the tab's %09 escape to an
// incomplete %7.
TEST(VideoRecordTest, AnythingButAWholeRecordIsNoRecord) {
    const std::string good = FormatVideoRecord(SampleRecord());
    std::string otherVersion = good;
    otherVersion.replace(otherVersion.find(" 1\n"), 3, " 2\n");
    std::string badJoined = good;
    badJoined.replace(badJoined.find("joined\t1"), 8, "joined\tY");
    std::string badEscape = good;
    badEscape.replace(badEscape.find("%09"), 3, "%7");
    const std::string cases[] = {
        "",
        good.substr(0, good.size() - 1),   // cut before its last line end
        good.substr(0, good.size() / 2),   // cut in the middle
        good.substr(0, good.find("end")),  // without its last line
        otherVersion,
        badJoined,
        badEscape,
        std::string(300, '\0'),
        "flvgrab video record 1\npage\t\nquality\t\njoined\t0\nwhat\tx\nend\n",
    };
    // Truncation at any point, NUL bytes and an unknown field name must each make parsing fail,
    // because only a complete record is accepted.
    for (const std::string& text : cases) EXPECT_FALSE(ParseVideoRecord(text)) << text;
    EXPECT_TRUE(ParseVideoRecord(good));
}

// When both identities have a page, the page, the quality and the number of addresses decide, and
// fresh address tokens don't matter. When one page is empty, the address lists must match exactly,
// tokens included.
TEST(VideoRecordTest, SameVideoByPageWhenBothKnowIt) {
    VideoIdentity a{"http://v/1", "0", {"http://f/a?token=1", "http://f/b?token=1"}};
    VideoIdentity fresh = a;
    fresh.addresses = {"http://f/a?token=2", "http://f/b?token=2"};
    VideoIdentity otherQuality = a;
    otherQuality.quality = "2";
    VideoIdentity otherPage = a;
    otherPage.page = "http://v/2";
    VideoIdentity fewer = a;
    fewer.addresses.pop_back();
    VideoIdentity noPage = a;
    noPage.page.clear();
    VideoIdentity noPageFresh = fresh;
    noPageFresh.page.clear();
    EXPECT_TRUE(SameVideo(a, fresh));
    EXPECT_FALSE(SameVideo(a, otherQuality));
    EXPECT_FALSE(SameVideo(a, otherPage));
    EXPECT_FALSE(SameVideo(a, fewer));
    EXPECT_TRUE(SameVideo(a, noPage));  // then the addresses decide
    EXPECT_FALSE(SameVideo(a, noPageFresh));
}

// --- names on disk -------------------------------------------------------------------------

class NameUseTest : public ::testing::Test {
  protected:
    // Each plan lives in the test's temporary folder under the given name, with two fixed
    // addresses and an identity built from the page at quality "0". Plans with the same name
    // therefore share file and record paths and differ only in identity.
    VideoPlan Plan(const std::string& name, const std::string& page = "http://v/1") const {
        VideoIdentity identity{page, "0", {}};
        return BatchVideoPlan(dir_.path(), name, dir_ / "1.bat", {"http://f/a", "http://f/b"},
                              identity);
    }
    TempDir dir_;
};

// With no record, any file under the name makes it Taken, whether a joined file or a partial
// segment. With a record, only a readable record with this video's identity makes it Ours. Another
// identity or a damaged record makes it Taken.
TEST_F(NameUseTest, OnlyThisVideosOwnRecordMakesExistingFilesOurs) {
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Free);

    // Files of no known video: another program's, or an earlier batch's that was finished.
    WriteFileBytes(dir_ / "v.flv", "an earlier joined file");
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Taken);
    fs::remove(dir_ / "v.flv");
    WriteFileBytes(dir_ / "v1.flv.part", "partial");
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Taken);

    // The record decides once it is there.
    VideoRecord record;
    record.identity = Plan("v").identity;
    ASSERT_TRUE(WriteVideoRecord(Plan("v").record, record));
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Ours);
    EXPECT_EQ(UseOfName(Plan("v", "http://v/2")), NameUse::Taken);
    WriteFileBytes(Plan("v").record, "flvgrab video record 1\npage\t");  // damaged
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Taken);
}

// A record of another video guards its name while that video is unfinished, or while a joined file
// of either format or a partial segment still sits beside it. For the video the record belongs to,
// the name is always Ours.
TEST_F(NameUseTest, ARecordGuardsItsNameUntilItsJoinedVideosFilesAreGone) {
    struct Case {
        bool joined;       // the other video's record says it was joined
        const char* file;  // beside the record; nullptr: nothing
        NameUse use;
    } cases[] = {
        {false, nullptr, NameUse::Taken},  // prepared, about to fetch its first file
        {false, "v0.flv", NameUse::Taken},
        {true, nullptr, NameUse::Free},  // joined, and the joined file moved away
        {true, "v.flv", NameUse::Taken},
        {true, "v.mp4", NameUse::Taken},
        {true, "v1.flv.part", NameUse::Taken},
    };
    for (const Case& c : cases) {
        VideoRecord other;
        other.identity = Plan("v", "http://v/2").identity;
        other.joined = c.joined;
        // The record is rewritten each round, and the beside-file is removed at the end, so each
        // row starts from just its own case.
        ASSERT_TRUE(WriteVideoRecord(Plan("v").record, other));
        if (c.file != nullptr) WriteFileBytes(dir_ / c.file, "the other video's");
        const std::string what = std::string(c.joined ? "joined, " : "") + (c.file ? c.file : "-");
        EXPECT_EQ(UseOfName(Plan("v")), c.use) << what;
        EXPECT_EQ(UseOfName(Plan("v", "http://v/2")), NameUse::Ours) << what;
        if (c.file != nullptr) fs::remove(dir_ / c.file);
    }
    // The video that takes the freed name writes its own record over the old one.
    VideoDownload video(Plan("v"));
    EXPECT_FALSE(video.Prepare().startedOver);
    EXPECT_EQ(UseOfName(Plan("v")), NameUse::Ours);
    EXPECT_EQ(UseOfName(Plan("v", "http://v/2")), NameUse::Taken);
}

// Only Joined and Kept count as success. Ready, still downloading, stopped and both failure states
// do not. VideoStateName labels the failing row.
TEST(SuccessRuleTest, OnlyAJoinedOrKeptVideoHasSucceeded) {
    struct Case {
        VideoState state;
        bool succeeded;
    } cases[] = {{VideoState::Downloading, false},    {VideoState::Ready, false},
                 {VideoState::Joined, true},          {VideoState::Kept, true},
                 {VideoState::DownloadFailed, false}, {VideoState::JoinFailed, false},
                 {VideoState::Stopped, false}};
    for (const Case& c : cases)
        EXPECT_EQ(Succeeded(c.state), c.succeeded) << VideoStateName(c.state);
}

// PlanUnderUsableName tries the bare name, then "(2)", "(3)" and so on, asking the factory for a
// plan each time. A foreign v.flv pushes the first video to v(2), and writing its record makes
// v(2) its own.
TEST_F(NameUseTest, ANameTakenOnDiskOrInTheRunMovesOnToANumberedOne) {
    auto planFor = [&](const std::string& page) {
        return [this, page](const std::string& name) { return Plan(name, page); };
    };
    WriteFileBytes(dir_ / "v.flv", "someone else's");
    VideoPlan first = PlanUnderUsableName("v", planFor("http://v/1"));
    EXPECT_EQ(first.name, "v(2)");
    VideoRecord record;
    record.identity = first.identity;
    ASSERT_TRUE(WriteVideoRecord(first.record, record));

    // The same video again keeps its name; another one of that title goes on to v(3).
    EXPECT_EQ(PlanUnderUsableName("v", planFor("http://v/1")).name, "v(2)");
    EXPECT_EQ(PlanUnderUsableName("v", planFor("http://v/2")).name, "v(3)");
    // A name the run has given away already is passed over even when it is ours on disk.
    auto givenAway = [&](const VideoPlan& plan) { return plan.name == "v(2)"; };
    EXPECT_EQ(PlanUnderUsableName("v", planFor("http://v/1"), givenAway).name, "v(3)");
}

// --- a video against sitesim ---------------------------------------------------------------

class VideoTest : public ::testing::Test {
  protected:
    // One site serves the whole suite. It maps request names to media files, sets broken.flv up to
    // fail, and generates two non-FLV blobs for the failed-join case. UseSite points the engine at
    // it before any test runs.
    static void SetUpTestSuite() {
        site_ = new MediaSite();
        site_->File("a0.flv", "lo-00.flv")
            .File("a1.flv", "lo-01.flv")
            .File("a2.flv", "lo-02.flv")
            .File("broken.flv", "lo-03.flv", {{"fail_every", 1}})
            .Generated("junk0.bin", 5000, 1)
            .Generated("junk1.bin", 6000, 2)
            // Sorenson H.263 and Nellymoser: FLV only.
            .File("h0.flv", Fixture("h263-1000").string())
            .File("h1.flv", Fixture("h263-1000").string());
        UseSite(site_->Start());
    }
    // The suite frees the site and resets the pointer so nothing else reaches it after the suite.
    static void TearDownTestSuite() {
        delete site_;
        site_ = nullptr;
    }

    // The command file goes into dir_, outside the video folder, so Names() lists only what the
    // video itself leaves behind. Quality is fixed at "0", so the page alone tells videos apart.
    std::shared_ptr<VideoDownload> Make(const std::vector<std::string>& names,
                                        bool continueEarlier = true,
                                        const std::string& page = "http://v/three",
                                        JoinFormat format = JoinFormat::Flv) const {
        VideoPlan plan = FolderVideoPlan(folder_, FileAddresses(names), {page, "0", {}},
                                         dir_ / "data.bat", format);
        return std::make_shared<VideoDownload>(std::move(plan), continueEarlier);
    }
    std::shared_ptr<VideoDownload> MakeMp4(const std::vector<std::string>& names) const {
        return Make(names, true, "http://v/three", JoinFormat::Mp4);
    }
    static Sitesim& sim() { return site_->sim(); }
    static std::string Media(const char* name) { return MediaSite::Media(name); }
    // Names are sorted so the comparisons below do not depend on the order in which the directory
    // lists them.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static MediaSite* site_;
    TempDir dir_;
    // The non-ASCII folder name makes every path through download, join and record carry
    // multi-byte characters; the joined file takes the same name.
    fs::path folder_ = dir_ / "三段视频";
    void SetUp() override { fs::create_directories(folder_); }
};

MediaSite* VideoTest::site_ = nullptr;

// Prepare writes the record before any fetch, so the name is claimed early. After the join with
// default settings, only the joined file and the record remain, and the record is marked joined.
TEST_F(VideoTest, FilesThenJoinThenTheJoinedFileBesideItsRecord) {
    auto video = Make({"a0.flv", "a1.flv", "a2.flv"});
    EarlierWork earlier = video->Prepare();
    EXPECT_EQ(earlier.wholeFiles, 0);
    EXPECT_FALSE(earlier.startedOver);
    EXPECT_TRUE(fs::exists(video->Plan().record));
    FetchAll(*video);
    EXPECT_EQ(video->State(), VideoState::Ready);
    EXPECT_EQ(video->Finish(), VideoState::Joined);
    EXPECT_EQ(Names(), (std::vector<std::string>{"三段视频.flv", "三段视频.flvgrab-video"}));
    EXPECT_EQ(ReadVideoRecord(video->Plan().record)->joined, true);
    EXPECT_EQ(ReadFileBytes(dir_ / "data.bat"), BuildMergeCommand(video->Plan().joinJob));
    EXPECT_TRUE(Succeeded(video->State()));
}

// SetJoin(true, false) keeps the segments after joining, so a later run finds them. The second
// run, with the same identity, sees the joined record and sets its state to Joined without a
// single request.
TEST_F(VideoTest, WholeFilesOfThisVideoAreNotFetchedAgainAndAJoinedOneIsDone) {
    auto first = Make({"a0.flv", "a1.flv", "a2.flv"});
    first->Prepare();
    first->SetJoin(true, false);  // keep the files
    FetchAll(*first);
    ASSERT_EQ(first->Finish(), VideoState::Joined);

    // Joined before: nothing to fetch, nothing to join.
    const std::size_t before = RequestCount(sim(), "a1.flv");
    auto again = Make({"a0.flv", "a1.flv", "a2.flv"});
    EXPECT_TRUE(again->Prepare().joined);
    EXPECT_EQ(again->State(), VideoState::Joined);
    FetchAll(*again);
    EXPECT_EQ(RequestCount(sim(), "a1.flv"), before);

    // Without the joined file, only the missing segment is fetched again.
    fs::remove(first->Plan().joinJob.output);
    fs::remove(folder_ / "1.flv");
    const std::size_t a0 = RequestCount(sim(), "a0.flv");
    auto third = Make({"a0.flv", "a1.flv", "a2.flv"});
    EXPECT_EQ(third->Prepare().wholeFiles, 2);
    FetchAll(*third);
    EXPECT_EQ(RequestCount(sim(), "a0.flv"), a0);
    EXPECT_GT(RequestCount(sim(), "a1.flv"), before);
    EXPECT_EQ(ReadFileBytes(folder_ / "1.flv"), Media("lo-01.flv"));
    EXPECT_EQ(third->Finish(), VideoState::Joined);
}

// Files are trusted only under a readable record of this very video. In each case Prepare reports
// a start-over, every segment is fetched again, and the record is rewritten with this video's
// identity.
TEST_F(VideoTest, FilesOfAnotherVideoOrOfNoRecordAreFetchedAgain) {
    struct Case {
        const char* what;
        std::function<void()> leave;
    } cases[] = {
        {"another video's record",
         [&] {
             VideoRecord record;
             record.identity = {"http://v/other", "0", {"x", "y", "z"}};
             WriteVideoRecord(folder_ / "三段视频.flvgrab-video", record);
         }},
        {"a damaged record",
         [&] { WriteFileBytes(folder_ / "三段视频.flvgrab-video", "garbage"); }},
        {"no record", [&] { fs::remove(folder_ / "三段视频.flvgrab-video"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptying the folder first lets each row leave only its own kind of record.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Another video's first segment, as long as this one's: its length proves nothing.
        WriteFileBytes(folder_ / "0.flv", std::string(Media("lo-00.flv").size(), 'x'));
        c.leave();
        const std::size_t before = RequestCount(sim(), "a0.flv");
        auto video = Make({"a0.flv", "a1.flv"});
        EXPECT_TRUE(video->Prepare().startedOver);
        FetchAll(*video);
        EXPECT_GT(RequestCount(sim(), "a0.flv"), before);
        EXPECT_EQ(ReadFileBytes(folder_ / "0.flv"), Media("lo-00.flv"));
        EXPECT_EQ(ReadVideoRecord(video->Plan().record)->identity, video->Plan().identity);
    }
}

// With continueEarlier false, Prepare counts no whole files even though a matching record and
// complete segments exist, so both files are requested again.
TEST_F(VideoTest, NoContinueFetchesEveryFileAgain) {
    auto first = Make({"a0.flv", "a1.flv"});
    first->Prepare();
    FetchAll(*first);
    const std::size_t before = RequestCount(sim(), "a0.flv");
    auto again = Make({"a0.flv", "a1.flv"}, false);
    EXPECT_EQ(again->Prepare().wholeFiles, 0);
    FetchAll(*again);
    EXPECT_GT(RequestCount(sim(), "a0.flv"), before);
    EXPECT_EQ(again->State(), VideoState::Ready);
}

// The first failed file stops further hand-outs: file 2 stays Pending and is never requested,
// NextToHandOut returns -1, and the video settles. Finish then reports DownloadFailed without
// joining, keeps the fetched file 0, and leaves the record unjoined.
TEST_F(VideoTest, AFailedFilePassesOverTheRestAndNothingIsJoined) {
    auto video = Make({"a0.flv", "broken.flv", "a2.flv"});
    video->Prepare();
    const std::size_t a2 = RequestCount(sim(), "a2.flv");
    FetchAll(*video);
    EXPECT_EQ(video->StateOf(1), FileState::Failed);
    EXPECT_EQ(video->StateOf(2), FileState::Pending);
    EXPECT_EQ(RequestCount(sim(), "a2.flv"), a2);
    EXPECT_EQ(video->NextToHandOut(), -1);
    EXPECT_TRUE(video->Settled());
    EXPECT_EQ(video->Finish(), VideoState::DownloadFailed);
    EXPECT_THAT(video->Failure(), ::testing::StartsWith("download of 1.flv failed: "));
    EXPECT_FALSE(fs::exists(video->Plan().joinJob.output));
    EXPECT_TRUE(fs::exists(folder_ / "0.flv"));
    EXPECT_FALSE(ReadVideoRecord(video->Plan().record)->joined);
}

// Segments are deleted only when a join ran, produced its file, and deletion was asked for. A
// failed join keeps them, as does a switched-off join or a single file (which ends as Kept without
// joining).
TEST_F(VideoTest, FilesGoOnlyAfterAJoinThatProducedItsFile) {
    struct Case {
        std::vector<std::string> names;
        bool join;
        bool deleteAfterJoin;
        VideoState state;
        bool filesStay;
    } cases[] = {
        {{"a0.flv", "a1.flv"}, true, true, VideoState::Joined, false},
        {{"a0.flv", "a1.flv"}, true, false, VideoState::Joined, true},
        {{"junk0.bin", "junk1.bin"}, true, true, VideoState::JoinFailed, true},  // not FLV
        {{"a0.flv", "a1.flv"}, false, true, VideoState::Kept, true},
        {{"a2.flv"}, true, true, VideoState::Kept, true},  // one file is never joined
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.front() + (c.join ? " join" : "") +
                     (c.deleteAfterJoin ? " delete" : ""));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // Giving each row its own page keeps each row's identity apart from the others.
        auto video = Make(c.names, true, "http://v/" + c.names.front());
        video->Prepare();
        FetchAll(*video);
        video->SetJoin(c.join, c.deleteAfterJoin);
        int paused = 0;
        // The pause callback runs once whenever a join is actually attempted, whether it succeeds
        // or fails; the bool comparison below reads as 1 or 0.
        EXPECT_EQ(video->Finish([&] { ++paused; }), c.state);
        EXPECT_EQ(paused, c.state == VideoState::Joined || c.state == VideoState::JoinFailed);
        for (const fs::path& file : video->Plan().files) EXPECT_EQ(fs::exists(file), c.filesStay);
        EXPECT_EQ(fs::exists(video->Plan().joinJob.output), c.state == VideoState::Joined);
        EXPECT_EQ(video->Failure().empty(), c.state != VideoState::JoinFailed);
        // Calling Finish a second time must repeat the same state without doing the work again.
        EXPECT_EQ(video->Finish(), c.state) << "the end is told once and then again";
    }
}

// The MP4 join must carry every packet: for each of the two packet types, the count in the output
// equals the sum over the three source segments. No note is set and no segment remains.
TEST_F(VideoTest, AnMp4JoinHoldsEveryPacketAndALaterRunOfEitherFormatTakesItAsJoined) {
    auto video = MakeMp4({"a0.flv", "a1.flv", "a2.flv"});
    video->Prepare();
    FetchAll(*video);
    ASSERT_EQ(video->Finish(), VideoState::Joined) << video->Failure();
    const fs::path joined = folder_ / "三段视频.mp4";
    EXPECT_EQ(video->JoinedFile(), joined);
    EXPECT_EQ(video->JoinNote(), "");
    EXPECT_EQ(Names(), (std::vector<std::string>{"三段视频.flvgrab-video", "三段视频.mp4"}));
    // The command file names the MP4 file.
    EXPECT_EQ(ReadFileBytes(dir_ / "data.bat"), BuildMergeCommand(video->Plan().joinJob));
    EXPECT_THAT(ReadFileBytes(dir_ / "data.bat"), ::testing::HasSubstr(".mp4\" "));

    const Probe probe = ProbeFile(joined);
    EXPECT_THAT(probe.format, ::testing::HasSubstr("mp4"));
    const fs::path media = MediaSite::MediaFolder();
    const auto expected =
        PacketCounts({media / "lo-00.flv", media / "lo-01.flv", media / "lo-02.flv"});
    ASSERT_EQ(expected.size(), 2u);
    for (const auto& [type, count] : expected) EXPECT_EQ(probe.Packets(type).size(), count) << type;

    // Joined before, whichever format the next run asks for: nothing is fetched again.
    const std::size_t before = RequestCount(sim(), "a0.flv");
    // A later run in either format takes the existing MP4 as the joined result and points
    // JoinedFile at it, so a0 gets no new request.
    for (JoinFormat format : {JoinFormat::Flv, JoinFormat::Mp4}) {
        auto again = Make({"a0.flv", "a1.flv", "a2.flv"}, true, "http://v/three", format);
        EXPECT_TRUE(again->Prepare().joined);
        EXPECT_EQ(again->State(), VideoState::Joined);
        EXPECT_EQ(again->JoinedFile(), joined);
    }
    EXPECT_EQ(RequestCount(sim(), "a0.flv"), before);
}

// When MP4 cannot hold the codecs, the join falls back to FLV and still ends Joined, with the
// pause called only once. The note names the first segment and the codec, and no MP4 file is left
// behind.
TEST_F(VideoTest, CodecsMp4CannotTakeAreJoinedIntoFlvAndTheNoteSaysWhy) {
    auto video = MakeMp4({"h0.flv", "h1.flv"});
    video->Prepare();
    FetchAll(*video);
    int paused = 0;
    ASSERT_EQ(video->Finish([&] { ++paused; }), VideoState::Joined) << video->Failure();
    EXPECT_EQ(paused, 1);
    const fs::path joined = folder_ / "三段视频.flv";
    EXPECT_EQ(video->JoinedFile(), joined);
    // The joiner's reason: the file and its codec.
    EXPECT_THAT(video->JoinNote(), ::testing::HasSubstr("0.flv"));
    EXPECT_THAT(video->JoinNote(), ::testing::AnyOf(::testing::HasSubstr("H.263"),
                                                    ::testing::HasSubstr("Nellymoser")));
    // No MP4 left behind; the segments went after the FLV join, which the command file names.
    EXPECT_EQ(Names(), (std::vector<std::string>{"三段视频.flv", "三段视频.flvgrab-video"}));
    // The expected command is the plan's job with only its output swapped to the FLV file the
    // fallback wrote.
    JoinJob flvJob = video->Plan().joinJob;
    flvJob.output = joined;
    EXPECT_EQ(ReadFileBytes(dir_ / "data.bat"), BuildMergeCommand(flvJob));

    const Probe probe = ProbeFile(joined);
    EXPECT_EQ(probe.format, "flv");
    // Both segments come from the same fixture, so each packet type in the joined file should
    // count exactly twice that fixture's number.
    const auto one = PacketCounts({Fixture("h263-1000")});
    for (const auto& [type, count] : one) EXPECT_EQ(probe.Packets(type).size(), 2 * count) << type;

    // A later run asking for MP4 again takes the FLV join as done.
    auto again = MakeMp4({"h0.flv", "h1.flv"});
    // A later MP4 run accepts the earlier FLV join as done and reports the FLV as its joined file.
    EXPECT_TRUE(again->Prepare().joined);
    EXPECT_EQ(again->JoinedFile(), joined);
}

}  // namespace
}  // namespace flvgrab::test
