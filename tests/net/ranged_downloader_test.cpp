#include "net/RangedDownloader.h"

#include "net/CurlSetup.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include "Generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace flvgrab {
namespace {

using test::Sitesim;
using test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::int64_t MiB = kDownloadBlockSize;

// Loopback only: a proxy from the environment must not take the test's requests.
class NoProxyEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { test::ClearProxyEnvironment(); }
};
const auto* const kNoProxy = ::testing::AddGlobalTestEnvironment(new NoProxyEnvironment);

struct Report {
    int status;
    std::int64_t total;
    std::int64_t downloaded;
    std::chrono::steady_clock::time_point when;
};

// Records every report; a test reads them once the job has ended.
class Recorder {
  public:
    DownloadReportHandler Handler() {
        return [this](int status, std::int64_t total, std::int64_t downloaded) {
            std::lock_guard lock(mutex_);
            reports_.push_back({status, total, downloaded, std::chrono::steady_clock::now()});
            changed_.notify_all();
        };
    }
    std::vector<Report> Reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<Report> Ends() const {
        std::vector<Report> ends;
        for (const Report& r : Reports())
            if (r.status != kReportProgress) ends.push_back(r);
        return ends;
    }
    // Waits (bounded) for the first progress report.
    bool WaitForProgress() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [this] { return !reports_.empty(); });
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

std::string Generated(std::uint64_t seed, std::uint64_t size) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(seed, 0, bytes.data(), size);
    return bytes;
}

class RangedDownloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SetConnectToList({sim_.ConnectTo()});
        // A sitesim just started answers its first request late (slowly so under the thread
        // sanitizer); the downloader would take that as what a connection costs. Asked once
        // here, the server is up before the tests' files are asked for.
        sim_.BytesSent();
    }
    void TearDown() override { SetConnectToList({}); }

    // Short back-off for fault tests. The silence limit stays generous: sitesim under a
    // sanitizer on a busy machine can be slow to answer.
    static DownloadTuning Quick() {
        DownloadTuning tuning;
        tuning.silentLimit = 15s;
        tuning.firstBackOff = 20ms;
        tuning.finishedReportGap = 0ms;
        return tuning;
    }

    // Runs one download to its end.
    std::shared_ptr<DownloadJob> Run(const std::string& address,
                                     const std::filesystem::path& target, int connections = 5,
                                     DownloadTuning tuning = Quick(),
                                     std::chrono::seconds limit = 120s) {
        auto job = BeginRangedDownload(address, target, connections, recorder_.Handler(), tuning,
                                       &setupFailure_);
        if (job && !job->WaitFor(limit)) {
            ADD_FAILURE() << "the job did not end within " << limit.count() << " s";
            job->Stop();  // the recorder must outlive the job's threads
            job->Wait();
        }
        return job;
    }

    std::vector<test::LoggedRequest> RangedRequests(const std::string& path) {
        std::vector<test::LoggedRequest> ranged;
        for (auto& r : sim_.RequestsFor(path))
            if (!r.range.empty()) ranged.push_back(r);
        return ranged;
    }

    void ExpectFinished(std::int64_t total) {
        auto reports = recorder_.Reports();
        ASSERT_FALSE(reports.empty());
        auto ends = recorder_.Ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, kReportFinished);
        EXPECT_EQ(ends[0].total, total);
        EXPECT_EQ(ends[0].downloaded, total);
        EXPECT_EQ(reports.back().status, kReportFinished) << "a report came after the end";
    }

    void ExpectFailedOnce() {
        auto ends = recorder_.Ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, kReportFailed);
        EXPECT_EQ(ends[0].total, 0);
        EXPECT_EQ(ends[0].downloaded, 0);
        EXPECT_EQ(recorder_.Reports().back().status, kReportFailed)
            << "a report came after the end";
    }

    Sitesim sim_;
    TempDir dir_;
    Recorder recorder_;
    std::string setupFailure_;
};

// ---- blocks, ranges and bytes -------------------------------------------------------------

struct SizeCase {
    std::int64_t size;
    std::int64_t blocks;
    int connections;  // asked for
    int used;         // lowered to the number of blocks
};

