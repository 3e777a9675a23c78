// The one-file procedure: temporary name, control record, continuing, and the cases where it
// must start over instead (the file changed, a damaged or foreign record).
#include "engine/FileTransfer.h"

#include "engine/ControlRecord.h"
#include "net/CurlSetup.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include "Generated.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace flvgrab {
namespace {

namespace fs = std::filesystem;
using test::Sitesim;
using test::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The tests treat this constant as the download block size. Block indices below are byte offsets
// divided by it, and the control record's `whole` flags are counted in these units.
constexpr std::int64_t MiB = kDownloadBlockSize;

// Builds the bytes the simulator serves for a generated file with this seed and version, starting
// at offset 0. Version 0 is what a fresh simulator sends, and 1 is what `SetVersion(size, seed,
// 1)` switches it to. Expected final files are built this way and compared whole.
std::string Generated(std::uint64_t seed, std::uint64_t size, std::uint64_t version = 0) {
    std::string bytes(size, '\0');
    sim::GeneratedFill(sim::GeneratedSeed(seed, version), 0, bytes.data(), size);
    return bytes;
}

// Puts every notice on a line of its own, so that `HasSubstr` can look for a phrase in any of them
// with one check.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

// Each test gets a fresh simulator and temporary folder, and the target always lies inside that
// folder, so no test sees another's partial file or control record.
class FileTransferTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::ClearProxyEnvironment(); }
    // Points the transfer's connections at this test's simulator. TearDown empties the list again,
    // so the next test starts with only its own simulator.
    void SetUp() override { SetConnectToList({sim_.ConnectTo()}); }
    void TearDown() override { SetConnectToList({}); }

    // Settings that keep the tests fast. The first retry back-off is short, the silence limit is
    // bounded, and there is no gap between finished reports. Tests that need more connections, or
    // only one, pass the count.
    static TransferSettings Quick(int connections = 2) {
        TransferSettings settings;
        settings.connections = connections;
        settings.tuning.firstBackOff = 20ms;
        settings.tuning.silentLimit = 15s;
        settings.tuning.finishedReportGap = 0ms;
        return settings;
    }

    // Waits at most two minutes. On a timeout it records a failure, then stops and waits, so the
    // transfer no longer touches the temporary folder when the fixture removes it. It returns the
    // result in both cases.
    TransferResult Run(const std::string& address, TransferSettings settings = Quick()) {
        auto transfer = FileTransfer::Start(address, target_, settings);
        if (!transfer->WaitFor(120s)) {
            ADD_FAILURE() << "the transfer did not end";
            transfer->Stop();
            transfer->Wait();
        }
        return transfer->Result();
    }

    // Starts a transfer and stops it once at least `blocks` blocks are whole in its record (for
    // a file of unknown length: once that many blocks' bytes are counted as streamed).
    TransferResult RunAndStopAfter(const std::string& address, std::int64_t blocks) {
        auto transfer = FileTransfer::Start(address, target_, Quick());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !transfer->Ended()) {
            const RecordReading reading = ReadControlRecord(ControlRecordFor(target_));
            // The whole blocks plus the streamed bytes counted in blocks let one threshold serve
            // both known and unknown lengths. A reading that is not Valid, for example while the
            // record is being replaced, just polls again. If the deadline passes or the transfer
            // ends first, it is still stopped below, and callers check the state it reached.
            if (reading.status == RecordReading::Valid &&
                std::count(reading.record.whole.begin(), reading.record.whole.end(), true) +
                        reading.record.streamed / MiB >=
                    blocks)
                break;
            std::this_thread::sleep_for(10ms);
        }
        transfer->Stop();
        transfer->Wait();
        return transfer->Result();
    }

    // The reading's status is not checked. Callers use this only right after a stop whose record
    // they expect to be valid.
    std::vector<bool> WholeInRecord() {
        return ReadControlRecord(ControlRecordFor(target_)).record.whole;
    }

    // Gives 0 when nothing has been requested. Later filters treat requests with a larger seq as
    // the next run's.
    unsigned long long LastSeq() {
        auto requests = sim_.Requests();
        return requests.empty() ? 0 : requests.back().seq;
    }

    // Ranged requests since `seq` that ask for any block flagged in `whole`.
    std::vector<std::string> RefetchedWholeBlocks(unsigned long long seq,
                                                  const std::vector<bool>& whole,
                                                  std::int64_t size) {
        // A range is listed once for each whole block it touches, so one request over two whole
        // blocks appears twice. For example, with whole {T,T,F} and range bytes=1048576-3145727,
        // blocks 1 and 2 are scanned and only block 1 adds an entry. Requests without a range are
        // skipped.
        std::vector<std::string> refetched;
        for (const auto& r : sim_.Requests()) {
            if (r.seq <= seq || r.range.empty()) continue;
            std::int64_t first = 0, last = 0;
            // A range of the form "bytes=FIRST-" yields only one field, so its end is taken as the
            // file's last byte.
            if (std::sscanf(r.range.c_str(), "bytes=%ld-%ld", &first, &last) < 2)
                last = size - 1;  // "bytes=FIRST-": to the end
            for (std::int64_t k = first / MiB; k <= std::min(last, size - 1) / MiB; ++k)
                if (k < static_cast<std::int64_t>(whole.size()) && whole[k])
                    refetched.push_back(r.range);
        }
        return refetched;
    }

    // The bytes are compared with `==` rather than `EXPECT_EQ`, so a mismatch of megabytes is
    // reported in one line. The partial file and the record must both be gone after success.
    void ExpectOnlyTheFinalFile(const std::string& bytes) {
        EXPECT_TRUE(test::ReadFileBytes(target_) == bytes) << "bytes differ";
        EXPECT_FALSE(fs::exists(PartFileFor(target_)));
        EXPECT_FALSE(fs::exists(ControlRecordFor(target_)));
    }

    Sitesim sim_;
    TempDir dir_;
    // Initialised from `dir_`, which is declared just above it. Members are constructed in
    // declaration order, so swapping the two lines would read an unbuilt folder.
    fs::path target_ = dir_ / "video.flv";
};

