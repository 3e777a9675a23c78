// The file host: byte ranges as the downloader sends them, keep-alive, generated files, the
// request log, and every fault knob, per request and per file in the manifest.
#include "Generated.h"
#include "HttpClient.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <string>
#include <thread>

namespace flvgrab::test {
namespace {

// Builds the bytes a generated file should hold by asking sim::GeneratedByte for each position in
// turn, with the offset added to every index. For example, Generated(99, 3145728, 12345) covers
// positions 3145728 through 3158072. A count of 0 gives an empty string.
std::string Generated(std::uint64_t seed, std::uint64_t offset, std::size_t count) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(sim::GeneratedByte(seed, offset + i));
    return out;
}

// Compares bodies without printing megabytes when they differ.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    // Equal bodies return at once. Otherwise the loop below stops at the first differing index, or
    // at the shorter length when one body is a prefix of the other. For example, "abc" against
    // "abd" reports 2, and "ab" against "abc" also reports 2.
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // Only the two sizes and the index go into the message, so a failed check on a multi-megabyte
    // body stays one short line.
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << at;
}

// A generated file served from a manifest entry, so manifest faults can be set on it.
constexpr std::uint64_t kSize = 3 * 1024 * 1024 + 12345;
// kSize is 3145728 + 12345 = 3158073, so with 1048576-byte blocks the fourth block holds only
// 12345 bytes. That is what the last-block cases below depend on.
constexpr std::uint64_t kSeed = 99;
// The address is built from size and seed. The log test shows that it maps to the path
// "/gen/<size>/<seed>" on the file host.
const std::string kFile = Sitesim::GeneratedAddress(kSize, kSeed);

// Each test reaches its host through sim(). The exact log counts asserted below expect the log to
// start empty for each test.
class FilesTest : public SitesimTest {};

// The first two ranges are written with no space after the colon, as the downloader sends them.
// The rest use the usual spacing, so both spellings are parsed.
TEST_F(FilesTest, RangesAreAnsweredAsTheDownloaderAsksForThem) {
    struct Case {
        const char* range;
        long status;
        std::uint64_t first, count;
    };
    // This is one 1048576-byte block, the unit the downloader asks for.
    const std::uint64_t block = 1048576;
    // Worked case for the last block: the range 3145728-3158073 ends at kSize, one past the last
    // byte 3158072. The answer is clamped to 12345 bytes and the Content-Range reads
    // 3145728-3158072. The suffix form "-100" starts at 3158073 - 100 = 3157973.
    const Case cases[] = {
        {"Range:bytes=0-1048575", 206, 0, block},
        {"Range:bytes=1048576-2097151", 206, block, block},
        // The last block asks up to the total length, one past the last byte.
        {"Range:bytes=3145728-3158073", 206, 3 * block, kSize - 3 * block},
        {"Range: bytes=3145728-99999999999", 206, 3 * block, kSize - 3 * block},
        {"Range: bytes=3000000-", 206, 3000000, kSize - 3000000},
        {"Range: bytes=-100", 206, kSize - 100, 100},
        {"Range: bytes=5-5", 206, 5, 1},
        {"Range: bytes=0-1,5-6", 200, 0, kSize},  // several: the whole file
    };
    // A single client serves every case, so the cases also run back to back on one connection.
    HttpClient client(sim());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        Reply r = client.Get(kFile, {c.range});
        // The status and headers only mean something once the transfer has finished. The body size
        // is asserted before the byte comparison so a short body fails with a plain count.
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.Header("content-length"), std::to_string(c.count));
        ASSERT_EQ(r.body.size(), c.count);
        EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, c.first, c.count)));
        // The Content-Range end is inclusive, first + count - 1. For example, "bytes=5-5" gives
        // "bytes 5-5/3158073".
        if (c.status == 206) {
            EXPECT_EQ(r.Header("content-range"), "bytes " + std::to_string(c.first) + "-" +
                                                     std::to_string(c.first + c.count - 1) + "/" +
                                                     std::to_string(kSize));
        } else {
            // The 200 case comes from asking for several ranges, which the host answers with the
            // whole file and no Content-Range.
            EXPECT_FALSE(r.Has("content-range"));
        }
    }
    Reply past = client.Get(kFile, {"Range: bytes=" + std::to_string(kSize) + "-"});
    EXPECT_EQ(past.status, 416);
    EXPECT_EQ(past.Header("content-range"), "bytes */" + std::to_string(kSize));
}