class BlockLayoutTest : public RangedDownloaderTest,
                        public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BlockLayoutTest, FileArrivesByteExactOverAtMostOneConnectionPerBlock) {
    const SizeCase c = GetParam();
    const std::uint64_t seed = 11 + c.size;
    auto target = dir_ / "out.flv";
    auto job = Run(Sitesim::GeneratedAddress(c.size, seed), target, c.connections);
    ASSERT_TRUE(job) << setupFailure_;
    EXPECT_EQ(job->BlockCount(), c.blocks);
    EXPECT_EQ(job->Connections(), c.used);
    EXPECT_EQ(job->State(), DownloadState::Running);
    ExpectFinished(c.size);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(seed, c.size)) << "bytes differ";

    // One report per chunk, each with a larger count, ending at the length.
    std::int64_t previous = 0;
    for (const Report& r : recorder_.Reports()) {
        if (r.status != kReportProgress) continue;
        EXPECT_EQ(r.total, c.size);
        EXPECT_GT(r.downloaded, previous);
        previous = r.downloaded;
    }
    EXPECT_EQ(previous, c.size);

    // Runs of whole blocks: each range starts on a block boundary and ends at a block's last
    // byte, or at the length itself for a run that reaches the end of the file. No range is
    // asked for twice, and a connection asks for several blocks at once where it can.
    auto path = "/gen/" + std::to_string(c.size) + "/" + std::to_string(seed);
    auto ranged = RangedRequests(path);
    std::set<std::string> asked;
    for (auto& r : ranged) {
        EXPECT_TRUE(asked.insert(r.range).second) << r.range << " asked twice";
        std::int64_t first = 0, last = 0;
        ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%ld-%ld", &first, &last), 2) << r.range;
        EXPECT_EQ(first % MiB, 0) << r.range;
        EXPECT_TRUE(last == c.size || (last + 1) % MiB == 0) << r.range;
        EXPECT_LT(first, c.size);
    }
    if (c.blocks > c.used) {
        EXPECT_LT(ranged.size(), static_cast<std::size_t>(c.blocks))
            << "every block was asked for on its own";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockLayoutTest,
                         ::testing::Values(SizeCase{3 * MiB, 3, 5, 3},         // exact multiple
                                           SizeCase{MiB + 1, 2, 5, 2},         // one byte over
                                           SizeCase{2500000, 3, 5, 3},         // three blocks
                                           SizeCase{400000, 1, 5, 1},          // under one block
                                           SizeCase{1, 1, 5, 1},               // one byte
                                           SizeCase{12 * MiB + 5, 13, 2, 2}),  // reuse
                         [](const auto& info) {
                             return "Size" + std::to_string(info.param.size) + "x" +
                                    std::to_string(info.param.connections);
                         });

// The length request's answer, the file from byte 0, brings the first block; the other two
// are asked for with ranges. (Paced, so that a block takes longer to come than a new
// connection costs: the file is worth splitting on any machine.)
TEST_F(RangedDownloaderTest, ThreeBlockFileAsksTheRangesOfTheLog) {
    const std::uint64_t seed = 5;
    auto job = Run(Sitesim::GeneratedAddress(2500000, seed) + "?rate=4000000", dir_ / "three.flv");
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(2500000);
    EXPECT_TRUE(test::ReadFileBytes(dir_ / "three.flv") == Generated(seed, 2500000));
    auto requests = sim_.RequestsFor("/gen/2500000/5");
    ASSERT_EQ(requests.size(), 3u);
    // The length request first, without a range; then the other two blocks.
    EXPECT_EQ(requests[0].range, "");
    std::vector<std::string> ranges;
    for (std::size_t i = 1; i < requests.size(); ++i) ranges.push_back(requests[i].range);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=1048576-2097151", "bytes=2097152-2500000"}));
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.Header("Accept"), "*/*");
        EXPECT_EQ(r.Header("Accept-Language"), "zh-cn");
        EXPECT_EQ(r.Header("Accept-Encoding"), "gzip, deflate");
        EXPECT_EQ(r.Header("User-Agent"),
                  "Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)");
        // Host, the four lines, and with a range the file's ETag as If-Range: nothing of
        // curl's own.
        EXPECT_EQ(r.headers.size(), r.range.empty() ? 5u : 7u);
        if (!r.range.empty()) {
            EXPECT_EQ(r.Header("If-Range"), "\"g2500000-5-v0\"");
        }
    }
}

// A loopback server that answers each connection with the next of its canned answers, then
// closes it, and keeps the bytes of every request.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 8);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedServer() {
        shutdown(listener_, SHUT_RDWR);  // wakes accept when fewer requests came
        thread_.join();
        close(listener_);
    }
    std::string Address(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string HostLine() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void Serve() {
        for (const std::string& answer : answers_) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) {
                // The client went away first; the test sees it in the requests.
            }
            close(connection);
        }
    }

    std::vector<std::string> answers_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

std::string Partial(std::int64_t first, const std::string& body, std::int64_t total) {
    std::int64_t last = first + static_cast<std::int64_t>(body.size()) - 1;
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(last) + "/" + std::to_string(total) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The header block on the wire, byte for byte, with nothing of curl's own.
TEST(RangedDownloaderWire, RequestsCarryTheHeaderBlockByteForByte) {
    // The plain answer stops after two bytes; the rest is asked for with a range.
    ScriptedServer server({"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhe", Partial(2, "llo", 5)});
    TempDir dir;
    Recorder recorder;
    SetConnectToList({});
    auto job =
        BeginRangedDownload(server.Address("/v/a.flv"), dir / "a.flv", 5, recorder.Handler());
    ASSERT_TRUE(job);
    job->Wait();

    const std::string block = std::string(RequestHeaderBlock);
    EXPECT_EQ(block.size(), 156u);
    auto received = server.Requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], "GET /v/a.flv HTTP/1.1\r\n" + server.HostLine() + block + "\r\n\r\n");
    EXPECT_EQ(received[1], "GET /v/a.flv HTTP/1.1\r\n" + server.HostLine() + block +
                               "\r\nRange:bytes=2-5\r\n\r\n");
    EXPECT_EQ(test::ReadFileBytes(dir / "a.flv"), "hello");
}