// A stopped transfer keeps its work under the temporary name; the next one takes the blocks on
// disk and fetches only the rest.
TEST_F(FileTransferTest, StoppedTransferIsContinuedFromItsWholeBlocks) {
    // Seven blocks, the last only 5 bytes long. The rate knob slows the server, so the poll in
    // `RunAndStopAfter` can catch the run after two blocks and before the end.
    const std::int64_t size = 6 * MiB + 5;
    const std::string address = Sitesim::GeneratedAddress(size, 50) + "?rate=1000000";
    const TransferResult stopped = RunAndStopAfter(address, 2);
    ASSERT_EQ(stopped.state, TransferState::Stopped) << stopped.reason;
    // Only a finished transfer may carry the final name. Until then, everything lives under the
    // `.part` name.
    EXPECT_FALSE(fs::exists(target_)) << "an unfinished file carries the final name";
    ASSERT_TRUE(fs::exists(PartFileFor(target_)));
    const std::vector<bool> whole = WholeInRecord();
    ASSERT_GE(std::count(whole.begin(), whole.end(), true), 2);

    // Marks where the first run's requests end, so the checks below see only the continued run's.
    const unsigned long long seq = LastSeq();
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    // At least the two whole blocks seen before the stop must be taken from disk and not fetched
    // again.
    EXPECT_GE(result.resumed, 2 * MiB);
    EXPECT_THAT(Joined(result.notices), HasSubstr("continued video.flv.part from"));
    ExpectOnlyTheFinalFile(Generated(50, size));
    EXPECT_THAT(RefetchedWholeBlocks(seq, whole, size), ::testing::IsEmpty());
}