TEST_F(FilesTest, HeadGivesTheLengthAndNoBody) {
    HttpClient client(sim());
    // HEAD must advertise both the full length and byte-range support, so a downloader can plan
    // its blocks before fetching anything.
    Reply r = client.Head(kFile);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), std::to_string(kSize));
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    EXPECT_TRUE(r.body.empty());
}

TEST_F(FilesTest, ConnectionIsKeptAliveAcrossRequests) {
    HttpClient client(sim());
    // Two ranged reads of the generated file and then a different fixture file on the same host
    // all go through one client. newConnections counts the connections opened for each request.
    Reply first = client.Get(kFile, {"Range: bytes=0-99"});
    Reply second = client.Get(kFile, {"Range: bytes=100-199"});
    Reply third = client.Get(Sitesim::FileAddress("lo-00.flv"));
    EXPECT_EQ(first.newConnections, 1);
    EXPECT_EQ(second.newConnections, 0);
    EXPECT_EQ(third.newConnections, 0);
    // The log's remotePort is the client's side of the TCP connection. Equal ports across all
    // three entries confirm the server saw a single connection.
    auto log = sim().Requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].remotePort, log[1].remotePort);
    EXPECT_EQ(log[1].remotePort, log[2].remotePort);
}

TEST_F(FilesTest, GeneratedFilesBeyondFourGigabytesHoldTheGeneratorsBytes) {
    // The size is 6ull << 30 = 6442450944. The middle offset, (4 << 30) - 3 = 4294967293, starts
    // three bytes before the 4 GiB mark, so the 4096-byte read crosses 2^32. The last read covers
    // the final 4096 bytes.
    const std::uint64_t size = 6ull << 30;
    HttpClient client(sim());
    // HEAD confirms the length without transferring 6 GiB.
    Reply head = client.Head(Sitesim::GeneratedAddress(size, 7));
    EXPECT_EQ(head.Header("content-length"), std::to_string(size));
    for (std::uint64_t first : {std::uint64_t{0}, (std::uint64_t{4} << 30) - 3, size - 4096}) {
        Reply r = client.Get(
            Sitesim::GeneratedAddress(size, 7),
            {"Range: bytes=" + std::to_string(first) + "-" + std::to_string(first + 4095)});
        ASSERT_EQ(r.status, 206);
        EXPECT_TRUE(SameBytes(r.body, Generated(7, first, 4096))) << first;
    }
    // Another seed, other bytes.
    Reply other = client.Get(Sitesim::GeneratedAddress(size, 8), {"Range: bytes=0-4095"});
    // The same offset under seed 8 must differ from seed 7. Otherwise a file of the wrong seed
    // would pass the byte checks other tests make.
    EXPECT_FALSE(SameBytes(other.body, Generated(7, 0, 4096)));
}

TEST_F(FilesTest, LogRecordsMethodPathHostRangeAndHeaders) {
    HttpClient client(sim());
    // latency_ms=0 is a knob that adds no delay. The log shows it kept in target but stripped from
    // path. The Range header is sent without a space and logged as "bytes=10-19".
    client.Get(kFile + "?latency_ms=0",
               {"Range:bytes=10-19", "Accept-Language: zh-cn", "X-Probe: 1"});
    client.Head(Sitesim::VideoPageAddress("XNzM0MTI2NDM2"));
    auto log = sim().Requests();
    ASSERT_EQ(log.size(), 2u);
    // seq counts from 1 within the fixture's log.
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].path, "/gen/" + std::to_string(kSize) + "/" + std::to_string(kSeed));
    EXPECT_EQ(log[0].target, log[0].path + "?latency_ms=0");
    EXPECT_EQ(log[0].host, Sitesim::FileHost());
    EXPECT_EQ(log[0].range, "bytes=10-19");
    // The header is looked up as "accept-language" although it was sent as "Accept-Language", so
    // the log's header lookup ignores case.
    EXPECT_EQ(log[0].Header("accept-language"), "zh-cn");
    EXPECT_EQ(log[0].Header("X-Probe"), "1");
    // Referer was never sent, so it must not appear. The log records only what the client sent.
    EXPECT_FALSE(log[0].HasHeader("Referer"));
    EXPECT_EQ(log[1].method, "HEAD");
    // The HEAD went to the video page host, and the log keeps each request's own Host value.
    EXPECT_EQ(log[1].host, "v.youku.com");
}

