// The control record: what it keeps, and that no damaged or foreign record is ever trusted.
#include "engine/ControlRecord.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace flvgrab {
namespace {

ControlRecord Sample() {
    ControlRecord record;
    record.address = "http://files.example/v/\xE4\xB8\xAD.flv?k=1";
    record.length = 9 * 1048576 + 17;
    record.etag = "\"abc-1\"";
    record.lastModified = "Tue, 13 May 2014 16:53:20 GMT";
    record.blockSize = 1048576;
    record.whole = {true, false, true, true, false, false, false, true, false, true};
    return record;
}

TEST(ControlRecord, WrittenAndReadBackUnchanged) {
    test::TempDir dir;
    const auto file = ControlRecordFor(dir / "a.flv");
    EXPECT_EQ(file.filename(), "a.flv.part.ctrl");
    ASSERT_TRUE(WriteControlRecord(file, Sample()));
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    const RecordReading reading = ReadControlRecord(file);
    ASSERT_EQ(reading.status, RecordReading::Valid) << reading.why;
    EXPECT_EQ(reading.record, Sample());

    // A second write replaces the first whole.
    ControlRecord later = Sample();
    later.whole.assign(10, true);
    ASSERT_TRUE(WriteControlRecord(file, later));
    EXPECT_EQ(ReadControlRecord(file).record, later);
}

// Updates go over the older of the two copies; the newest whole copy is what is read, and a
// copy left half-written (a kill in the middle of a write) leaves the one before it.
TEST(ControlRecord, UpdatesAlternateAndTheNewestWholeCopyIsRead) {
    test::TempDir dir;
    const auto file = dir / "u.ctrl";
    ControlRecord record = Sample();
    record.whole.assign(10, false);
    ControlRecordWriter writer;
    ASSERT_TRUE(writer.Create(file, record));
    const auto size = std::filesystem::file_size(file);
    for (int k = 0; k < 10; ++k) {
        record.whole[static_cast<std::size_t>(k)] = true;
        ASSERT_TRUE(writer.Update(record));
        const RecordReading reading = ReadControlRecord(file);
        ASSERT_EQ(reading.status, RecordReading::Valid) << reading.why;
        EXPECT_EQ(reading.record, record) << "after block " << k;
        EXPECT_EQ(std::filesystem::file_size(file), size);
    }
    writer.Close();

    // The newest copy torn: the one before it is read.
    std::string bytes = test::ReadFileBytes(file);
    const RecordReading newest = DecodeControlFile(bytes);
    const std::size_t half = bytes.size() / 2;
    const std::size_t torn = newest.sequence % 2 == 1 ? 0 : half;
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(torn + half / 2),
              bytes.begin() + static_cast<std::ptrdiff_t>(torn + half), '\0');
    const RecordReading older = DecodeControlFile(bytes);
    ASSERT_EQ(older.status, RecordReading::Valid) << older.why;
    EXPECT_EQ(older.sequence, newest.sequence - 1);
    ControlRecord before = record;
    before.whole[9] = false;
    EXPECT_EQ(older.record, before);
}

TEST(ControlRecord, MissingIsNotDamaged) {
    test::TempDir dir;
    EXPECT_EQ(ReadControlRecord(dir / "none.ctrl").status, RecordReading::Missing);
}

TEST(ControlRecord, WriteIntoAMissingFolderFailsSayingWhy) {
    test::TempDir dir;
    std::string error;
    EXPECT_FALSE(WriteControlRecord(dir / "no" / "a.ctrl", Sample(), &error));
    EXPECT_NE(error.find("a.ctrl.tmp"), std::string::npos) << error;
}

struct Damage {
    const char* name;
    std::string (*apply)(std::string bytes);
    RecordReading::Status status;
};

// The version field follows the 8-byte magic.
std::string ForgeVersion(std::string bytes, std::uint32_t version) {
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>((version >> (8 * i)) & 0xFF);
    return bytes;
}

