/*
 * Tests the parsing-service side of resolution: building the request address, mapping the quality
 * selection, and reading the service's XML answer into a title and segment records.
 * ReadServiceAnswer gives records whose fields are already character-mapped. The batch path maps
 * the answer itself with MapAnswerCharacters and then calls BatchAnswerTitle and ReadSegments, and
 * it must reach the same records. Titles follow two rules, one for the one-key window and one for
 * the batch window. All text passes through the local code page, so each answer is built in UTF-8
 * and converted first.
 */
#include "resolve/ParsingService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab {
namespace {

// Gives the host with its port, then the token, as both appear in the request address prefix.
const ServiceSettings kSettings{"svc.test:8080", "tok123"};

struct RequestCase {
    const char* name;
    const char* addressUtf8;
    Quality quality;
    const char* expectedPiece;  // base64 of the address with ":##" for "://", then the digit
};

class ServiceRequestTest : public ::testing::TestWithParam<RequestCase> {};

// The address is converted to code page 936 first, so the base64 covers those bytes rather than
// the UTF-8 ones.
TEST_P(ServiceRequestTest, EncodesTheAddressAndTheQuality) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(ServiceRequestAddress(Utf8ToAnsi(c.addressUtf8), c.quality, kSettings),
              std::string("http://svc.test:8080/token/tok123/url/") + c.expectedPiece);
}