// --- fault knobs, per request -------------------------------------------------------------

TEST_F(FilesTest, RateLimitsOneConnection) {
    HttpClient client(sim());
    // Worked bound: at 2000000 bytes/s, the first 1/20 s step of 100000 bytes is not delayed. The
    // remaining 900000 bytes then take at least 0.45 s, which is the value the check computes.
    const std::uint64_t rate = 2'000'000;
    Reply r = client.Get(kFile + "?rate=" + std::to_string(rate), {"Range: bytes=0-999999"});
    ASSERT_EQ(r.body.size(), 1'000'000u);
    // Paced in 1/20 s steps: all but the first step's bytes wait their turn.
    EXPECT_GE(r.seconds, (1'000'000.0 - rate / 20.0) / rate);
    EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, 0, 1'000'000)));
}

TEST_F(FilesTest, LatencyComesBeforeTheFirstByte) {
    HttpClient client(sim());
    // r.seconds covers the whole request, so a 400 ms wait before the first byte must show up as
    // at least 0.4 s.
    Reply r = client.Get(kFile + "?latency_ms=400", {"Range: bytes=0-9"});
    EXPECT_EQ(r.status, 206);
    EXPECT_GE(r.seconds, 0.4);
}

TEST_F(FilesTest, IgnoreRangeSendsTheWholeFileWith200) {
    HttpClient client(sim());
    // The knob makes the host behave as one without range support. It answers the second-block
    // request with all 3158073 bytes, status 200, and neither Content-Range nor Accept-Ranges.
    Reply r = client.Get(kFile + "?ignore_range=1", {"Range: bytes=1048576-2097151"});
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.Has("content-range"));
    EXPECT_FALSE(r.Has("accept-ranges"));
    EXPECT_EQ(r.body.size(), kSize);
    EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, 0, kSize)));
}

TEST_F(FilesTest, CutEndsTheBodyEarlyAndClosesTheConnection) {
    HttpClient client(sim());
    // The range 100-1048675 promises 1048576 bytes, but only 5000 are sent before the close. The
    // client therefore reports CURLE_PARTIAL_FILE and holds bytes 100 through 5099.
    Reply r = client.Get(kFile + "?cut=5000", {"Range: bytes=100-1048675"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(r.Header("content-length"), "1048576");
    EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, 100, 5000)));
    // The cut closed the connection, so this same client must open a fresh one.
    Reply next = client.Get(kFile, {"Range: bytes=0-9"});
    EXPECT_EQ(next.newConnections, 1);
}

TEST_F(FilesTest, FailEveryNthRequestGets500) {
    HttpClient client(sim());
    std::vector<long> statuses;
    // With fail_every=3, the third and sixth of these requests fail and the rest are served
    // normally.
    for (int i = 0; i < 7; ++i)
        statuses.push_back(client.Get(kFile + "?fail_every=3", {"Range: bytes=0-9"}).status);
    EXPECT_EQ(statuses, (std::vector<long>{206, 206, 500, 206, 206, 500, 206}));

    // The error answer is whole whatever the Range asked for (not a 416, not a slice of it).
    client.Get(kFile + "?fail_every=3", {"Range: bytes=0-9"});  // the 8th; the 9th fails
    // This is the ninth request, so it fails too. Its far range would have been 206, yet it gets
    // the plain 500 text with no Content-Range.
    Reply far = client.Get(kFile + "?fail_every=3", {"Range: bytes=1048576-2097151"});
    EXPECT_EQ(far.status, 500);
    EXPECT_FALSE(far.Has("content-range"));
    EXPECT_TRUE(SameBytes(far.body, "500 Internal Server Error\n"));
}