// The continued run's first request asks for the first missing bytes, with the file's ETag as
// If-Range: nothing on disk comes again, and the server sends no more than what is missing
// (and what was in flight where a tail was taken over).
TEST_F(FileTransferTest, ContinuedRunAsksFirstForTheFirstMissingBytes) {
    const std::int64_t size = 6 * MiB + 5;
    const std::string address = Sitesim::GeneratedAddress(size, 56) + "?rate=1500000";
    ASSERT_EQ(RunAndStopAfter(address, 2).state, TransferState::Stopped);
    const std::vector<bool> whole = WholeInRecord();
    const auto firstMissing = std::find(whole.begin(), whole.end(), false) - whole.begin();
    // Sums the bytes of every block not yet whole, with the short last block counted at its true
    // size. For 6 MiB + 5 bytes, a missing block 6 adds 5 rather than a full block.
    std::int64_t missing = 0;
    for (std::size_t k = 0; k < whole.size(); ++k)
        if (!whole[k])
            missing += std::min<std::int64_t>(MiB, size - static_cast<std::int64_t>(k) * MiB);

    const unsigned long long seq = LastSeq();
    const std::uint64_t sent = sim_.BytesSent();
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    ExpectOnlyTheFinalFile(Generated(56, size));
    // Exactly the bytes of the whole blocks are taken over: no more, since damaged tails are not
    // kept, and no fewer.
    EXPECT_EQ(result.resumed, size - missing);
    std::vector<test::LoggedRequest> later;
    // The generated file's path holds its size, 6 × 1048576 + 5 = 6291461, and its seed.
    for (const auto& r : sim_.RequestsFor("/gen/6291461/56"))
        if (r.seq > seq) later.push_back(r);
    ASSERT_FALSE(later.empty());
    // The first request should run from the first missing block to just before the next whole
    // block. With whole {T,T,F,F,T,F,F}, firstMissing is 2 and end is 4, giving
    // bytes=2097152-4194303. When no whole block follows, the expected upper bound is the size.
    const auto end = std::find(whole.begin() + firstMissing, whole.end(), true) - whole.begin();
    const std::string last = end == static_cast<std::ptrdiff_t>(whole.size())
                                 ? std::to_string(size)
                                 : std::to_string(end * MiB - 1);
    std::string asked;
    for (const auto& r : later) asked += "[" + r.range + "] ";
    EXPECT_EQ(later[0].range, "bytes=" + std::to_string(firstMissing * MiB) + "-" + last)
        << Joined(result.notices) << asked;
    // The simulator's ETag for this file holds its size, seed and version 0. It is sent back as
    // If-Range, so a changed file would be answered in full rather than with the range.
    EXPECT_EQ(later[0].Header("If-Range"), "\"g6291461-56-v0\"");
    EXPECT_THAT(RefetchedWholeBlocks(seq, whole, size), ::testing::IsEmpty());
    // Allows 512 KiB beyond the missing bytes for data already in flight on tails that were taken
    // over.
    EXPECT_LE(sim_.BytesSent() - sent, static_cast<std::uint64_t>(missing + 512 * 1024));
}

// A server that gives no length: the record says so and counts the bytes on disk; the next
// run asks for the rest from there (the server takes ranges and names the same version), or
// starts over saying why (it takes none).
struct StreamContinueCase {
    const char* name;
    // Extra query knobs that choose how the simulator answers: chunked, without a length, or
    // ignoring ranges.
    const char* knobs;
    // Whether the second run keeps the streamed bytes, or must start over because the server will
    // not send the rest.
    bool continues;
    const char* notice;
};

class StreamContinueTest : public FileTransferTest,
                           public ::testing::WithParamInterface<StreamContinueCase> {};

TEST_P(StreamContinueTest, RecordNotesTheUnknownLength) {
    const StreamContinueCase& c = GetParam();
    const std::int64_t size = 4 * MiB + 321;
    const std::string address = Sitesim::GeneratedAddress(size, 57) + "?rate=2000000&" + c.knobs;
    // Stops once at least one block's worth of bytes is counted as streamed.
    ASSERT_EQ(RunAndStopAfter(address, 1).state, TransferState::Stopped);
    const RecordReading reading = ReadControlRecord(ControlRecordFor(target_));
    ASSERT_EQ(reading.status, RecordReading::Valid) << reading.why;
    EXPECT_EQ(reading.record.length, kUnknownLength);
    const std::int64_t streamed = reading.record.streamed;
    ASSERT_GE(streamed, MiB);
    // The streamed count is kept in whole blocks only, so the continued run can start at a block
    // boundary.
    EXPECT_EQ(streamed % MiB, 0);

    const unsigned long long seq = LastSeq();
    auto transfer = FileTransfer::Start(address, target_, Quick());
    // Records whether progress was ever reported with a total of 0 while bytes were already done.
    // That is how an unknown length must show until the end.
    bool sawNoTotal = false;
    while (!transfer->WaitFor(20ms)) {
        const TransferProgress progress = transfer->Progress();
        if (progress.state == TransferState::Running && progress.total == 0 && progress.done > 0)
            sawNoTotal = true;
    }
    const TransferResult result = transfer->Result();
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    ExpectOnlyTheFinalFile(Generated(57, size));
    // Once the stream ends, its true length becomes the total, both in the result and in the final
    // progress.
    EXPECT_EQ(result.total, size);
    EXPECT_EQ(transfer->Progress().total, size);
    EXPECT_TRUE(sawNoTotal) << "progress showed a total before the end";
    EXPECT_THAT(Joined(result.notices), HasSubstr(c.notice));
    std::vector<test::LoggedRequest> later;
    for (const auto& r : sim_.Requests())
        if (r.seq > seq) later.push_back(r);
    // A single open-ended request from the streamed count. If the server ignores the range, the
    // transfer starts over from that same answer rather than asking again.
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].range, "bytes=" + std::to_string(streamed) + "-");
    EXPECT_EQ(result.resumed, c.continues ? streamed : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, StreamContinueTest,
    ::testing::Values(StreamContinueCase{"ChunkedWithRanges", "chunked=1", true,
                                         "(the server gives no length)"},
                      StreamContinueCase{"CloseDelimitedWithRanges", "no_length=1", true,
                                         "(the server gives no length)"},
                      StreamContinueCase{"ChunkedWithoutRanges", "chunked=1&ignore_range=1", false,
                                         "did not send the rest from byte"}),
    [](const auto& info) { return std::string(info.param.name); });

