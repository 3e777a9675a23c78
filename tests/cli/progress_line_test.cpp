// The shared progress line: number formats, the rate at which lines are shown, and the redraw
// on a terminal that must blank out what a longer line left behind.
#include "ProgressLine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace flvgrab::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProgressFormat, Bytes) {
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{0, "0 B"},
                 {1023, "1023 B"},
                 {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},
                 {12 * 1048576LL, "12.0 MiB"},
                 {5LL * 1024 * 1024 * 1024, "5.0 GiB"},
                 {-5, "0 B"}};
    for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

TEST(ProgressFormat, Durations) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {{0, "00:00"},      {7.4, "00:07"},           {59.6, "01:00"}, {3599, "59:59"},
                 {3600, "1:00:00"}, {36000 + 61, "10:01:01"}, {-1, "--:--"},   {1e12, "--:--"}};
    for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressFormat, PercentIsCutNotRoundedAndClamped) {
    struct Case {
        std::int64_t total, done;
        const char* text;
    } cases[] = {
        {0, 0, "  0.0%"},   {200, 100, " 50.0%"}, {10000, 9999, " 99.9%"},         {3, 3, "100.0%"},
        {10, 20, "100.0%"}, {10, -5, "  0.0%"},   {1LL << 40, 1LL << 39, " 50.0%"}};
    for (const Case& c : cases)
        EXPECT_EQ(FormatPercent(c.total, c.done), c.text) << c.total << " " << c.done;
}

TEST(ProgressFormat, TransferTextWithEstimate) {
    EXPECT_EQ(TransferText(3 * 1048576LL, 1048576, 524288),
              " 33.3%  1.0 MiB / 3.0 MiB  512.0 KiB/s  ETA 00:04");
    // No speed yet: the estimate is unknown rather than zero or infinite.
    EXPECT_THAT(TransferText(1000, 0, 0), HasSubstr("ETA --:--"));
    // No total (a server that gives no length): bytes and speed only.
    EXPECT_EQ(TransferText(0, 3 * 1048576LL, 524288), "3.0 MiB  512.0 KiB/s");
}

TEST(ProgressFormat, FilesRunningOrWholeOfAll) {
    EXPECT_EQ(FilesText({}, 4, 6), "files 4/6");
    EXPECT_EQ(FilesText({3}, 2, 6), "file 3/6");
    EXPECT_EQ(FilesText({3, 4, 5}, 2, 6), "files 3,4,5/6");
}

TEST(SpeedMeter, AveragesOverTheWindowAndRestartsOnANewFile) {
    SpeedMeter meter(3s);
    auto t = SpeedMeter::Clock::time_point{} + 100s;
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    meter.Add(t, 0);
    meter.Add(t + 1s, 1000);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 1000);
    // A burst long ago drops out of the window.
    meter.Add(t + 5s, 1000);
    meter.Add(t + 6s, 3000);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 2000);  // only t+5 .. t+6 are left
    // Fewer bytes than before: the next file; the old samples must not give a negative speed.
    meter.Add(t + 7s, 100);
    EXPECT_EQ(meter.BytesPerSecond(), 0);
    meter.Add(t + 8s, 600);
    EXPECT_DOUBLE_EQ(meter.BytesPerSecond(), 500);
}

TEST(ProgressLine, PlainLinesAtTheLowerRateAndTheLastOneAtTheEnd) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = false;
    options.plainPeriod = 1000ms;
    ProgressLine line(out, options);
    auto t = ProgressLine::Clock::time_point{} + 50s;
    EXPECT_TRUE(line.Update("a", t));
    EXPECT_FALSE(line.Update("b", t + 400ms));
    EXPECT_FALSE(line.Update("c", t + 999ms));
    EXPECT_TRUE(line.Update("d", t + 1000ms));
    EXPECT_FALSE(line.Update("e", t + 1100ms));
    line.Finish();  // "e" was never shown: the end state must be
    EXPECT_EQ(out.str(), "a\nd\ne\n");
    EXPECT_THAT(out.str(), Not(HasSubstr("\r")));
}

TEST(ProgressLine, ForcedUpdateIsShownAtOnce) {
    std::ostringstream out;
    ProgressLine line(out, {});
    auto t = ProgressLine::Clock::time_point{} + 50s;
    line.Update("a", t);
    EXPECT_TRUE(line.Update("b", t + 1ms, true));
    EXPECT_EQ(out.str(), "a\nb\n");
}

TEST(ProgressLine, TerminalRedrawsInPlaceAndBlanksALongerLine) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = true;
    ProgressLine line(out, options);
    auto t = ProgressLine::Clock::time_point{} + 50s;
    EXPECT_TRUE(line.Update("long line", t));
    EXPECT_FALSE(line.Update("skipped", t + 50ms));
    EXPECT_TRUE(line.Update("short", t + 100ms));
    line.Finish();
    EXPECT_EQ(out.str(), "\rlong line\rshort    \rshort\n");
}

TEST(ProgressLine, MessagesGoAboveTheRedrawnLine) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = true;
    ProgressLine line(out, options);
    line.Update("50%");
    line.Print("saved a.flv");
    line.Finish();
    EXPECT_EQ(out.str(), "\r50%\r   \rsaved a.flv\n\r50%\n");
}

// Titles reach the line from the web: an escape sequence or a carriage return in one is shown,
// never obeyed, and the redraw still blanks exactly what was drawn.
TEST(ProgressLine, ControlCharactersInTextsAreShownEscaped) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = true;
    ProgressLine line(out, options);
    line.Update("v \x1b[2J\r");
    line.Print("t\x1b]0;x\x07\ndone");
    line.Finish();
    EXPECT_EQ(out.str(),
              "\rv \\x1b[2J\\x0d\r             \rt\\x1b]0;x\\x07\\x0adone\n"
              "\rv \\x1b[2J\\x0d\n");
}

TEST(ProgressLine, TerminalLineIsCutToTheWidthWithoutSplittingACharacter) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = true;
    options.width = 7;
    ProgressLine line(out, options);
    // Three wide characters (6 columns), then ASCII: cut after "x".
    line.Update("城市夜xyz");
    line.Finish();
    EXPECT_EQ(out.str(), "\r城市夜x\n");
    std::ostringstream out2;
    options.width = 5;
    ProgressLine narrow(out2, options);
    narrow.Update("城市夜");  // the third would need columns 5 and 6
    narrow.Finish();
    EXPECT_EQ(out2.str(), "\r城市\n");
}

TEST(ProgressLine, ClearedStateIsNeitherRedrawnNorShownAtTheEnd) {
    std::ostringstream out;
    ProgressLine::Options options;
    options.terminal = true;
    ProgressLine line(out, options);
    line.Update("joining");
    line.Clear();
    line.Print("joined a.flv");
    line.Finish();
    EXPECT_EQ(out.str(), "\rjoining\r       \rjoined a.flv\n");

    std::ostringstream plain;
    ProgressLine log(plain, {});
    auto t = ProgressLine::Clock::time_point{} + 50s;
    log.Update("a", t);
    log.Update("b", t + 1ms);  // not shown yet
    log.Clear();
    log.Finish();
    EXPECT_EQ(plain.str(), "a\n");
}

}  // namespace
}  // namespace flvgrab::cli