TEST_F(FilesTest, Range404RefusesOnlyRangedRequests) {
    HttpClient client(sim());
    // Both a first-block range and a later one are refused, so the refusal does not depend on the
    // offset asked for.
    for (const char* range : {"Range: bytes=0-9", "Range: bytes=1048576-2097151"}) {
        Reply r = client.Get(kFile + "?range_404=1", {range});
        EXPECT_EQ(r.status, 404) << range;
        EXPECT_FALSE(r.Has("content-range")) << range;
    }
    // The same knob without a Range header still gets the whole file with 200.
    Reply whole = client.Get(kFile + "?range_404=1");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), kSize);
}

TEST_F(FilesTest, NoLengthSendsNoContentLengthAndEndsTheBodyByClosing) {
    HttpClient client(sim());
    // The knob also removes Content-Length from HEAD answers.
    Reply head = client.Head(kFile + "?no_length=1");
    EXPECT_FALSE(head.Has("content-length"));
    // The range 10-20009 is 20000 bytes. With neither Content-Length nor chunked transfer
    // encoding, the close marks the end of the body, which the client accepts as CURLE_OK.
    Reply r = client.Get(kFile + "?no_length=1", {"Range: bytes=10-20009"});
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 206);
    EXPECT_FALSE(r.Has("content-length"));
    EXPECT_FALSE(r.Has("transfer-encoding"));
    EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, 10, 20000)));
}

TEST_F(FilesTest, WrongLengthPromisesMoreOrLessThanIsSent) {
    HttpClient client(sim());
    // +1000 promises 11000 bytes for a 10000-byte range. The close after 10000 bytes gives
    // CURLE_PARTIAL_FILE, though every byte that did arrive is correct.
    Reply more = client.Get(kFile + "?wrong_length=+1000", {"Range: bytes=0-9999"});
    EXPECT_EQ(more.Header("content-length"), "11000");
    EXPECT_EQ(more.code, CURLE_PARTIAL_FILE);
    EXPECT_TRUE(SameBytes(more.body, Generated(kSeed, 0, 10000)));

    HttpClient fresh(sim());
    // -1000 promises 9000 bytes. The client reads only those, so the body is exactly the first
    // 9000 bytes.
    Reply less = fresh.Get(kFile + "?wrong_length=-1000", {"Range: bytes=0-9999"});
    EXPECT_EQ(less.Header("content-length"), "9000");
    EXPECT_TRUE(
        SameBytes(less.body, Generated(kSeed, 0, 9000)));  // the client stops where it was told
}