class DamagedRecordTest : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedRecordTest, IsRecognisedAndNeverTrusted) {
    const Damage& c = GetParam();
    const std::string copy = c.apply(EncodeControlRecord(Sample(), 7));
    const RecordReading reading = DecodeControlRecord(copy);
    EXPECT_EQ(reading.status, c.status);
    EXPECT_FALSE(reading.why.empty());
    // A file whose two copies are both damaged so.
    test::TempDir dir;
    test::WriteFileBytes(dir / "r.ctrl", copy + c.apply(EncodeControlRecord(Sample(), 8)));
    EXPECT_EQ(ReadControlRecord(dir / "r.ctrl").status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedRecordTest,
    ::testing::Values(
        Damage{"Empty", [](std::string) { return std::string(); }, RecordReading::Damaged},
        Damage{"CutInTheMagic", [](std::string b) { return b.substr(0, 5); },
               RecordReading::Damaged},
        Damage{"CutAfterTheVersion", [](std::string b) { return b.substr(0, 12); },
               RecordReading::Damaged},
        Damage{"CutInThePayload", [](std::string b) { return b.substr(0, b.size() / 2); },
               RecordReading::Damaged},
        Damage{"CutInTheChecksum", [](std::string b) { return b.substr(0, b.size() - 3); },
               RecordReading::Damaged},
        Damage{"OneBitFlipped",
               [](std::string b) {
                   b[b.size() - 12] = static_cast<char>(b[b.size() - 12] ^ 0x10);
                   return b;
               },
               RecordReading::Damaged},
        Damage{"BytesAppended", [](std::string b) { return b + "xx"; }, RecordReading::Damaged},
        Damage{"Garbage", [](std::string b) { return std::string(b.size(), '\x5A'); },
               RecordReading::Damaged},
        Damage{"AnotherFormatVersion", [](std::string b) { return ForgeVersion(b, 3); },
               RecordReading::OtherVersion},
        Damage{"FormatVersionZero", [](std::string b) { return ForgeVersion(b, 0); },
               RecordReading::OtherVersion}),
    [](const auto& info) { return std::string(info.param.name); });

// A record whose checksum is right but whose fields disagree (as a buggy writer might leave).
TEST(ControlRecord, InconsistentFieldsAreDamaged) {
    ControlRecord record = Sample();
    record.whole.resize(3);  // 9 MiB and a bit needs ten blocks
    EXPECT_EQ(DecodeControlRecord(EncodeControlRecord(record, 1)).status, RecordReading::Damaged);
    record = Sample();
    record.length = 0;
    record.whole.clear();
    EXPECT_EQ(DecodeControlRecord(EncodeControlRecord(record, 1)).status, RecordReading::Damaged);
    // An unknown length has no blocks; a known one counts no streamed bytes.
    record = Sample();
    record.length = kUnknownLength;
    EXPECT_EQ(DecodeControlRecord(EncodeControlRecord(record, 1)).status, RecordReading::Damaged);
    record = Sample();
    record.streamed = 1000;
    EXPECT_EQ(DecodeControlRecord(EncodeControlRecord(record, 1)).status, RecordReading::Damaged);
}

// A file whose server gives no length: the record says so and counts the bytes on disk; its
// updates keep the size of a copy.
TEST(ControlRecord, UnknownLengthKeepsTheStreamedCount) {
    test::TempDir dir;
    const auto file = dir / "s.ctrl";
    ControlRecord record = Sample();
    record.length = kUnknownLength;
    record.whole.clear();
    ControlRecordWriter writer;
    ASSERT_TRUE(writer.Create(file, record));
    for (std::int64_t streamed : {std::int64_t{1048576}, std::int64_t{5} << 30}) {
        record.streamed = streamed;
        ASSERT_TRUE(writer.Update(record));
        const RecordReading reading = ReadControlRecord(file);
        ASSERT_EQ(reading.status, RecordReading::Valid) << reading.why;
        EXPECT_EQ(reading.record, record);
    }
}

// FNV-1a, as the record's checksum.
std::uint64_t Checksum(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// A record of the first format (no streamed count) left by an older program is still read.
TEST(ControlRecord, FirstFormatIsStillRead) {
    std::string copy = EncodeControlRecord(Sample(), 4);
    copy = ForgeVersion(copy.substr(0, copy.size() - 16), 1);  // without streamed and checksum
    const std::uint64_t payload = copy.size() - 28;
    for (int i = 0; i < 8; ++i) copy[20 + i] = static_cast<char>((payload >> (8 * i)) & 0xFF);
    const std::uint64_t sum = Checksum(copy);
    for (int i = 0; i < 8; ++i) copy += static_cast<char>((sum >> (8 * i)) & 0xFF);
    const RecordReading reading = DecodeControlRecord(copy);
    ASSERT_EQ(reading.status, RecordReading::Valid) << reading.why;
    EXPECT_EQ(reading.record, Sample());
    EXPECT_EQ(reading.sequence, 4u);
}

}  // namespace
}  // namespace flvgrab