// Expected values computed independently (Python: base64 of the GBK bytes).
INSTANTIATE_TEST_SUITE_P(
    Addresses, ServiceRequestTest,
    ::testing::Values(
        RequestCase{"VideoPageStandard", "http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html",
                    Quality::Standard,
                    "aHR0cDojI3YueW91a3UuY29tL3Zfc2hvdy9pZF9YTnpNME1USTJORE0yLmh0bWw=/hd/0"},
        RequestCase{"NoSchemeThreeBytesNoPadding", "abc", Quality::High, "YWJj/hd/2"},
        RequestCase{"TwoBytesOnePad", "ab", Quality::Standard, "YWI=/hd/0"},
        RequestCase{"OneByteTwoPads", "a", Quality::High, "YQ==/hd/2"},
        RequestCase{"EverySchemeSeparatorReplaced", "http://a/b?u=http://c", Quality::Standard,
                    "aHR0cDojI2EvYj91PWh0dHA6IyNj/hd/0"},
        RequestCase{"ChineseEncodedAsCodePage936", "http://v.youku.com/v_show/id_中文.html",
                    Quality::High, "aHR0cDojI3YueW91a3UuY29tL3Zfc2hvdy9pZF/W0M7ELmh0bWw=/hd/2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Selection 0 gives Standard with the digit 0. Any other index, including -1, gives High with the
// digit 2.
TEST(QualityTest, FirstItemIsStandardEverythingElseHigh) {
    EXPECT_STREQ(QualityDigit(QualityFromSelection(0)), "0");
    EXPECT_STREQ(QualityDigit(QualityFromSelection(1)), "2");
    EXPECT_STREQ(QualityDigit(QualityFromSelection(-1)), "2");
}

// A UTF-8 answer in the service's form, converted as the resolution converts it.
Text Answer(const std::string& titleElement, const std::vector<std::string>& runs) {
    // The title element follows root on the first line and each run gets its own line, because a
    // line feed inside a run breaks it.
    std::string utf8 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root>" + titleElement + "\n";
    for (const std::string& run : runs) utf8 += run + "\n";
    return Utf8ToAnsi(utf8 + "</root>\n");
}

std::string SegmentRun(const std::string& address, const std::string& type, const std::string& size,
                       const std::string& seconds, const std::string& displaySize) {
    // The two size elements mean different things: the first is read as the size and the second as
    // the display size.
    return "<furl><![CDATA[" + address + "]]></furl><ftype>" + type + "</ftype><size>" + size +
           "</size><seconds>" + seconds + "</seconds><size>" + displaySize +
           "</size><time>00:01</time>";
}

struct TitleCase {
    const char* name;
    const char* titleElementUtf8;
    const char* windowTitleUtf8;  // the one-key window's rule
    const char* batchTitleUtf8;   // the batch window's rule
};

class AnswerTitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(AnswerTitleTest, WindowAndBatchRules) {
    const TitleCase& c = GetParam();
    // One segment run is included so that the batch rule has a CDATA to fall back on when no title
    // is present.
    const Text answer =
        Answer(c.titleElementUtf8, {SegmentRun("http://f/seg0.flv", "flv", "1", "2", "3")});
    EXPECT_EQ(AnsiToUtf8(AnswerTitle(answer)), c.windowTitleUtf8);
    EXPECT_EQ(AnsiToUtf8(ReadServiceAnswer(answer).title), c.windowTitleUtf8);
    EXPECT_EQ(AnsiToUtf8(BatchAnswerTitle(MapAnswerCharacters(answer))), c.batchTitleUtf8);
}

// The window rule needs a space after the title tag and takes the CDATA text up to the first close
// bracket, keeping spaces; otherwise it gives the not-found text. The batch rule reads mapped
// text: it drops spaces, the full-width one included, turns "!" into 1 and brackets into angle
// brackets, and without a title it takes the first CDATA.
INSTANTIATE_TEST_SUITE_P(
    Titles, AnswerTitleTest,
    ::testing::Values(TitleCase{"Plain", "<title> <![CDATA[快乐 大本营!]]></title>", "快乐 大本营!",
                                "快乐大本营1"},
                      TitleCase{"CloseBracketCutsWindowTitleOnly",
                                "<title> <![CDATA[a]b [c] d]]></title>", "a", "a>b<c>d"},
                      TitleCase{"DoubleByteTrailBytesAreNotBrackets",
                                "<title> <![CDATA[乕乚 腫誡　第2集]]></title>", "乕乚 腫誡　第2集",
                                "乕乚腫誡第2集"},
                      TitleCase{"MarkersIgnoreLetterCase", "<TITLE> <![cdata[x y]]></Title>", "x y",
                                "xy"},
                      TitleCase{"NoSpaceAfterTitleTagIsNotFound", "<title><![CDATA[t]]></title>",
                                "找不到左边的文本", "t"},
                      TitleCase{"NoTitleBatchTakesFirstCdata", "<name>none</name>",
                                "找不到左边的文本", "http://f/seg0.flv"},
                      TitleCase{"EmptyTitle", "<title> <![CDATA[]]></title>", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty answer sets answerEmpty; an answer with content leaves it false.
TEST(AnswerTest, EmptyAnswerGivesTheNotFoundTitleAndNoRecords) {
    const Resolution resolution = ReadServiceAnswer("");
    EXPECT_EQ(resolution.title, kLeftMarkerMissing);
    EXPECT_TRUE(resolution.records.empty());
    EXPECT_TRUE(resolution.answerEmpty);
}

TEST(AnswerTest, MappingRunsThreePassesAndSparesDoubleByteCharacters) {
    // Three passes turn "!" into 1, "[" into "<" and "]" into ">", and double-byte characters pass
    // through unchanged.
    EXPECT_EQ(MapAnswerCharacters(Utf8ToAnsi("<![CDATA[a!]]> 乕乚[]")),
              Utf8ToAnsi("<1<CDATA<a1>>> 乕乚<>"));
}

TEST(AnswerTest, ThreeRunsInAnswerOrderWithTheSecondSizeAsDisplaySize) {
    const Text answer = Answer("<title> <![CDATA[t]]></title>",
                               {SegmentRun("http://f/0.flv", "flv", "1001", "10.5", "1.0MB"),
                                SegmentRun("http://f/1.flv", "flv", "2002", "20", "2.0MB"),
                                SegmentRun("http://f/2.flv", "mp4", "3003", "30", "3.0MB")});
    const Resolution resolution = ReadServiceAnswer(answer);
    // Each record holds the address, type, size, seconds and display size, followed by a last
    // field that reads "0" for every run here.
    const std::vector<SegmentRecord> expected{
        {"http://f/0.flv", "flv", "1001", "10.5", "1.0MB", "0"},
        {"http://f/1.flv", "flv", "2002", "20", "2.0MB", "0"},
        {"http://f/2.flv", "mp4", "3003", "30", "3.0MB", "0"}};
    EXPECT_EQ(resolution.records, expected);
    EXPECT_FALSE(resolution.answerEmpty);
    // Reading the mapped answer directly gives the same records, so the two paths agree.
    EXPECT_EQ(ReadSegments(MapAnswerCharacters(answer)), expected);
}

TEST(AnswerTest, RunBrokenByALineFeedGivesNoRecordTheOthersStay) {
    // A line feed is put inside the run, just before the type element.
    std::string broken = SegmentRun("http://f/1.flv", "flv", "2", "2", "2");
    // One character, not the string "\n": GCC 12 at -O3 warns falsely (-Wrestrict) about that.
    broken.insert(broken.find("<ftype>"), 1, '\n');
    const Text answer = Answer("<title> <![CDATA[t]]></title>",
                               {SegmentRun("http://f/0.flv", "flv", "1", "1", "1"), broken,
                                SegmentRun("http://f/2.flv", "flv", "3", "3", "3")});
    const Resolution resolution = ReadServiceAnswer(answer);
    // Only the broken run is lost; the runs on either side are still read, in order.
    ASSERT_EQ(resolution.records.size(), 2u);
    EXPECT_EQ(resolution.records[0].address, "http://f/0.flv");
    EXPECT_EQ(resolution.records[1].address, "http://f/2.flv");
}

TEST(AnswerTest, FieldsAreMappedAndKeptAsText) {
    // Fields stay text with no number parsing, so a space in the size and a comma in the seconds
    // survive. The mapping reaches the address and the type, so "!" and brackets change inside
    // them too.
    const Text answer =
        Answer("<title> <![CDATA[t]]></title>",
               {SegmentRun("http://f/a!b/乚[1].flv?k=!", "f[lv]", "1 234", "1,5", "约1.2MB"),
                // Letter case of the tags is ignored; a space between elements breaks the run.
                "<FURL><![CDATA[http://f/u]]></FURL><FTYPE>flv</FTYPE><SIZE>1</SIZE><SECONDS>2"
                "</SECONDS><SIZE>3</SIZE><TIME>",
                "<furl><![CDATA[http://f/s]]></furl> <ftype>flv</ftype><size>1</size><seconds>2"
                "</seconds><size>3</size><time>"});
    const Resolution resolution = ReadServiceAnswer(answer);
    ASSERT_EQ(resolution.records.size(), 2u);
    EXPECT_EQ(AnsiToUtf8(resolution.records[0].address), "http://f/a1b/乚<1>.flv?k=1");
    EXPECT_EQ(resolution.records[0].fileType, "f<lv>");
    EXPECT_EQ(resolution.records[0].size, "1 234");
    EXPECT_EQ(resolution.records[0].seconds, "1,5");
    EXPECT_EQ(AnsiToUtf8(resolution.records[0].displaySize), "约1.2MB");
    // The upper-case run is read, but the run with a space between furl and ftype is not, which
    // leaves two records.
    EXPECT_EQ(resolution.records[1].address, "http://f/u");
}

TEST(AnswerTest, BatchReaderKeepsItsOwnRegexObject) {
    // A regex object held by the caller keeps the match count of the last read: 1 after the first
    // answer and 0 after an answer with no runs, so each read resets it.
    RegexObject regex;
    const Text first = MapAnswerCharacters(Answer("", {SegmentRun("a", "flv", "1", "1", "1")}));
    const Text second = MapAnswerCharacters(Answer("", {}));
    EXPECT_EQ(ReadSegments(first, regex).size(), 1u);
    EXPECT_EQ(regex.MatchCount(), 1);
    EXPECT_TRUE(ReadSegments(second, regex).empty());
    EXPECT_EQ(regex.MatchCount(), 0);
}

}  // namespace
}  // namespace flvgrab