TEST_F(FilesTest, StallGoesSilentMidBodyThenCarriesOn) {
    HttpClient client(sim());
    // The host sends 1000 bytes, pauses for 1.5 s, then sends the remaining 99000. The total time
    // includes the pause, and the body arrives whole.
    Reply r = client.Get(kFile + "?stall=1.5&stall_after=1000", {"Range: bytes=0-99999"});
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_GE(r.seconds, 1.5);
    EXPECT_TRUE(SameBytes(r.body, Generated(kSeed, 0, 100000)));

    // A client that gives up on silence sees the stall as a time-out.
    HttpClient impatient(sim());
    // This client gives up after 1 s without data.
    impatient.SetSilentLimit(1);
    // With stall_after=0 the headers arrive but no body byte does. The result is a 206 status, an
    // empty body and CURLE_OPERATION_TIMEDOUT.
    Reply cut = impatient.Get(kFile + "?stall=30&stall_after=0", {"Range: bytes=0-99999"});
    EXPECT_EQ(cut.code, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(cut.status, 206);
    EXPECT_TRUE(cut.body.empty());
}

TEST_F(FilesTest, BadKnobValueIsRefused) {
    HttpClient client(sim());
    // Knob values are checked: a non-numeric rate and a negative cut both give 400.
    EXPECT_EQ(client.Get(kFile + "?rate=fast").status, 400);
    EXPECT_EQ(client.Get(kFile + "?cut=-5").status, 400);
    // Unknown names are a real address's own query and are left alone.
    EXPECT_EQ(client.Get(kFile + "?K=abc&ts=1", {"Range: bytes=0-9"}).status, 206);
}

TEST_F(FilesTest, UnknownFilesAreNotFound) {
    HttpClient client(sim());
    // The paths cover a missing file, a path that leaves /f/, an empty name, a non-numeric
    // generated size, and the root. Each must give 404.
    for (const char* path : {"/f/nothing.flv", "/f/../manifest.json", "/f/", "/gen/x/1", "/"}) {
        EXPECT_EQ(client.Get("http://" + Sitesim::FileHost() + std::string(path)).status, 404)
            << path;
    }
}

// --- fault knobs, per file in the manifest --------------------------------------------------

TEST(SitesimManifest, FaultsSetOnAFileApplyToEveryRequestAndQueriesOverrideThem) {
    // The temporary directory stands in for the fixture directory and holds only this manifest.
    TempDir dir;
    // flaky.flv is generated (100000 bytes, seed 5) and always carries fail_every 2 and range_404.
    // short.flv (seed 6) always carries cut 777. real.flv is served from the default lo-00.flv
    // fixture. The video entry lists all three as its segments.
    const std::string manifest = R"({
      "files": {
        "flaky.flv": {"generated": {"size": 100000, "seed": 5}, "faults": {"fail_every": 2, "range_404": true}},
        "short.flv": {"generated": {"size": 100000, "seed": 6}, "faults": {"cut": 777}},
        "real.flv":  {"path": ")" +
                                 (Sitesim::DefaultFixtures() / "media/lo-00.flv").string() + R"("}
      },
      "videos": [{"id": "XAbc", "title": "t", "segments": {"0": ["flaky.flv", "short.flv", "real.flv"]}}]
    })";
    // The manifest must be written before Sitesim is constructed below, since the constructor is
    // where a broken manifest throws.
    WriteFileBytes(dir / "manifest.json", manifest);
    Sitesim::Options options;
    options.fixtures = dir.path();
    Sitesim sim(options);
    HttpClient client(sim);

    // The count runs 1: served whole. 2: fails by fail_every 2. 3: not a failing turn, so
    // range_404 takes effect and gives 404. 4: the query sets both knobs to 0, overriding the
    // manifest, so the range is served with 206.
    EXPECT_EQ(client.Get(Sitesim::FileAddress("flaky.flv")).status, 200);
    EXPECT_EQ(client.Get(Sitesim::FileAddress("flaky.flv")).status, 500);
    EXPECT_EQ(client.Get(Sitesim::FileAddress("flaky.flv"), {"Range: bytes=0-9"}).status, 404);
    EXPECT_EQ(client
                  .Get(Sitesim::FileAddress("flaky.flv") + "?range_404=0&fail_every=0",
                       {"Range: bytes=0-9"})
                  .status,
              206);

    // The manifest's cut of 777 applies without any query, so only the first 777 bytes of seed 6
    // arrive.
    Reply cut = client.Get(Sitesim::FileAddress("short.flv"));
    EXPECT_TRUE(SameBytes(cut.body, Generated(6, 0, 777)));
    // A cut in the query replaces the manifest's value for this request.
    EXPECT_EQ(client.Get(Sitesim::FileAddress("short.flv") + "?cut=1000").body.size(), 1000u);

    // A manifest entry with a path serves that file byte for byte.
    Reply real = client.Get(Sitesim::FileAddress("real.flv"));
    EXPECT_TRUE(
        SameBytes(real.body, ReadFileBytes(Sitesim::DefaultFixtures() / "media/lo-00.flv")));
}