// With continuing turned off, the stopped run's partial file is ignored. The whole file must be
// sent again, so at least `size` bytes leave the server.
TEST_F(FileTransferTest, NoContinueStartsOver) {
    const std::int64_t size = 4 * MiB;
    const std::string address = Sitesim::GeneratedAddress(size, 51) + "?rate=2000000";
    ASSERT_EQ(RunAndStopAfter(address, 1).state, TransferState::Stopped);
    TransferSettings settings = Quick();
    settings.continuePartial = false;
    const std::uint64_t sent = sim_.BytesSent();
    const TransferResult result = Run(address, settings);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_EQ(result.resumed, 0);
    ExpectOnlyTheFinalFile(Generated(51, size));
    EXPECT_GE(sim_.BytesSent() - sent, static_cast<std::uint64_t>(size)) << "blocks were kept";
}

// The file changes on the server between two runs: whichever validator the server gives shows
// it, and the second run starts over with the new version alone.
class ChangedBetweenRunsTest : public FileTransferTest,
                               public ::testing::WithParamInterface<const char*> {};

// The parameter picks which validators the server sends: ETag, Last-Modified, or both. Each one
// alone must reveal the change.
TEST_P(ChangedBetweenRunsTest, StartsOverWithTheNewVersion) {
    const std::int64_t size = 4 * MiB + 10;
    const std::string address =
        Sitesim::GeneratedAddress(size, 52) + "?rate=2000000&validators=" + GetParam();
    ASSERT_EQ(RunAndStopAfter(address, 1).state, TransferState::Stopped);
    // Switches the simulator to version 1 of the same file, so its bytes and validators no longer
    // match the record.
    sim_.SetVersion(size, 52, 1);
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_EQ(result.resumed, 0);
    EXPECT_THAT(Joined(result.notices), HasSubstr("the file changed on the server"));
    ExpectOnlyTheFinalFile(Generated(52, size, 1));
}

INSTANTIATE_TEST_SUITE_P(Validators, ChangedBetweenRunsTest,
                         ::testing::Values("both", "etag", "lm"));

// The file changes while it is fetched: an answer to If-Range brings the whole new file, and
// the transfer starts over once, ending with the new version alone.
TEST_F(FileTransferTest, FileChangingDuringTheRunIsStartedOver) {
    // The observer changes the file on the server at the first progress report, so the change
    // lands while the run is fetching. The lock guards `changed` and the switch, because reports
    // may come from a thread other than the test's.
    const std::int64_t size = 3 * MiB;
    std::mutex mutex;
    bool changed = false;
    TransferObserver observer;
    observer.report = [&](int status, std::int64_t, std::int64_t) {
        std::lock_guard lock(mutex);
        if (status == kReportProgress && !changed) {
            changed = true;
            sim_.SetVersion(size, 53, 1);
        }
    };
    auto transfer =
        FileTransfer::Start(Sitesim::GeneratedAddress(size, 53) + "?cut=500000&rate=1000000",
                            target_, Quick(1), observer);
    ASSERT_TRUE(transfer->WaitFor(120s));
    const TransferResult result = transfer->Result();
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    // The result notes that the run started over. Only version 1's bytes may end up in the target.
    EXPECT_TRUE(result.restarted);
    EXPECT_THAT(Joined(result.notices), HasSubstr("starting over"));
    ExpectOnlyTheFinalFile(Generated(53, size, 1));
}

