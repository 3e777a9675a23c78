// The seeded generator behind sitesim's generated files: tests of other areas check downloaded
// bytes with it, so its definition must hold at any offset and stay what the header says.
#include "Generated.h"

#include <gtest/gtest.h>

#include <string>

namespace flvgrab::sim {
namespace {

TEST(Generated, WordIsSplitmix64) {
    // splitmix64's published first outputs for the state starting at 0 and at 1234567.
    EXPECT_EQ(GeneratedWord(0, 0), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(GeneratedWord(0, 1), 0x6E789E6AA1B965F4ull);
    EXPECT_EQ(GeneratedWord(1234567, 0), 0x599ED017FB08FC85ull);
}

TEST(Generated, FillMatchesByteByByteAtAnyOffsetAndLength) {
    for (std::uint64_t offset : {0ull, 1ull, 7ull, 8ull, 13ull, (5ull << 30) + 3}) {
        for (std::size_t count : {0u, 1u, 7u, 8u, 9u, 64u, 1001u}) {
            std::string out(count, '\0');
            GeneratedFill(42, offset, out.data(), count);
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(static_cast<unsigned char>(out[i]), GeneratedByte(42, offset + i))
                    << "offset " << offset << " count " << count << " byte " << i;
            }
        }
    }
}

TEST(Generated, BytesAreLittleEndianWords) {
    const std::uint64_t w = GeneratedWord(9, 3);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(GeneratedByte(9, 24 + b), (w >> (8 * b)) & 0xFF);
}

TEST(Generated, NeighbouringBlocksAndSeedsDiffer) {
    // A block written at the wrong place, or a file of another seed, must not pass a check.
    const std::size_t block = 1 << 20;
    std::string a(64, '\0'), b(64, '\0'), c(64, '\0');
    GeneratedFill(1, 0, a.data(), a.size());
    GeneratedFill(1, block, b.data(), b.size());
    GeneratedFill(2, 0, c.data(), c.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace flvgrab::sim