// Well-formed answers that hold less than was asked for: the rest is asked for from where the
// answer stopped. Tries that bring bytes never count against the limit; six in a row that bring
// nothing (the first and five retries) fail the job.
TEST(RangedDownloaderWire, ShortAnswersAreContinuedFromWhereTheyStopped) {
    // The plain answer (the length request) brings the first bytes, then its connection closes.
    auto plain = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body;
    };
    const std::string empty =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 4-9/10\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        int status;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"continued",
         {plain("0123"), Partial(4, "45", 10), Partial(6, "6789", 10)},
         kReportFinished,
         {"4-10", "6-10"}},
        {"one byte at a time, more tries than the limit",
         {plain("0"), Partial(1, "1", 10), Partial(2, "2", 10), Partial(3, "3", 10),
          Partial(4, "4", 10), Partial(5, "5", 10), Partial(6, "6", 10), Partial(7, "7", 10),
          Partial(8, "89", 10)},
         kReportFinished,
         {"1-10", "2-10", "3-10", "4-10", "5-10", "6-10", "7-10", "8-10"}},
        {"never filled",
         {plain("0123"), empty, empty, empty, empty, empty, empty},
         kReportFailed,
         {"4-10", "4-10", "4-10", "4-10", "4-10", "4-10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.answers);
        TempDir dir;
        Recorder recorder;
        SetConnectToList({});
        DownloadTuning tuning;
        tuning.firstBackOff = 1ms;
        tuning.finishedReportGap = 0ms;
        auto job = BeginRangedDownload(server.Address("/s.flv"), dir / "s.flv", 5,
                                       recorder.Handler(), tuning);
        ASSERT_TRUE(job);
        job->Wait();
        auto ends = recorder.Ends();
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].status, c.status);
        auto received = server.Requests();
        ASSERT_EQ(received.size(), c.ranges.size() + 1);
        for (std::size_t i = 0; i < c.ranges.size(); ++i)
            EXPECT_THAT(received[i + 1], HasSubstr("\r\nRange:bytes=" + c.ranges[i] + "\r\n"));
        if (c.status == kReportFinished) {
            EXPECT_EQ(test::ReadFileBytes(dir / "s.flv"), "0123456789");
        } else {
            EXPECT_THAT(job->FailureReason(), HasSubstr("6 tries in a row brought nothing"));
        }
    }
}

TEST_F(RangedDownloaderTest, ExistingTargetIsReplacedByTheNewFile) {
    auto target = dir_ / "old.flv";
    test::WriteFileBytes(target, std::string(3 * MiB, 'x'));
    auto job = Run(Sitesim::GeneratedAddress(MiB + 1, 3), target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(MiB + 1);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(3, MiB + 1));
}

// ---- set-up failures: reported through the handler ----------------------------------------

TEST_F(RangedDownloaderTest, MissingFolderCreatesNothingAndIsReported) {
    auto target = dir_ / "no-such-folder" / "a.flv";
    auto job = Run(Sitesim::GeneratedAddress(1000, 1), target);
    EXPECT_FALSE(job);
    ExpectFailedOnce();
    EXPECT_THAT(setupFailure_, HasSubstr("no-such-folder"));
    EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
}

// ---- answers without a length ----------------------------------------------------------------

struct StreamCase {
    const char* name;
    const char* knobs;
    std::int64_t size;
    bool cutAnswers;  // every answer stops short: the rest is asked for with a range
};

class StreamTest : public RangedDownloaderTest, public ::testing::WithParamInterface<StreamCase> {};