// Without validators: the end of the last whole block is compared with the server's bytes.
TEST_F(FileTransferTest, ServerWithoutValidatorsIsContinuedWhenTheBytesMatch) {
    // `validators=none` leaves the server without ETag or Last-Modified, so continuing has to rest
    // on comparing bytes.
    const std::int64_t size = 5 * MiB + 1;
    const std::string address =
        Sitesim::GeneratedAddress(size, 54) + "?rate=1500000&validators=none";
    ASSERT_EQ(RunAndStopAfter(address, 2).state, TransferState::Stopped);
    const std::vector<bool> whole = WholeInRecord();
    const unsigned long long seq = LastSeq();
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_GE(result.resumed, 2 * MiB);
    ExpectOnlyTheFinalFile(Generated(54, size));
    // The check asked for 64 KiB at the end of the last whole block (the file's last block is
    // one byte, which the first run may already have finished), nothing else of them.
    std::int64_t last = -1;
    for (std::size_t k = 0; k < whole.size(); ++k)
        if (whole[k]) last = static_cast<std::int64_t>(k);
    const std::int64_t blockEnd = std::min(size, (last + 1) * MiB);
    const std::int64_t first = std::max(last * MiB, blockEnd - 65536);
    const std::string probe = "bytes=" + std::to_string(first) + "-" + std::to_string(blockEnd - 1);
    std::vector<std::string> refetched = RefetchedWholeBlocks(seq, whole, size);
    // The probe must be the only request of the second run that touches a whole block, and it
    // touches exactly one.
    EXPECT_EQ(refetched, std::vector<std::string>{probe});
}

TEST_F(FileTransferTest, ServerWithoutValidatorsStartsOverWhenTheBytesDiffer) {
    const std::int64_t size = 5 * MiB + 1;
    const std::string address =
        Sitesim::GeneratedAddress(size, 55) + "?rate=1500000&validators=none";
    ASSERT_EQ(RunAndStopAfter(address, 2).state, TransferState::Stopped);
    // Same length, other bytes, and no validators. Only the byte comparison can show the change,
    // and it must lead to starting over.
    sim_.SetVersion(size, 55, 1);
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_EQ(result.resumed, 0);
    EXPECT_THAT(Joined(result.notices), HasSubstr("differ"));
    ExpectOnlyTheFinalFile(Generated(55, size, 1));
}

// A record that cannot be trusted: start over, say why, never mix or crash.
struct RecordDamage {
    const char* name;
    // Changes the control record on disk after the stopped run.
    void (*apply)(const fs::path& record);
    // A phrase that must appear in the notices, naming why the record was not used.
    const char* notice;
};

class DamagedRecordTransferTest : public FileTransferTest,
                                  public ::testing::WithParamInterface<RecordDamage> {};