TEST(SitesimManifest, BrokenManifestStopsTheStartWithAMessage) {
    TempDir dir;
    // The video's segment list names missing.flv, which no files entry defines.
    WriteFileBytes(
        dir / "manifest.json",
        R"({"videos": [{"id": "X", "title": "t", "segments": {"0": ["missing.flv"]}}]})");
    Sitesim::Options options;
    options.fixtures = dir.path();
    // The braces build a temporary Sitesim inside EXPECT_THROW. The test expects the constructor
    // itself to throw.
    EXPECT_THROW(Sitesim{options}, std::runtime_error);
}

TEST(SitesimProcess, EndsCleanlyOnSigtermEvenDuringAStall) {
    Sitesim sim;
    // The thread's request sends 10 bytes and then stalls for 600 s. Its Get can only return once
    // the host goes away.
    std::thread stalled([&sim] {
        HttpClient client(sim);
        client.Get(kFile + "?stall=600&stall_after=10");
    });
    // Stop once the stalled request is in; the log line is written as it arrives.
    while (sim.Requests().empty()) std::this_thread::yield();
    // Stop must return 0 even with a connection held open mid-body.
    EXPECT_EQ(sim.Stop(), 0);
    stalled.join();
}

TEST(SitesimProcess, EndsWhenTheProcessThatStartedItDiesWithoutStopping) {
    // The pipe carries the child's sitesim pid back to the test. O_CLOEXEC closes both ends in any
    // program exec'd from these processes.
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process that dies without its destructors (a crash, a time-out kill).
        close(fds[0]);
        // The value stays -1 if construction throws, and ASSERT_GT below then fails the test.
        pid_t started = -1;
        try {
            // The Sitesim is leaked on purpose so that no destructor or Stop runs for it.
            started = (new Sitesim)->Pid();
        } catch (...) {
        }
        // _exit skips destructors and atexit handlers, just like the abrupt end this test
        // imitates.
        if (write(fds[1], &started, sizeof started) != sizeof started) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    pid_t started = -1;
    ASSERT_EQ(read(fds[0], &started, sizeof started), static_cast<ssize_t>(sizeof started));
    close(fds[0]);
    int status = 0;
    // Reaping the child ensures the starter is fully gone before the wait for sitesim begins.
    waitpid(child, &status, 0);
    ASSERT_GT(started, 0);

    // pidfd_open is called through syscall. It fails with ESRCH when the pid has already exited,
    // which counts as a pass.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, started, 0));
    if (pidfd < 0) {
        EXPECT_EQ(errno, ESRCH);  // gone already
        return;
    }
    // A pidfd becomes readable when its process exits. poll waits up to 30000 ms for that, and a
    // result of 1 means the exit was seen.
    pollfd p{pidfd, POLLIN, 0};
    const int ended = poll(&p, 1, 30000);
    // On timeout the process is killed, so a failed check does not leave it running after the
    // test.
    if (ended <= 0) kill(started, SIGKILL);
    close(pidfd);
    EXPECT_EQ(ended, 1) << "sitesim outlived the process that started it";
}

// ---- validators, If-Range, content versions, cut_half, slow_start, stats ---------------------

