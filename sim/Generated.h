// Content of sitesim's generated files, shared with the tests that check downloaded bytes.
//
// A generated file is named by its size and a 64-bit seed. Its bytes come in 8-byte words:
// word w (bytes 8w .. 8w+7) is GeneratedWord(seed, w), stored little-endian, so the byte at
// offset o is bits 8*(o % 8) .. 8*(o % 8)+7 of GeneratedWord(seed, o / 8). Any byte can be
// computed on its own, which keeps files of many GiB checkable without storing them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace flvgrab::sim {

// splitmix64: word w is the (w+1)-th output of splitmix64 started from the state `seed`.
constexpr std::uint64_t GeneratedWord(std::uint64_t seed, std::uint64_t word) {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (word + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The seed of a generated file's content version: version 0 is the seed itself; sitesim serves
// another version under the same address after a control request (sim/README.md).
constexpr std::uint64_t GeneratedSeed(std::uint64_t seed, std::uint64_t version) {
    return version == 0 ? seed : GeneratedWord(seed ^ 0xA5A5A5A5A5A5A5A5ull, version);
}

constexpr unsigned char GeneratedByte(std::uint64_t seed, std::uint64_t offset) {
    return static_cast<unsigned char>(GeneratedWord(seed, offset / 8) >> (8 * (offset % 8)));
}

// Writes the bytes offset .. offset+count-1 of the file with this seed to out.
inline void GeneratedFill(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t count) {
    std::size_t i = 0;
    // Head up to a word boundary, then whole words, then the tail.
    while (i < count && (offset + i) % 8 != 0) {
        out[i] = static_cast<char>(GeneratedByte(seed, offset + i));
        ++i;
    }
    std::uint64_t word = (offset + i) / 8;
    for (; i + 8 <= count; i += 8, ++word) {
        const std::uint64_t v = GeneratedWord(seed, word);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + i, &v, 8);  // several times faster than byte stores
        } else {
            for (int b = 0; b < 8; ++b) out[i + b] = static_cast<char>(v >> (8 * b));
        }
    }
    for (; i < count; ++i) out[i] = static_cast<char>(GeneratedByte(seed, offset + i));
}

}  // namespace flvgrab::sim