TEST_P(DamagedRecordTransferTest, StartsOverSayingWhy) {
    const RecordDamage& c = GetParam();
    const std::int64_t size = 4 * MiB;
    const std::string address = Sitesim::GeneratedAddress(size, 56) + "?rate=2000000";
    ASSERT_EQ(RunAndStopAfter(address, 1).state, TransferState::Stopped);
    // Garbage in the partial file too, so that keeping any of it would show.
    {
        // Fills the partial file with 'x'. If any of its blocks were kept, the final bytes would
        // not match the generated file.
        std::string part = test::ReadFileBytes(PartFileFor(target_));
        std::fill(part.begin(), part.end(), 'x');
        test::WriteFileBytes(PartFileFor(target_), part);
    }
    c.apply(ControlRecordFor(target_));
    const TransferResult result = Run(address);
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_EQ(result.resumed, 0);
    EXPECT_THAT(Joined(result.notices), HasSubstr(c.notice));
    ExpectOnlyTheFinalFile(Generated(56, size));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedRecordTransferTest,
    ::testing::Values(
        RecordDamage{"Truncated",
                     [](const fs::path& r) { fs::resize_file(r, fs::file_size(r) / 2); },
                     "control record is damaged"},
        RecordDamage{"Garbage",
                     [](const fs::path& r) { test::WriteFileBytes(r, std::string(300, '\x7F')); },
                     "control record is damaged"},
        RecordDamage{"OtherVersion",
                     [](const fs::path& r) {
                         // Both copies: the version follows each one's 8-byte magic.
                         std::string bytes = test::ReadFileBytes(r);
                         // The file holds two copies of equal size, one after the other. Byte 8 of
                         // each is the lowest byte of its version field, which comes right after
                         // the 8-byte magic. Both copies are changed so that neither can be read
                         // as the older copy.
                         bytes[8] = 9;
                         bytes[bytes.size() / 2 + 8] = 9;
                         test::WriteFileBytes(r, bytes);
                     },
                     "another version of the program"},
        RecordDamage{"Missing", [](const fs::path& r) { fs::remove(r); },
                     "control record is missing"},
        RecordDamage{"OtherBlockSize",
                     [](const fs::path& r) {
                         // Writes a record that decodes as Valid: 8 blocks of 512 KiB cover the 4
                         // MiB file. Only its block size differs from the transfer's, and the
                         // notice must name that size.
                         ControlRecord record = ReadControlRecord(r).record;
                         record.blockSize = MiB / 2;
                         record.whole.assign(8, true);
                         WriteControlRecord(r, record);
                     },
                     "blocks of 524288 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both files are 4 MiB, so the length alone would match. The record's address is what must refuse
// the old blocks.
TEST_F(FileTransferTest, RecordOfAnotherAddressIsNotContinued) {
    const std::int64_t size = 4 * MiB;
    ASSERT_EQ(RunAndStopAfter(Sitesim::GeneratedAddress(size, 57) + "?rate=2000000", 1).state,
              TransferState::Stopped);
    // Same length, other bytes.
    const TransferResult result = Run(Sitesim::GeneratedAddress(size, 58));
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_EQ(result.resumed, 0);
    EXPECT_THAT(Joined(result.notices), HasSubstr("another address"));
    ExpectOnlyTheFinalFile(Generated(58, size));
}

TEST_F(FileTransferTest, TargetAlreadyWholeIsNotFetchedAgain) {
    const std::int64_t size = 2 * MiB + 3;
    // The target already holds exactly the server's bytes. The run must recognise this without any
    // ranged request, and report one progress and one finished status.
    test::WriteFileBytes(target_, Generated(59, size));
    std::mutex mutex;
    std::vector<int> statuses;
    TransferObserver observer;
    observer.report = [&](int status, std::int64_t, std::int64_t) {
        std::lock_guard lock(mutex);
        statuses.push_back(status);
    };
    auto transfer =
        FileTransfer::Start(Sitesim::GeneratedAddress(size, 59), target_, Quick(), observer);
    ASSERT_TRUE(transfer->WaitFor(60s));
    const TransferResult result = transfer->Result();
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    EXPECT_TRUE(result.alreadyWhole);
    EXPECT_THAT(Joined(result.notices), HasSubstr("already whole"));
    EXPECT_EQ(statuses, (std::vector<int>{kReportProgress, kReportFinished}));
    for (const auto& r : sim_.Requests()) EXPECT_TRUE(r.range.empty()) << r.range;
    ExpectOnlyTheFinalFile(Generated(59, size));
}

// Every progress report checks the target's first eight bytes. The old file must stay in place
// until the new one is whole and takes its name.
TEST_F(FileTransferTest, TargetOfAnotherLengthIsReplacedOnlyOnceTheNewFileIsWhole) {
    const std::int64_t size = 3 * MiB;
    test::WriteFileBytes(target_, "an older, shorter file");
    std::mutex mutex;
    std::vector<std::string> seen;
    TransferObserver observer;
    observer.report = [&](int status, std::int64_t, std::int64_t) {
        std::lock_guard lock(mutex);
        if (status == kReportProgress) seen.push_back(test::ReadFileBytes(target_).substr(0, 8));
    };
    auto transfer =
        FileTransfer::Start(Sitesim::GeneratedAddress(size, 60), target_, Quick(), observer);
    ASSERT_TRUE(transfer->WaitFor(60s));
    ASSERT_EQ(transfer->Result().state, TransferState::Finished) << transfer->Result().reason;
    ExpectOnlyTheFinalFile(Generated(60, size));
    for (const std::string& head : seen) EXPECT_EQ(head, "an older");
}

// The finished report comes once the final name is there, and the failed report once; a
// stopped transfer makes none.
TEST_F(FileTransferTest, EndReportsComeOnceAndAfterTheRename) {
    std::mutex mutex;
    std::vector<int> ends;
    bool finalNameThere = false;
    TransferObserver observer;
    // Progress reports are ignored; only end reports are collected. At the finished report the
    // final name must exist, the part file must be gone, and done must equal total.
    observer.report = [&](int status, std::int64_t total, std::int64_t done) {
        std::lock_guard lock(mutex);
        if (status == kReportProgress) return;
        ends.push_back(status);
        if (status == kReportFinished) {
            finalNameThere = fs::exists(target_) && !fs::exists(PartFileFor(target_));
            EXPECT_EQ(done, total);
        }
    };
    auto transfer =
        FileTransfer::Start(Sitesim::GeneratedAddress(MiB + 9, 61), target_, Quick(), observer);
    ASSERT_TRUE(transfer->WaitFor(60s));
    EXPECT_EQ(ends, std::vector<int>{kReportFinished});
    EXPECT_TRUE(finalNameThere);

    ends.clear();
    // The target's folder does not exist. The transfer must fail with one failed report and a
    // reason that mentions it, and it must not create the folder.
    const fs::path missing = dir_ / "missing" / "a.flv";
    transfer = FileTransfer::Start(Sitesim::GeneratedAddress(1000, 1), missing, Quick(), observer);
    ASSERT_TRUE(transfer->WaitFor(60s));
    EXPECT_EQ(transfer->Result().state, TransferState::Failed);
    EXPECT_THAT(transfer->Result().reason, HasSubstr("missing"));
    EXPECT_EQ(ends, std::vector<int>{kReportFailed});
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// A 404 answer must fail the run without touching the existing target and without leaving a
// partial file or a control record.
TEST_F(FileTransferTest, ErrorStatusLeavesAnExistingFileAndCreatesNothing) {
    test::WriteFileBytes(target_, "a finished file");
    const TransferResult result = Run("http://" + Sitesim::FileHost() + "/f/no-such-file.flv");
    EXPECT_EQ(result.state, TransferState::Failed);
    EXPECT_THAT(result.reason, HasSubstr("404"));
    EXPECT_EQ(test::ReadFileBytes(target_), "a finished file");
    EXPECT_FALSE(fs::exists(PartFileFor(target_)));
    EXPECT_FALSE(fs::exists(ControlRecordFor(target_)));
}

TEST_F(FileTransferTest, StopDuringTheLengthRequestEndsAtOnce) {
    // The latency knob holds the answer for a minute. Stopping after 200 ms must end the run well
    // before then, and no partial file may be left.
    auto transfer = FileTransfer::Start(Sitesim::GeneratedAddress(1000, 2) + "?latency_ms=60000",
                                        target_, Quick());
    std::this_thread::sleep_for(200ms);
    transfer->Stop();
    ASSERT_TRUE(transfer->WaitFor(30s)) << "the stop waited for the answer";
    EXPECT_EQ(transfer->Result().state, TransferState::Stopped);
    EXPECT_FALSE(fs::exists(PartFileFor(target_)));
}

TEST(TransferSettingsTest, NetworkSettingsAreParsedOnce) {
    NetworkSettings network;
    network.retries = "12";
    network.limitRate = "4M";
    std::vector<std::string> problems;
    // Settings are parsed from strings. Valid values are taken as they are: "4M" becomes 4 blocks
    // of bytes.
    TransferSettings settings = WithNetworkSettings(TransferSettings{}, network, &problems);
    EXPECT_TRUE(problems.empty());
    EXPECT_EQ(settings.retries, 12);
    EXPECT_EQ(settings.limitRate, 4 * MiB);

    network.retries = "many";
    network.limitRate = "4 MB/s";
    // An unreadable value falls back, retries to the standard count and the rate limit to 0. Each
    // bad field adds one problem, in the order retries then limit_rate. The problems vector is not
    // cleared, but the first call added none.
    settings = WithNetworkSettings(TransferSettings{}, network, &problems);
    EXPECT_EQ(settings.retries, kStandardRetries);
    EXPECT_EQ(settings.limitRate, 0);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_THAT(problems[0], HasSubstr("retries"));
    EXPECT_THAT(problems[1], HasSubstr("limit_rate"));

    // Retries must be a whole number from 0 to 1000. Surrounding spaces are allowed; signs,
    // fractions, empty text and values over 1000 are refused.
    for (const char* bad : {"-1", "1001", "", "3.5"}) EXPECT_FALSE(ParseRetries(bad)) << bad;
    EXPECT_EQ(ParseRetries(" 0 "), 0);
    EXPECT_EQ(ParseRetries("1000"), 1000);
}

}  // namespace
}  // namespace flvgrab

namespace flvgrab {
namespace {

// A window of the remote file (a piece a playlist names by byte range) as a file of its own.
class WindowTransferTest : public FileTransferTest {
  protected:
    // Quick settings with a byte window, so that only that slice of the remote file becomes the
    // target.
    static TransferSettings Windowed(ByteWindow window, int connections = 2) {
        TransferSettings settings = Quick(connections);
        settings.window = window;
        return settings;
    }
    // Every request for the file asks for a range inside the window.
    void ExpectRangesInside(const std::string& path, ByteWindow window) {
        // Each request must carry a closed range. An open-ended or missing range would fail the
        // two-field parse. Every range must lie within [first, first + length).
        for (const auto& r : sim_.RequestsFor(path)) {
            std::int64_t first = -1, last = -1;
            ASSERT_EQ(std::sscanf(r.range.c_str(), "bytes=%ld-%ld", &first, &last), 2)
                << "a request without a closed range: '" << r.range << "'";
            EXPECT_GE(first, window.first);
            EXPECT_LT(last, window.first + window.length);
        }
    }
};

TEST_F(WindowTransferTest, AWindowIsFetchedAsItsRangeAndAStoppedOneContinuesExactly) {
    const std::int64_t size = 8 * MiB + 3;
    // A window that starts inside block 1 and is a little over 4 MiB long. It ends inside block 5
    // of the 8 MiB + 3 file.
    const ByteWindow window{MiB + 12345, 4 * MiB + 7};
    const std::string path = "/gen/" + std::to_string(size) + "/70";
    const std::string address = Sitesim::GeneratedAddress(size, 70) + "?rate=1000000";
    const std::string expected = Generated(70, size).substr(window.first, window.length);

    auto transfer = FileTransfer::Start(address, target_, Windowed(window));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && !transfer->Ended()) {
        const RecordReading reading = ReadControlRecord(ControlRecordFor(target_));
        if (reading.status == RecordReading::Valid &&
            std::count(reading.record.whole.begin(), reading.record.whole.end(), true) >= 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    transfer->Stop();
    transfer->Wait();
    ASSERT_EQ(transfer->Result().state, TransferState::Stopped);
    // The partial file is as long as the window, not the remote file.
    EXPECT_EQ(fs::file_size(PartFileFor(target_)), static_cast<std::uintmax_t>(window.length));

    const TransferResult result = Run(address, Windowed(window));
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    // Totals and resumed counts are in window bytes.
    EXPECT_EQ(result.total, window.length);
    EXPECT_GE(result.resumed, 2 * MiB);
    ExpectOnlyTheFinalFile(expected);
    ExpectRangesInside(path, window);

    // Another window into the same target: the record of the first does not continue it.
    fs::remove(target_);
    // Shifted by one byte, the window has the same length but other bytes. The record left by the
    // first window must not be continued.
    const ByteWindow other{window.first + 1, window.length};
    auto first = FileTransfer::Start(address, target_, Windowed(window));
    std::this_thread::sleep_for(300ms);
    first->Stop();
    first->Wait();
    const TransferResult again = Run(address, Windowed(other));
    ASSERT_EQ(again.state, TransferState::Finished) << again.reason;
    EXPECT_EQ(again.resumed, 0);
    ExpectOnlyTheFinalFile(Generated(70, size).substr(other.first, other.length));
}

struct WindowCase {
    // Simulator knobs. `ignore_range` makes it send the whole file, from which the window is cut.
    const char* query;
    ByteWindow window;
    // False for windows that reach past the file's end. These must fail with 416 and leave nothing
    // behind.
    bool finishes;
};

class WindowAnswerTest : public WindowTransferTest,
                         public ::testing::WithParamInterface<WindowCase> {};

// A server that ignores ranges sends the whole file: the window is cut out of it. A window past
// the file's end is refused, and nothing is left.
TEST_P(WindowAnswerTest, TheWindowsBytesOrAClearRefusal) {
    // File size 3 MiB + 17. The window {3 MiB, 17} ends exactly at the last byte, while {3 MiB,
    // 18} reaches one byte past it and must be refused. Three connections split the windows that
    // span blocks.
    const WindowCase& c = GetParam();
    const std::int64_t size = 3 * MiB + 17;
    const TransferResult result =
        Run(Sitesim::GeneratedAddress(size, 71) + c.query, Windowed(c.window, 3));
    if (!c.finishes) {
        EXPECT_EQ(result.state, TransferState::Failed);
        EXPECT_THAT(result.reason, HasSubstr("416"));
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_FALSE(fs::exists(PartFileFor(target_)));
        return;
    }
    ASSERT_EQ(result.state, TransferState::Finished) << result.reason;
    ExpectOnlyTheFinalFile(Generated(71, size).substr(c.window.first, c.window.length));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WindowAnswerTest,
    ::testing::Values(WindowCase{"", {0, 1000}, true}, WindowCase{"", {5, 2 * MiB + 9}, true},
                      WindowCase{"", {3 * MiB, 17}, true},
                      WindowCase{"?ignore_range=1", {777, 2 * MiB + 1}, true},
                      WindowCase{"?ignore_range=1", {3 * MiB + 16, 1}, true},
                      WindowCase{"?chunked=1&ignore_range=1", {100, 300000}, true},
                      WindowCase{"", {3 * MiB, 18}, false},
                      WindowCase{"?ignore_range=1", {3 * MiB, 18}, false}));

}  // namespace
}  // namespace flvgrab