TEST_F(FilesTest, ValidatorsAndIfRangeAsHttpSays) {
    HttpClient client(sim());
    // A 1000-byte file with seed 4 keeps the 200 answers small.
    const std::string small = Sitesim::GeneratedAddress(1000, 4);
    Reply plain = client.Get(small);
    const std::string etag = plain.Header("etag");
    const std::string modified = plain.Header("last-modified");
    // The ETag has the form "g<size>-<seed>-v<version>", and the version is 0 until SetVersion
    // changes it.
    EXPECT_EQ(etag, "\"g1000-4-v0\"");
    EXPECT_EQ(modified, "Tue, 13 May 2014 16:53:20 GMT");
    struct Case {
        std::string ifRange;
        long status;
    } cases[] = {
        {etag, 206},
        {"\"other\"", 200},
        {"W/" + etag, 200},  // a weak tag never matches
        {modified, 206},
        {"Wed, 14 May 2014 16:53:20 GMT", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ifRange);
        Reply r = client.Get(small, {"Range: bytes=10-19", "If-Range: " + c.ifRange});
        EXPECT_EQ(r.status, c.status);
        // 206 means bytes 10-19, 10 bytes; 200 means all 1000.
        EXPECT_EQ(r.body.size(), c.status == 206 ? 10u : 1000u);
    }
    // Which validators come, by the knob.
    struct Knob {
        const char* value;
        bool etag, modified;
    } knobs[] = {{"both", true, true}, {"etag", true, false}, {"lm", false, true},
                 {"none", false, false}};
    for (const Knob& k : knobs) {
        Reply r = client.Get(small + "?validators=" + k.value);
        EXPECT_EQ(r.Has("etag"), k.etag) << k.value;
        EXPECT_EQ(r.Has("last-modified"), k.modified) << k.value;
    }
    // Without an ETag, an entity tag in If-Range cannot match.
    Reply noTag = client.Get(small + "?validators=lm", {"Range: bytes=0-9", "If-Range: " + etag});
    EXPECT_EQ(noTag.status, 200);
}

TEST_F(FilesTest, ContentVersionChangesBytesAndValidatorsUnderTheSameAddress) {
    HttpClient client(sim());
    const std::string address = Sitesim::GeneratedAddress(5000, 8);
    Reply before = client.Get(address);
    // SetVersion(5000, 8, 3) switches the file of size 5000 and seed 8 to version 3. Its bytes
    // then come from sim::GeneratedSeed(8, 3), and its ETag and Last-Modified change under the
    // same address.
    sim().SetVersion(5000, 8, 3);
    Reply after = client.Get(address);
    EXPECT_EQ(after.Header("etag"), "\"g5000-8-v3\"");
    EXPECT_NE(after.Header("last-modified"), before.Header("last-modified"));
    EXPECT_TRUE(SameBytes(after.body, Generated(sim::GeneratedSeed(8, 3), 0, 5000)));
    EXPECT_FALSE(SameBytes(after.body, before.body));
    // An If-Range naming the old version gets the whole new file.
    Reply stale = client.Get(address, {"Range: bytes=0-9", "If-Range: " + before.Header("etag")});
    EXPECT_EQ(stale.status, 200);
    // Other files keep their version.
    EXPECT_EQ(client.Get(Sitesim::GeneratedAddress(5000, 9)).Header("etag"), "\"g5000-9-v0\"");
}

TEST_F(FilesTest, CutHalfCutsOnlyTheFirstAnswerForEachStart) {
    HttpClient client(sim());
    // cut_half cuts only the first answer for each range start.
    const std::string address = Sitesim::GeneratedAddress(10000, 5) + "?cut_half=1";
    Reply first = client.Get(address, {"Range: bytes=100-1099"});
    // The range 100-1099 asks for 1000 bytes, and the first answer for start 100 is cut to 500.
    EXPECT_EQ(first.body.size(), 500u);
    Reply again = client.Get(address, {"Range: bytes=100-1099"});
    // A repeat with the same start is served in full.
    EXPECT_EQ(again.body.size(), 1000u);
    EXPECT_TRUE(SameBytes(again.body, Generated(5, 100, 1000)));
    Reply other = client.Get(address, {"Range: bytes=600-1099"});
    // A new start, 600, is cut again: half of its 500 bytes is 250.
    EXPECT_EQ(other.body.size(), 250u);
    EXPECT_EQ(client.Get(address).body.size(), 10000u) << "a plain request is not cut";
}

TEST_F(FilesTest, StatsCountBodyBytesSent) {
    HttpClient client(sim());
    // The count is read before and after, so only the difference matters.
    const std::uint64_t before = sim().BytesSent();
    client.Get(Sitesim::GeneratedAddress(7000, 3));
    client.Get(Sitesim::GeneratedAddress(7000, 3), {"Range: bytes=0-99"});
    // 7000 bytes for the whole file plus 100 for the range. Headers are not included in this
    // count.
    EXPECT_EQ(sim().BytesSent() - before, 7100u);
}

}  // namespace
}  // namespace flvgrab::test
