// flvgrab-cli fetch against sitesim: a whole file, the connection count, and failures that
// must end with a message and a non-zero exit.
#include "engine/ControlRecord.h"
#include "engine/FileTransfer.h"
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include "Generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

namespace flvgrab::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets its own sitesim server and temp folder. Requests logged by sim_ show which
// connections and ranges the program used.
class FetchCommandTest : public ::testing::Test {
  protected:
    // Prepends the program, its --connect-to address for sim_, and the fetch subcommand to the
    // given arguments.
    ProgramResult Fetch(std::vector<std::string> args) {
        std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(), "fetch"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Loopback only, whatever proxy the environment names.
        return RunProgram(argv, {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
    }

    // Distinct remote ports of the requests for `path` that carry a Range header. Each port stands
    // for one connection.
    std::set<int> RangedConnections(const std::string& path) {
        std::set<int> ports;
        for (const auto& r : sim_.RequestsFor(path))
            if (!r.range.empty()) ports.insert(r.remotePort);
        return ports;
    }
    // Connections of every request for the file, the length request's among them (its answer
    // brings the file's first bytes).
    std::set<int> Connections(const std::string& path) {
        std::set<int> ports;
        for (const auto& r : sim_.RequestsFor(path)) ports.insert(r.remotePort);
        return ports;
    }

    Sitesim sim_;
    TempDir dir_;
};

// Blocks are 1 MiB (see the indexes below), so 2500000 bytes make three blocks: two whole MiB and
// 402848 bytes. That is why at most three connections are allowed.
TEST_F(FetchCommandTest, WholeFileWithPlainProgressLines) {
    auto out = dir_ / "a.flv";
    ProgramResult result = Fetch({"-o", out.string(), Sitesim::GeneratedAddress(2500000, 3)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string bytes = ReadFileBytes(out);
    ASSERT_EQ(bytes.size(), 2500000u);
    // At most one connection a block (a connection that finds its block taken makes none).
    EXPECT_LE(Connections("/gen/2500000/3").size(), 3u);
    // The file as served, fetched whole by curl.
    ProgramResult again = RunProgram({"/usr/bin/curl", "-s", "--noproxy", "*", "--connect-to",
                                      sim_.ConnectTo(), Sitesim::GeneratedAddress(2500000, 3)});
    // The bytes are compared with == instead of EXPECT_EQ so that a mismatch does not print
    // megabytes of data.
    EXPECT_TRUE(bytes == again.out) << "bytes differ";
    // Not a terminal: whole lines, no carriage returns, the last one at 100 %.
    EXPECT_THAT(result.err, Not(HasSubstr("\r")));
    EXPECT_THAT(result.err, HasSubstr("100.0%"));
    EXPECT_THAT(result.err, HasSubstr("saved " + out.string() + " (2500000 bytes)"));
}

// With -x 1, a single connection fetches the whole 4 MiB in one request with no Range header.
TEST_F(FetchCommandTest, ConnectionCountIsPassedOn) {
    auto out = dir_ / "one.flv";
    ProgramResult result =
        Fetch({"-x", "1", "-o", out.string(), Sitesim::GeneratedAddress(4 * 1048576, 4)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Connections("/gen/4194304/4").size(), 1u);
    EXPECT_TRUE(RangedConnections("/gen/4194304/4").empty()) << "one connection, one request";
}

// A server that gives no length (chunked, or ended by closing): the file is saved whole over
// one connection, its length named at the end.
TEST_F(FetchCommandTest, FileWithoutALengthIsSavedWhole) {
    // knobs[1] is the letter after '?', so the outputs are sc.flv and sn.flv. The size
    // 3*1048576+11 = 3145739 is the number the saved message must name.
    for (const char* knobs : {"?chunked=1", "?no_length=1"}) {
        auto out = dir_ / (std::string("s") + knobs[1] + ".flv");
        const std::int64_t size = 3 * 1048576 + 11;
        ProgramResult result =
            Fetch({"-o", out.string(), Sitesim::GeneratedAddress(size, 9) + knobs});
        ASSERT_EQ(result.exitCode, 0) << knobs << ": " << result.err;
        std::string expected(size, '\0');
        sim::GeneratedFill(9, 0, expected.data(), size);
        EXPECT_TRUE(ReadFileBytes(out) == expected) << knobs << ": bytes differ";
        EXPECT_THAT(result.err, HasSubstr("saved " + out.string() + " (3145739 bytes)"));
        EXPECT_THAT(result.err, Not(HasSubstr("/ 0 B"))) << "a total of 0 was shown";
    }
    // Without a length the file cannot be split, so no request for it may carry a range.
    for (const auto& r : sim_.RequestsFor("/gen/3145739/9")) EXPECT_EQ(r.range, "");
}

// missingFolder points the output into a folder that does not exist. exitCode and message are what
// the run must end with.
struct FailureCase {
    const char* name;
    std::string knobs;
    bool missingFolder;
    int exitCode;
    const char* message;
};

class FetchFailureTest : public FetchCommandTest,
                         public ::testing::WithParamInterface<FailureCase> {};

// Whatever fails, no "saved" line may appear.
TEST_P(FetchFailureTest, ExitsNonZeroSayingWhatFailed) {
    const FailureCase& c = GetParam();
    auto out = c.missingFolder ? dir_ / "missing" / "a.flv" : dir_ / "a.flv";
    ProgramResult result =
        Fetch({"-o", out.string(), Sitesim::GeneratedAddress(2500000, 5) + c.knobs});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, Not(HasSubstr("saved")));
}

// Exit 2 is for a download that failed at run time; exit 1 is kept for usage errors. The rate knob
// slows the answer down.
INSTANTIATE_TEST_SUITE_P(Failures, FetchFailureTest,
                         ::testing::Values(FailureCase{"ErrorStatus", "?range_404=1&rate=4000000",
                                                       false, 2,
                                                       "download failed: the server answered 404"},
                                           FailureCase{"MissingFolder", "", true, 2, "missing"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Zero connections is rejected as a usage error, and no output file is created.
TEST_F(FetchCommandTest, ConnectionCountOutOfRangeIsAUsageError) {
    ProgramResult result =
        Fetch({"-x", "0", "-o", (dir_ / "a.flv").string(), Sitesim::GeneratedAddress(10, 1)});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.flv"));
}

}  // namespace
}  // namespace flvgrab::test

// ---- continuing after a kill ------------------------------------------------------------------

namespace flvgrab::test {
namespace {

// Matches the control record's block size: a byte offset divided by MiB gives its block index.
constexpr std::int64_t MiB = 1048576;

// The content sitesim serves for this seed. version 0 is the file before SetVersion and 1 the file
// after, so the test can tell the old and new bytes apart.
std::string GeneratedBytes(std::uint64_t seed, std::uint64_t size, std::uint64_t version = 0) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(sim::GeneratedSeed(seed, version), 0, bytes.data(), size);
    return bytes;
}

// Counts the whole blocks in the control record. A missing or unreadable record gives -1, so a
// wait for at least n blocks keeps waiting.
std::int64_t WholeBlocks(const std::filesystem::path& target) {
    const RecordReading reading = ReadControlRecord(ControlRecordFor(target));
    if (reading.status != RecordReading::Valid) return -1;
    return std::count(reading.record.whole.begin(), reading.record.whole.end(), true);
}

// Where the first run is killed with SIGKILL.
enum class Point { LengthRequest, PartCreated, Blocks };

// One kill scenario. knobs are appended to the address as sitesim query parameters.
struct KillCase {
    const char* name;
    std::string knobs;
    Point point;
    std::int64_t blocks;  // for Point::Blocks: at least this many whole
    bool changeBetween;   // the server's file changes before the second run
};

class FetchKillTest : public FetchCommandTest, public ::testing::WithParamInterface<KillCase> {};

// The same command again gives the exact bytes; blocks the record called whole at the kill are
// not asked for again (unless the file changed or the record cannot be trusted).
TEST_P(FetchKillTest, SameCommandAgainGivesExactBytes) {
    // 5 MiB + 7 bytes make six blocks, the last one only 7 bytes long. A blocks value of 5
    // therefore means all but one.
    const KillCase& c = GetParam();
    const std::int64_t size = 5 * MiB + 7;
    const std::string address = Sitesim::GeneratedAddress(size, 70) + "?" + c.knobs;
    const auto out = dir_ / "k.flv";
    const std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(),
                                        "fetch",     "-x",           "2",
                                        "-o",        out.string(),   address};
    const std::map<std::string, std::string> env{{"no_proxy", "*"}, {"NO_PROXY", "*"}};
    {
        ChildProgram first(argv, env);
        ASSERT_TRUE(first.Started());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && !first.Exited()) {
            // The 300 ms sleep is well under latency_ms=1500, so the kill lands while the length
            // request is still unanswered.
            if (c.point == Point::LengthRequest) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                break;
            }
            if (c.point == Point::PartCreated && std::filesystem::exists(PartFileFor(out))) break;
            if (c.point == Point::Blocks && WholeBlocks(out) >= c.blocks) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // If the first run ended on its own, there is nothing to continue and the case would prove
        // nothing.
        ASSERT_FALSE(first.Exited())
            << "the first run ended before its kill point: " << first.Wait().err;
        first.Signal(SIGKILL);
        EXPECT_EQ(first.Wait().signal, SIGKILL);
    }
    // A killed run may leave only the part file and the record; the final name appears only when
    // the file is complete.
    EXPECT_FALSE(std::filesystem::exists(out)) << "a killed run left a file under the final name";
    const RecordReading atKill = ReadControlRecord(ControlRecordFor(out));
    // The wait loop saw the block count in the record, so the record must still read as valid
    // after the kill.
    if (c.point == Point::Blocks) {
        ASSERT_EQ(atKill.status, RecordReading::Valid);
    }
    if (c.changeBetween) sim_.SetVersion(size, 70, 1);

    // Every request logged after this seq belongs to the second run.
    const auto seq = sim_.Requests().back().seq;
    const ProgramResult second = RunProgram(argv, env);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(ReadFileBytes(out) == GeneratedBytes(70, size, c.changeBetween ? 1 : 0))
        << "bytes differ";
    EXPECT_FALSE(std::filesystem::exists(PartFileFor(out)));
    EXPECT_FALSE(std::filesystem::exists(ControlRecordFor(out)));
    if (c.changeBetween) {
        EXPECT_THAT(second.err, HasSubstr("starting over"));
        return;
    }
    // Range checks are skipped when the record could not be read at the kill, or when the server
    // ignores ranges and sends the whole file anyway.
    if (atKill.status != RecordReading::Valid || c.knobs.find("ignore_range") != std::string::npos)
        return;
    for (const auto& r : sim_.Requests()) {
        if (r.seq <= seq || r.range.empty()) continue;
        std::int64_t first = 0, last = 0;
        std::sscanf(r.range.c_str(), "bytes=%ld-%ld", &first, &last);
        const bool probe = last - first + 1 == 65536;  // the check of a server without validators
        // Each block the range touches must not have been whole at the kill. For example,
        // bytes=1048576-2097151 touches only block 1. last is clamped to size-1 so the index never
        // passes the last block, and the 65536-byte check request is exempt.
        for (std::int64_t k = first / MiB; k <= std::min(last, size - 1) / MiB && !probe; ++k)
            EXPECT_FALSE(atKill.record.whole[static_cast<std::size_t>(k)])
                << r.range << " asks again for a block that was whole";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Points, FetchKillTest,
    ::testing::Values(
        KillCase{"DuringTheLengthRequest", "latency_ms=1500", Point::LengthRequest, 0, false},
        KillCase{"BeforeAnyBlockIsWhole", "rate=1000000", Point::PartCreated, 0, false},
        KillCase{"AfterTwoBlocks", "rate=1000000", Point::Blocks, 2, false},
        KillCase{"AfterAllButOneBlock", "rate=1000000", Point::Blocks, 5, false},
        KillCase{"ServerCuttingEveryAnswerHalfway", "rate=1000000&cut_half=1", Point::Blocks, 2,
                 false},
        KillCase{"ServerWithoutValidators", "rate=1000000&validators=none", Point::Blocks, 2,
                 false},
        KillCase{"ServerIgnoringRanges", "rate=2000000&ignore_range=1", Point::Blocks, 2, false},
        KillCase{"FileChangedBetweenRuns", "rate=1000000", Point::Blocks, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

// SIGINT after the first whole block must stop with exit code 130, keep the part file and its
// blocks, and let the same command finish from there.
TEST_F(FetchCommandTest, CtrlCKeepsThePartialWorkForTheNextRun) {
    const std::int64_t size = 4 * MiB;
    const auto out = dir_ / "c.flv";
    const std::vector<std::string> argv{
        FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(),
        "fetch",     "-x",           "2",
        "-o",        out.string(),   Sitesim::GeneratedAddress(size, 71) + "?rate=700000"};
    const std::map<std::string, std::string> env{{"no_proxy", "*"}, {"NO_PROXY", "*"}};
    ChildProgram first(argv, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The wait ends at the first whole block, when the run exits, or after 60 seconds.
    while (std::chrono::steady_clock::now() < deadline && WholeBlocks(out) < 1 && !first.Exited())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    first.Signal(SIGINT);
    const ProgramResult stopped = first.Wait();
    EXPECT_EQ(stopped.exitCode, 130);
    EXPECT_THAT(stopped.err, HasSubstr("the partial work is kept in " + out.string() + ".part"));
    EXPECT_TRUE(std::filesystem::exists(PartFileFor(out)));
    EXPECT_GE(WholeBlocks(out), 1);

    const ProgramResult second = RunProgram(argv, env);
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_THAT(second.err, HasSubstr("note: continued c.flv.part from"));
    EXPECT_TRUE(ReadFileBytes(out) == GeneratedBytes(71, size));
}

// A file already on disk with the served bytes is recognised as whole: no ranged request is made
// for it.
TEST_F(FetchCommandTest, FileAlreadyWholeIsNotFetchedAgain) {
    const auto out = dir_ / "w.flv";
    WriteFileBytes(out, GeneratedBytes(72, 300000));
    const ProgramResult result = Fetch({"-o", out.string(), Sitesim::GeneratedAddress(300000, 72)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("note: w.flv is already whole (300000 bytes)"));
    EXPECT_TRUE(RangedConnections("/gen/300000/72").empty());
}

// Reserving the space fails (the file size limit is below the file's length): nothing is left.
TEST_F(FetchCommandTest, FailedReservationLeavesNoFile) {
    const auto out = dir_ / "big.flv";
    // Trapping XFSZ makes a write past the limit fail with an error instead of killing the
    // process. ulimit -f 1024 counts 1024-byte units, so the limit is 1 MiB, well below 5242880.
    // $0 to $3 are the arguments after the command string.
    const std::string command =
        "trap '' XFSZ; ulimit -f 1024; exec \"$0\" --connect-to \"$1\" fetch -o \"$2\" \"$3\"";
    const ProgramResult result =
        RunProgram({"/bin/bash", "-c", command, FLVGRAB_CLI, sim_.ConnectTo(), out.string(),
                    Sitesim::GeneratedAddress(5 * MiB, 73)},
                   {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_THAT(result.err, HasSubstr("5242880 bytes"));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
        left.push_back(entry.path().filename().string());
    // Neither a part file nor a control record may remain in the folder.
    EXPECT_THAT(left, ::testing::IsEmpty());
}

// settings are appended after a [network] header. message is text the error output must contain.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string settings;  // [network] lines of the settings file
    const char* message;
};

class FetchUsageTest : public FetchCommandTest, public ::testing::WithParamInterface<UsageCase> {};

// Each case gets its own config folder through XDG_CONFIG_HOME. A bad value, from an option or
// from the settings file, must give exit 1 and the named message before any request reaches
// sitesim.
TEST_P(FetchUsageTest, BadValuesAreUsageErrorsBeforeAnyRequest) {
    const UsageCase& c = GetParam();
    TempDir config;
    std::filesystem::create_directories(config / "flvgrab");
    WriteFileBytes(config / "flvgrab" / "flvgrab.ini", "[network]\n" + c.settings);
    std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(), "fetch"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-o", (dir_ / "u.flv").string(), Sitesim::GeneratedAddress(1000, 1)});
    const ProgramResult result =
        RunProgram(argv, {{"XDG_CONFIG_HOME", config.path().string()}, {"no_proxy", "*"}});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_TRUE(sim_.RequestsFor("/gen/1000/1").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Values, FetchUsageTest,
    ::testing::Values(UsageCase{"RateUnit", {"--limit-rate", "4MB"}, "", "4MB"},
                      UsageCase{"Retries", {"--retries", "-2"}, "", "not a retry count"},
                      UsageCase{"RateInTheSettingsFile",
                                {},
                                "limit_rate = fast\n",
                                "flvgrab.ini: [network] limit_rate"},
                      UsageCase{"RetriesInTheSettingsFile",
                                {},
                                "retries = x\n",
                                "flvgrab.ini: [network] retries"}),
    [](const auto& info) { return std::string(info.param.name); });

// --limit-rate 0 on the command line takes the place of the unreadable limit_rate in the settings
// file, so the run succeeds instead of failing on that value.
TEST_F(FetchCommandTest, OptionsWinOverTheSettingsFile) {
    TempDir config;
    std::filesystem::create_directories(config / "flvgrab");
    WriteFileBytes(config / "flvgrab" / "flvgrab.ini", "[network]\nlimit_rate = fast\n");
    const auto out = dir_ / "o.flv";
    const ProgramResult result =
        RunProgram({FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(), "fetch", "--limit-rate", "0",
                    "-o", out.string(), Sitesim::GeneratedAddress(1000, 2)},
                   {{"XDG_CONFIG_HOME", config.path().string()}, {"no_proxy", "*"}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(ReadFileBytes(out) == GeneratedBytes(2, 1000));
}

}  // namespace
}  // namespace flvgrab::test
