// The joiner's byte input: reading through mapped views must see exactly what reading through
// a buffer sees, across window boundaries, skips and the end of the file.
#include "FlvTestTools.h"
#include "JoinFiles.h"
#include "TemporaryOutput.h"
#include "flv/ByteIo.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <random>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using flv::BufferedReader;
using flv::FileSource;

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// What one reader did, step by step, so that two readers can be compared.
std::string Replay(BufferedReader& reader, unsigned seed) {
    std::mt19937 random(seed);
    std::string seen;
    auto note = [&](const std::string& what) { seen += what + ";"; };
    // Skips stay inside the file, as the FLV reader's do (it checks sizes first).
    while (reader.Remaining() > 0) {
        // A char, not "@": GCC 12 at -O3 warns falsely (-Wrestrict) about "literal" + string.
        note('@' + std::to_string(reader.Position()));
        switch (random() % 4) {
            case 0: {  // a tag header's worth, possibly across a window boundary
                std::size_t count = 1 + random() % 64;
                bool ok = reader.Ensure(count);
                note(ok ? "ok" : "short");
                if (ok) {
                    seen.append(reinterpret_cast<const char*>(reader.Data()), count);
                    reader.Consume(count);
                }
                break;
            }
            case 1:  // skip a frame, often past what is buffered
                reader.Skip(std::min<std::uint64_t>(random() % (3u << 20), reader.Remaining()));
                break;
            case 2: {  // copy a frame in pieces
                std::uint64_t count = random() % (5u << 20);
                std::string copied;
                bool ok = reader.Stream(count, [&](const std::uint8_t* p, std::size_t n) {
                    copied.append(reinterpret_cast<const char*>(p), n);
                });
                note(ok ? "streamed" : "ended");
                seen += copied;
                break;
            }
            default:
                reader.Skip(std::min<std::uint64_t>(random() % 32, reader.Remaining()));
                break;
        }
    }
    note(reader.Ensure(1) ? "more" : "end");
    return seen;
}

TEST(BufferedReader, ViewsSeeWhatTheBufferSees) {
    TempDir dir;
    fs::path file = dir / "bytes.bin";
    // Several mapping windows, and a size that is not a whole number of pages.
    WriteFileBytes(file, RandomBytes((9u << 20) + 1234, 7));
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        FileSource bufferedSource(file, "bytes.bin");
        FileSource viewedSource(file, "bytes.bin");
        BufferedReader buffered(bufferedSource, 4096, BufferedReader::Mode::Buffer);
        BufferedReader viewed(viewedSource, 4096, BufferedReader::Mode::View);
        std::string expected = Replay(buffered, seed);
        EXPECT_EQ(Replay(viewed, seed), expected) << "seed " << seed;
        EXPECT_GT(expected.size(), 1000u);
    }
}

TEST(BufferedReader, EnsureNeverReachesPastTheEnd) {
    TempDir dir;
    fs::path file = dir / "small.bin";
    WriteFileBytes(file, "0123456789");
    for (auto mode : {BufferedReader::Mode::Buffer, BufferedReader::Mode::View}) {
        FileSource source(file, "small.bin");
        BufferedReader reader(source, 4096, mode);
        reader.Skip(6);
        EXPECT_FALSE(reader.Ensure(5));
        ASSERT_TRUE(reader.Ensure(4));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.Data()), 4), "6789");
        reader.Consume(4);
        EXPECT_FALSE(reader.Ensure(1));
        EXPECT_EQ(reader.Remaining(), 0u);
    }
}

TEST(BufferedReader, AnEmptyFileHasNothingToView) {
    TempDir dir;
    fs::path file = dir / "empty.bin";
    WriteFileBytes(file, "");
    FileSource source(file, "empty.bin");
    BufferedReader reader(source, 4096, BufferedReader::Mode::View);
    EXPECT_FALSE(reader.Ensure(1));
    EXPECT_TRUE(reader.Stream(0, [](const std::uint8_t*, std::size_t) {}));
}

// Frames of many sizes, some larger than a mapping window, so that tag headers fall on
// window boundaries; joined with itself, every frame must come out whole and in order.
TEST(FlvJoin, LargeInputsJoinWholeAcrossMappedWindows) {
    std::mt19937 random(11);
    FlvBuilder builder;
    builder.AvcConfig(0);
    std::vector<std::string> payloads;
    std::size_t total = 0;
    for (int i = 0; total < (7u << 20); ++i) {
        std::size_t size = i % 17 == 16 ? (3u << 20) : 1 + random() % 200000;
        payloads.push_back(RandomBytes(size, static_cast<unsigned>(i)));
        builder.AvcFrame(i * 40, i % 10 == 0, 0, payloads.back());
        total += size;
    }
    std::string input = builder.Bytes();

    TempDir dir;
    WriteFileBytes(dir / "a.flv", input);
    flvbind::JoinResult result =
        flvbind::JoinFiles(dir / "out.flv", {dir / "a.flv", dir / "a.flv"});
    ASSERT_TRUE(result.ok) << result.message;

    ListedFile joined = ListTags(ReadFileBytes(dir / "out.flv"));
    std::vector<const ListedTag*> frames;
    for (const ListedTag& tag : joined.tags) {
        if (tag.type == 9 && tag.data.size() > 1 && tag.data[1] == 1) frames.push_back(&tag);
    }
    ASSERT_EQ(frames.size(), 2 * payloads.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Frame data: the codec byte, packet type, composition time, then the payload.
        ASSERT_EQ(frames[i]->data.substr(5), payloads[i % payloads.size()]) << "frame " << i;
    }
    EXPECT_GT(frames[payloads.size()]->timestamp, frames[payloads.size() - 1]->timestamp);
}

// An input cut short while it is mapped: flvbind reports it and fails instead of dying
// from a bus error.
TEST(FlvbindDeathTest, AnInputCutShortWhileMappedIsAnErrorExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    fs::path file = dir / "shrinking.flv";
    WriteFileBytes(file, RandomBytes(1u << 20, 3));
    EXPECT_EXIT(
        {
            flvbind::RemoveTemporaryOutputOnSignals();
            FileSource source(file, "shrinking.flv");
            flv::ByteView view = source.View(0, 1u << 20);
            if (::truncate(file.c_str(), 0) != 0) std::_Exit(3);
            volatile std::uint8_t touched = view.data[(1u << 20) - 1];
            (void)touched;
            std::_Exit(4);
        },
        testing::ExitedWithCode(1), "became shorter while it was being read");
}

}  // namespace
}  // namespace flvgrab::test