// A chunked or close-delimited answer comes over one connection, exact to the last byte; its
// progress has no total until the end, which names the length that arrived.
TEST_P(StreamTest, ArrivesByteExactOverOneConnection) {
    const StreamCase c = GetParam();
    auto target = dir_ / "stream.flv";
    test::WriteFileBytes(target, std::string(c.size + 5000, 'x'));  // an older, longer file
    std::mutex wholeMutex;
    std::vector<std::int64_t> passed;
    DownloadRequest request;
    request.address = Sitesim::GeneratedAddress(c.size, 41) + c.knobs;
    request.target = target;
    request.connections = 5;
    request.handler = recorder_.Handler();
    request.tuning = Quick();
    request.blockWhole = [&](std::int64_t block) {
        std::lock_guard lock(wholeMutex);
        passed.push_back(block);
    };
    auto job = StartRangedDownload(request, &setupFailure_);
    ASSERT_TRUE(job) << setupFailure_;
    ASSERT_TRUE(job->WaitFor(120s));
    EXPECT_EQ(job->FailureReason(), "");
    ExpectFinished(c.size);
    EXPECT_EQ(job->TotalLength(), c.size);
    EXPECT_EQ(job->Connections(), 1);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(41, c.size)) << "bytes differ";

    const auto reports = recorder_.Reports();
    ASSERT_GE(reports.size(), 3u);
    // Progress without a total while the stream runs, the length in the last one.
    std::int64_t previous = 0;
    for (std::size_t i = 0; i + 2 < reports.size(); ++i) {
        EXPECT_EQ(reports[i].total, 0) << "report " << i;
        EXPECT_GT(reports[i].downloaded, previous);
        previous = reports[i].downloaded;
    }
    EXPECT_EQ(reports[reports.size() - 2].total, c.size);
    EXPECT_EQ(reports[reports.size() - 2].downloaded, c.size);
    // Each whole block passed, once and in order.
    std::vector<std::int64_t> expected;
    for (std::int64_t k = 0; (k + 1) * MiB <= c.size; ++k) expected.push_back(k);
    EXPECT_EQ(passed, expected);

    const auto requests = sim_.RequestsFor("/gen/" + std::to_string(c.size) + "/41");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].range, "");
    if (!c.cutAnswers) {
        EXPECT_EQ(requests.size(), 1u) << "a stream is not split";
    } else {
        // Each later request asks from where the one before stopped, to the end.
        ASSERT_GT(requests.size(), 1u) << "the cut never struck";
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].range, "bytes=" + std::to_string(i * 300000) + "-");
            EXPECT_EQ(requests[i].Header("If-Range"), "\"g" + std::to_string(c.size) + "-41-v0\"");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, StreamTest,
                         ::testing::Values(StreamCase{"Chunked", "?chunked=1", 3 * MiB + 77, false},
                                           StreamCase{"CloseDelimited", "?no_length=1", 2 * MiB + 5,
                                                      false},
                                           StreamCase{"SmallChunked", "?chunked=1", 1000, false},
                                           StreamCase{"ChunkedCutAndContinuedWithRanges",
                                                      "?chunked=1&cut=300000", 1000000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A cut stream from a server that takes no ranges starts over from byte 0; when every answer
// is cut at the same place, no try gets further and the job fails after its retries instead of
// asking forever.
TEST_F(RangedDownloaderTest, StreamThatNeverGetsFurtherFailsAfterItsRetries) {
    auto target = dir_ / "cut.flv";
    DownloadTuning tuning = Quick();
    tuning.retries = 2;
    auto job = Run(Sitesim::GeneratedAddress(900000, 42) + "?chunked=1&cut=200000&ignore_range=1",
                   target, 3, tuning);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFailedOnce();
    EXPECT_THAT(job->FailureReason(), HasSubstr("tries in a row"));
    const auto requests = sim_.RequestsFor("/gen/900000/42");
    EXPECT_EQ(requests.size(), 4u) << "the first try and three that brought nothing new";
    for (const auto& r : requests) EXPECT_EQ(r.range, "") << "ranges from a server without them";
}

TEST_F(RangedDownloaderTest, ErrorStatusOfTheLengthRequestLeavesAnExistingFileAlone) {
    auto target = dir_ / "kept.flv";
    test::WriteFileBytes(target, "a finished file");
    auto job = Run("http://" + Sitesim::FileHost() + "/f/no-such-file.flv", target);
    EXPECT_FALSE(job);
    ExpectFailedOnce();
    EXPECT_THAT(setupFailure_, HasSubstr("404"));
    EXPECT_EQ(test::ReadFileBytes(target), "a finished file");
}

TEST(RangedDownloaderSetup, UnreachableServerIsReportedAndCreatesNothing) {
    // A port that was free a moment ago: nothing listens there.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    close(s);
    TempDir dir;
    Recorder recorder;
    SetConnectToList({});
    std::string failure;
    auto job = BeginRangedDownload(
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.flv", dir / "a.flv", 5,
        recorder.Handler(), {}, &failure);
    EXPECT_FALSE(job);
    ASSERT_EQ(recorder.Reports().size(), 1u);
    EXPECT_EQ(recorder.Reports()[0].status, kReportFailed);
    EXPECT_FALSE(failure.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "a.flv"));
}

// ---- faults of the server: a byte-exact file or a reported failure ------------------------

TEST_F(RangedDownloaderTest, ErrorStatusOnRangedRequestsFailsWithoutWritingTheErrorPage) {
    auto target = dir_ / "r404.flv";
    auto job = Run(Sitesim::GeneratedAddress(2500000, 2) + "?range_404=1&rate=4000000", target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFailedOnce();
    EXPECT_EQ(job->State(), DownloadState::Failed);
    EXPECT_THAT(job->FailureReason(), HasSubstr("404"));
    // The target keeps its length and nothing of the error page: each block holds the file's
    // bytes as far as they came (the first ones with the length request), then zeros.
    std::string bytes = test::ReadFileBytes(target);
    ASSERT_EQ(bytes.size(), 2500000u);
    const std::string file = Generated(2, 2500000);
    for (std::size_t first = 0; first < bytes.size(); first += MiB) {
        const std::string block = bytes.substr(first, MiB);
        const std::string want = file.substr(first, MiB);
        std::size_t same = 0;
        while (same < block.size() && block[same] == want[same]) ++same;
        EXPECT_EQ(block.find_first_not_of('\0', same), std::string::npos)
            << "block at " << first << " differs from the file at " << first + same;
    }
}

TEST_F(RangedDownloaderTest, ServerIgnoringRangesIsTakenOverOneConnection) {
    auto target = dir_ / "whole.flv";
    const std::int64_t size = 3 * MiB + 12345;
    auto job = Run(Sitesim::GeneratedAddress(size, 4) + "?ignore_range=1&rate=8000000", target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(size);
    EXPECT_TRUE(job->SingleConnection());
    EXPECT_EQ(std::filesystem::file_size(target), static_cast<std::uintmax_t>(size));
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(4, size));
}

TEST_F(RangedDownloaderTest, ServerIgnoringRangesThatDropsEveryAnswerIsReportedFailed) {
    // Every whole-file answer stops after 1.5 MiB: the taker asks again, skips what it has, and
    // never gets further.
    auto target = dir_ / "whole-cut.flv";
    const std::int64_t size = 4 * MiB;
    auto job = Run(Sitesim::GeneratedAddress(size, 9) + "?ignore_range=1&cut=1572864", target, 3);
    ASSERT_TRUE(job) << setupFailure_;
    EXPECT_TRUE(job->SingleConnection());
    // A server that ignores ranges and always drops after 1.5 MiB can never deliver the tail.
    ExpectFailedOnce();
    EXPECT_THAT(job->FailureReason(), HasSubstr("6 tries in a row brought nothing"));
    std::string head = test::ReadFileBytes(target).substr(0, 1572864);
    EXPECT_TRUE(head == Generated(9, 1572864)) << "the take-over wrote the file from its start";
}

struct FaultCase {
    const char* name;
    const char* knobs;
    std::int64_t size;
};

class RecoverableFaultTest : public RangedDownloaderTest,
                             public ::testing::WithParamInterface<FaultCase> {};

// Each fault costs tries, yet the file comes out whole and the end is reported as finished.
TEST_P(RecoverableFaultTest, FileArrivesByteExact) {
    const FaultCase c = GetParam();
    auto target = dir_ / "fault.flv";
    auto job = Run(Sitesim::GeneratedAddress(c.size, 21) + c.knobs, target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(c.size);
    EXPECT_EQ(job->FailureReason(), "");
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(21, c.size)) << "bytes differ";
    // Without faults: one request per block at most (the length request brings the first).
    EXPECT_GT(sim_.RequestsFor("/gen/" + std::to_string(c.size) + "/21").size(),
              static_cast<std::size_t>(job->BlockCount()))
        << "the fault never struck";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RecoverableFaultTest,
    ::testing::Values(FaultCase{"ConnectionDroppedMidBlock", "?cut=300000", 2500000},
                      FaultCase{"EveryThirdRequestFails", "?fail_every=3&rate=4000000", 2500000},
                      FaultCase{"DropsAndFailures", "?cut=700000&fail_every=4", 3 * MiB}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RangedDownloaderTest, AnswersThatDisagreeWithTheLengthFailTheJob) {
    // Every Content-Length is 1000 short: the length request says 2,499,000 bytes, the ranged
    // answers say the file has 2,500,000.
    auto target = dir_ / "short.flv";
    auto job =
        Run(Sitesim::GeneratedAddress(2500000, 8) + "?wrong_length=-1000&rate=4000000", target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFailedOnce();
    EXPECT_THAT(job->FailureReason(), HasSubstr("changed"));
}

TEST_F(RangedDownloaderTest, StallBeforeAnyByteFailsTheJobAfterItsRetries) {
    auto target = dir_ / "stall.flv";
    DownloadTuning tuning = Quick();
    tuning.silentLimit = 3s;
    tuning.retries = 1;
    // Every answer goes silent for a minute after its head, before any byte of its body.
    auto job =
        Run(Sitesim::GeneratedAddress(300000, 6) + "?stall=60&stall_after=0", target, 5, tuning);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFailedOnce();
    EXPECT_THAT(job->FailureReason(), HasSubstr("2 tries in a row brought nothing"));
    EXPECT_EQ(RangedRequests("/gen/300000/6").size(), 2u);
}

TEST_F(RangedDownloaderTest, PermanentErrorHandsOutNoFurtherBlockAndIsReportedOnce) {
    auto target = dir_ / "mid.flv";
    auto job = Run(Sitesim::GeneratedAddress(6 * MiB, 10) + "?range_404=1&rate=4000000", target);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFailedOnce();
    // No block was handed out after the failure: at most one request per worker.
    EXPECT_LE(RangedRequests("/gen/6291456/10").size(), 5u);
}

// ---- runs, take-over, continuing, versions, rate --------------------------------------------

// Ends a job before its handler's recorder goes away, whichever way the test leaves.
struct EndOnExit {
    std::shared_ptr<DownloadJob> job;
    ~EndOnExit() {
        if (job) {
            job->Stop();
            job->Wait();
        }
    }
};

std::pair<std::int64_t, std::int64_t> RangeOf(const std::string& range) {
    std::int64_t first = -1, last = -1;
    std::sscanf(range.c_str(), "bytes=%ld-%ld", &first, &last);
    return {first, last};
}

// A connection that runs dry takes over the untouched tail of the slow one, at a block boundary
// past what the slow one has claimed; the slow one stops there. Every byte is written once (the
// job counts them: one written twice would make the total too large and fail it).
TEST_F(RangedDownloaderTest, SlowConnectionsTailIsTakenOverAtABlockBoundary) {
    const std::int64_t size = 8 * MiB;
    auto target = dir_ / "takeover.flv";
    // Answers that start at byte 0 come at 1 MB/s; the rest at full speed.
    auto job =
        Run(Sitesim::GeneratedAddress(size, 31) + "?slow_start=0&slow_rate=1000000", target, 2);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(size);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(31, size)) << "bytes differ";
    auto ranged = RangedRequests("/gen/8388608/31");
    std::set<std::int64_t> starts;
    bool tookOver = false;
    for (auto& r : ranged) {
        auto [first, last] = RangeOf(r.range);
        EXPECT_TRUE(starts.insert(first).second) << r.range << ": a start asked for twice";
        EXPECT_EQ(first % MiB, 0) << r.range;
        if (first > 0 && first < 4 * MiB) tookOver = true;
    }
    std::set<std::string> ranges;
    for (auto& r : ranged) ranges.insert(r.range);
    // The first half came with the length request, the second half was asked for.
    EXPECT_TRUE(ranges.count("bytes=4194304-8388608"))
        << "the two connections did not start with one half each";
    EXPECT_TRUE(tookOver) << "nothing of the slow run was taken over";
    // The slow connection keeps the block it is in: no take-over starts inside it.
    EXPECT_EQ(starts.count(0), 0u);
}

// The first answer holds the whole file until its rate shows; the file is split only where a
// block takes longer to arrive than a new connection costs before its first byte.
struct SplitCase {
    const char* name;
    const char* knobs;
    bool split;
};

class FirstSplitTest : public RangedDownloaderTest,
                       public ::testing::WithParamInterface<SplitCase> {};

TEST_P(FirstSplitTest, FollowsTheFirstAnswersRateAgainstAConnectionsCost) {
    const SplitCase c = GetParam();
    const std::int64_t size = 3 * MiB;
    auto target = dir_ / "split.flv";
    auto job = Run(Sitesim::GeneratedAddress(size, 43) + c.knobs, target, 3);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(size);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(43, size)) << "bytes differ";
    const auto requests = sim_.RequestsFor("/gen/3145728/43");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].range, "");
    std::vector<std::string> ranges;
    for (std::size_t i = 1; i < requests.size(); ++i) ranges.push_back(requests[i].range);
    std::sort(ranges.begin(), ranges.end());
    if (c.split) {
        EXPECT_EQ(ranges,
                  (std::vector<std::string>{"bytes=1048576-2097151", "bytes=2097152-3145728"}));
    } else {
        EXPECT_TRUE(ranges.empty())
            << "a far, fast server's file was split: " << ranges.size() << " more requests";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FirstSplitTest,
    ::testing::Values(
        // 150 ms before every answer, bytes at loopback speed: one request takes the file.
        SplitCase{"FarAndFast", "?latency_ms=150", false},
        // Near, 3 MB/s: a block takes a third of a second, far more than a connection costs.
        SplitCase{"NearAndSlow", "?rate=3000000", true},
        // Far and slow: a block still takes longer than the 150 ms a connection costs.
        SplitCase{"FarAndSlow", "?latency_ms=150&rate=2000000", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first answer for each range start stops at half its bytes: every try brings bytes, so
// none counts against the retries, and the file comes out whole.
TEST_F(RangedDownloaderTest, ServerThatCutsEveryAnswerHalfwayFinishes) {
    const std::int64_t size = 6 * MiB + 1000;
    auto target = dir_ / "halves.flv";
    DownloadTuning tuning = Quick();
    tuning.retries = 2;
    auto job =
        Run(Sitesim::GeneratedAddress(size, 32) + "?cut_half=1&rate=8000000", target, 3, tuning);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(size);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(32, size)) << "bytes differ";
    EXPECT_GT(RangedRequests("/gen/6292456/32").size(), 10u) << "the cuts never struck";
}

// Continuing: the blocks named whole are neither asked for nor written; the others are, and
// each is reported once as it becomes whole.
TEST_F(RangedDownloaderTest, WholeBlocksAreSkippedAndNewOnesReported) {
    const std::int64_t size = 7 * MiB + 300;
    const std::string bytes = Generated(33, size);
    std::vector<bool> whole = {true, false, true, true, false, false, true, false};
    // Whole blocks hold the file's bytes; the others hold what a killed run left (here 'x').
    std::string onDisk(size, 'x');
    for (std::size_t k = 0; k < whole.size(); ++k) {
        if (!whole[k]) continue;
        const std::size_t first = k * MiB;
        onDisk.replace(first, std::min<std::size_t>(MiB, size - first), bytes, first,
                       std::min<std::size_t>(MiB, size - first));
    }
    auto target = dir_ / "kept.flv.part";
    test::WriteFileBytes(target, onDisk);

    std::mutex reportedMutex;
    std::vector<std::int64_t> reported;
    DownloadRequest request;
    request.address = Sitesim::GeneratedAddress(size, 33);
    request.target = target;
    request.connections = 3;
    request.handler = recorder_.Handler();
    request.tuning = Quick();
    request.wholeBlocks = whole;
    request.keepTarget = true;
    request.blockWhole = [&](std::int64_t block) {
        std::lock_guard lock(reportedMutex);
        reported.push_back(block);
    };
    auto job = StartRangedDownload(request, &setupFailure_);
    ASSERT_TRUE(job) << setupFailure_;
    ASSERT_TRUE(job->WaitFor(120s));
    EXPECT_EQ(job->Resumed(), 4 * MiB);
    EXPECT_EQ(job->Connections(), 3);
    ExpectFinished(size);
    EXPECT_TRUE(test::ReadFileBytes(target) == bytes) << "bytes differ";
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::int64_t>{1, 4, 5, 7}));
    for (auto& r : RangedRequests("/gen/" + std::to_string(size) + "/33")) {
        auto [first, last] = RangeOf(r.range);
        for (std::int64_t k = first / MiB; k <= std::min(last, size - 1) / MiB; ++k)
            EXPECT_FALSE(whole[static_cast<std::size_t>(k)]) << r.range << " asks a whole block";
    }
    // The first progress report already counts the kept bytes.
    EXPECT_GT(recorder_.Reports().front().downloaded, 4 * MiB);
}

// The file changes on the server while it is fetched: the next request's If-Range no longer
// matches, the whole new file comes back, and the job ends as Changed without writing a byte
// of the new version.
TEST_F(RangedDownloaderTest, FileChangingMidwayEndsTheJobAsChanged) {
    const std::int64_t size = 3 * MiB;
    auto target = dir_ / "changing.flv";
    // One connection; every answer drops after 500,000 bytes, paced at 1 MB/s.
    auto job = BeginRangedDownload(Sitesim::GeneratedAddress(size, 34) + "?cut=500000&rate=1000000",
                                   target, 1, recorder_.Handler(), Quick(), &setupFailure_);
    EndOnExit guard{job};
    ASSERT_TRUE(job) << setupFailure_;
    ASSERT_TRUE(recorder_.WaitForProgress());
    sim_.SetVersion(size, 34, 1);
    ASSERT_TRUE(job->WaitFor(60s));
    ExpectFailedOnce();
    EXPECT_TRUE(job->Changed());
    EXPECT_THAT(job->FailureReason(), HasSubstr("the file changed on the server"));
    const std::string onDisk = test::ReadFileBytes(target);
    const std::string before = Generated(34, size);
    EXPECT_TRUE(onDisk.substr(0, 500000) == before.substr(0, 500000));
    EXPECT_EQ(onDisk.substr(500000).find_first_not_of('\0'), std::string::npos)
        << "bytes of the new version were written";
    auto ranged = RangedRequests("/gen/3145728/34");
    ASSERT_GE(ranged.size(), 1u);
    EXPECT_EQ(ranged[0].Header("If-Range"), "\"g3145728-34-v0\"");
}

// One loopback download under a limit takes about as long as the limit says (wide tolerance:
// the arithmetic itself is checked with a driven clock).
TEST_F(RangedDownloaderTest, LimitHoldsAllConnectionsTogether) {
    const std::int64_t size = 3 * MiB;
    DownloadRequest request;
    request.address = Sitesim::GeneratedAddress(size, 35);
    request.target = dir_ / "limited.flv";
    request.connections = 3;
    request.handler = recorder_.Handler();
    request.tuning = Quick();
    request.limiter = std::make_shared<RateLimiter>(2 * MiB);
    const auto start = std::chrono::steady_clock::now();
    auto job = StartRangedDownload(request, &setupFailure_);
    ASSERT_TRUE(job) << setupFailure_;
    ASSERT_TRUE(job->WaitFor(120s));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ExpectFinished(size);
    EXPECT_GE(seconds, 1.3) << "3 MiB at 2 MiB/s took less than the limit allows";
    EXPECT_LE(seconds, 30.0);
    EXPECT_TRUE(test::ReadFileBytes(request.target) == Generated(35, size));
}

// ---- pause, resume, stop ------------------------------------------------------------------

TEST_F(RangedDownloaderTest, PausedJobHoldsUntilResumedThenFinishes) {
    auto target = dir_ / "paused.flv";
    const std::int64_t size = 2 * MiB;
    auto job = BeginRangedDownload(Sitesim::GeneratedAddress(size, 12) + "?rate=4000000", target, 2,
                                   recorder_.Handler(), Quick(), &setupFailure_);
    EndOnExit guard{job};
    ASSERT_TRUE(job) << setupFailure_;
    ASSERT_TRUE(recorder_.WaitForProgress());
    job->Pause();
    EXPECT_EQ(job->State(), DownloadState::Paused);
    // Unpaused, this file takes about half a second.
    EXPECT_FALSE(job->WaitFor(1500ms)) << "the job ran on while paused";
    const std::int64_t held = job->Downloaded();
    EXPECT_LT(held, size);
    job->Resume();
    EXPECT_EQ(job->State(), DownloadState::Running);
    ASSERT_TRUE(job->WaitFor(60s));
    ExpectFinished(size);
    EXPECT_TRUE(test::ReadFileBytes(target) == Generated(12, size));
}

TEST_F(RangedDownloaderTest, StoppedJobEndsWithoutReport) {
    for (bool pausedFirst : {false, true}) {
        SCOPED_TRACE(pausedFirst ? "paused, then stopped" : "stopped while running");
        Recorder recorder;
        auto job = BeginRangedDownload(Sitesim::GeneratedAddress(8 * MiB, 13) + "?rate=1000000",
                                       dir_ / "stopped.flv", 5, recorder.Handler(), Quick(),
                                       &setupFailure_);
        EndOnExit guard{job};
        ASSERT_TRUE(job) << setupFailure_;
        ASSERT_TRUE(recorder.WaitForProgress());
        if (pausedFirst) job->Pause();
        job->Stop();
        ASSERT_TRUE(job->WaitFor(30s));
        EXPECT_EQ(job->State(), DownloadState::StopRequested);
        EXPECT_TRUE(recorder.Ends().empty());
        job->Resume();  // an ended job stays as it is
        EXPECT_EQ(job->State(), DownloadState::StopRequested);
    }
}

TEST_F(RangedDownloaderTest, FinishedReportComesAfterAGapThatPollersCanSee) {
    DownloadTuning tuning = Quick();
    tuning.finishedReportGap = 100ms;
    auto job = Run(Sitesim::GeneratedAddress(300000, 15), dir_ / "gap.flv", 5, tuning);
    ASSERT_TRUE(job) << setupFailure_;
    ExpectFinished(300000);
    auto reports = recorder_.Reports();
    ASSERT_GE(reports.size(), 2u);
    auto lastProgress = reports[reports.size() - 2];
    ASSERT_EQ(lastProgress.status, kReportProgress);
    EXPECT_EQ(lastProgress.downloaded, 300000);
    EXPECT_GE(reports.back().when - lastProgress.when, 100ms);
}

// ---- large files --------------------------------------------------------------------------

TEST_F(RangedDownloaderTest, ThreeGibibyteFileMatchesTheGenerator) {
#if defined(__SANITIZE_THREAD__)
    // Sitesim itself runs instrumented here and needs many minutes to make 3 GiB; the 64-bit
    // paths are the same in the plain and address-sanitizer runs, which fetch the whole file.
    GTEST_SKIP() << "3 GiB is too slow under the thread sanitizer; the other builds cover it";
#endif
    struct statvfs disk {};
    ASSERT_EQ(statvfs(dir_.path().c_str(), &disk), 0);
    const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (free < (std::uint64_t{8} << 30))
        GTEST_SKIP() << "needs 8 GiB free in " << dir_.path() << ", has " << (free >> 20) << " MiB";

    const std::int64_t size = std::int64_t{3} << 30;
    auto target = dir_ / "big.flv";
    auto job = Run(Sitesim::GeneratedAddress(size, 77), target, 5, Quick(), 500s);
    ASSERT_TRUE(job) << setupFailure_;
    EXPECT_EQ(job->TotalLength(), size);
    EXPECT_EQ(job->BlockCount(), 3072);
    auto ends = recorder_.Ends();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].status, kReportFinished);
    EXPECT_EQ(ends[0].downloaded, size);
    ASSERT_EQ(std::filesystem::file_size(target), static_cast<std::uintmax_t>(size));

    // Whole words at a time: the generator stores its words little-endian.
    static_assert(std::endian::native == std::endian::little);
    std::ifstream in(target, std::ios::binary);
    const std::size_t words = 2 * 1024 * 1024;
    std::vector<std::uint64_t> got(words), want(words);
    for (std::int64_t offset = 0; offset < size; offset += 8 * words) {
        in.read(reinterpret_cast<char*>(got.data()), static_cast<std::streamsize>(8 * words));
        ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(8 * words));
        const std::uint64_t first = static_cast<std::uint64_t>(offset) / 8;
        for (std::size_t w = 0; w < words; ++w) want[w] = sim::GeneratedWord(77, first + w);
        ASSERT_TRUE(got == want) << "bytes differ in the 16 MiB at " << offset;
    }
}

}  // namespace
}  // namespace flvgrab
