// flvgrab-cli fetch against sitesim: a whole file, the connection count, and failures that
// must end with a message and a non-zero exit.
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace flvgrab::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FetchCommandTest : public ::testing::Test {
  protected:
    ProgramResult Fetch(std::vector<std::string> args) {
        std::vector<std::string> argv{FLVGRAB_CLI, "--connect-to", sim_.ConnectTo(), "fetch"};
        argv.insert(argv.end(), args.begin(), args.end());
        // Loopback only, whatever proxy the environment names.
        return RunProgram(argv, {{"no_proxy", "*"}, {"NO_PROXY", "*"}});
    }

    std::set<int> RangedConnections(const std::string& path) {
        std::set<int> ports;
        for (const auto& r : sim_.RequestsFor(path))
            if (!r.range.empty()) ports.insert(r.remotePort);
        return ports;
    }

    Sitesim sim_;
    TempDir dir_;
};

TEST_F(FetchCommandTest, WholeFileWithPlainProgressLines) {
    auto out = dir_ / "a.flv";
    ProgramResult result = Fetch({"-o", out.string(), Sitesim::GeneratedAddress(2500000, 3)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string bytes = ReadFileBytes(out);
    ASSERT_EQ(bytes.size(), 2500000u);
    // The file as served, fetched whole by curl.
    ProgramResult again = RunProgram({"/usr/bin/curl", "-s", "--noproxy", "*", "--connect-to",
                                      sim_.ConnectTo(), Sitesim::GeneratedAddress(2500000, 3)});
    EXPECT_TRUE(bytes == again.out) << "bytes differ";
    // Not a terminal: whole lines, no carriage returns, the last one at 100 %.
    EXPECT_THAT(result.err, Not(HasSubstr("\r")));
    EXPECT_THAT(result.err, HasSubstr("100.0%"));
    EXPECT_THAT(result.err, HasSubstr("saved " + out.string() + " (2500000 bytes)"));
    EXPECT_EQ(RangedConnections("/gen/2500000/3").size(), 3u);
}

TEST_F(FetchCommandTest, ConnectionCountIsPassedOn) {
    auto out = dir_ / "one.flv";
    ProgramResult result =
        Fetch({"-x", "1", "-o", out.string(), Sitesim::GeneratedAddress(4 * 1048576, 4)});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(RangedConnections("/gen/4194304/4").size(), 1u);
}

struct FailureCase {
    const char* name;
    std::string knobs;
    bool missingFolder;
    int exitCode;
    const char* message;
};

class FetchFailureTest : public FetchCommandTest,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FetchFailureTest, ExitsNonZeroSayingWhatFailed) {
    const FailureCase& c = GetParam();
    auto out = c.missingFolder ? dir_ / "missing" / "a.flv" : dir_ / "a.flv";
    ProgramResult result =
        Fetch({"-o", out.string(), Sitesim::GeneratedAddress(2500000, 5) + c.knobs});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_THAT(result.err, Not(HasSubstr("saved")));
}

INSTANTIATE_TEST_SUITE_P(Failures, FetchFailureTest,
                         ::testing::Values(FailureCase{"ErrorStatus", "?range_404=1", false, 2,
                                                       "download failed: the server answered 404"},
                                           FailureCase{"NoLength", "?no_length=1", false, 2,
                                                       "sends no length"},
                                           FailureCase{"MissingFolder", "", true, 2, "missing"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchCommandTest, ConnectionCountOutOfRangeIsAUsageError) {
    ProgramResult result =
        Fetch({"-x", "0", "-o", (dir_ / "a.flv").string(), Sitesim::GeneratedAddress(10, 1)});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a.flv"));
}

}  // namespace
}  // namespace flvgrab::test
