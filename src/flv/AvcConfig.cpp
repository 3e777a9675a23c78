/*
 * Finds the picture size of H.264 video from the first SPS in an FLV AVC sequence header.
 * AvcPictureSize checks the decoder configuration record and copies the SPS into an RBSP string
 * without its emulation prevention bytes. ParseSps then walks the SPS fields in order through
 * BitReader, keeping only the fields it needs and reading past the rest. A field that cannot be
 * read makes the result nullopt, except in the optional VUI part, whose absence only leaves the
 * pixel shape at 1:1.
 */
#include "flv/AvcConfig.h"

#include <cstdint>
#include <iterator>
#include <string>

namespace flvgrab::flv {

namespace {

// Reads the bits of an RBSP (emulation prevention bytes already removed).
class BitReader {
  public:
    // Holds a reference, so the string must outlive the reader; ParseSps keeps both in the same
    // scope.
    explicit BitReader(const std::string& bytes) : bytes_(bytes) {}

    bool Bit(std::uint32_t& out) {
        if (pos_ >= bytes_.size() * 8) return false;
        out = (static_cast<std::uint8_t>(bytes_[pos_ / 8]) >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return true;
    }
    bool Bits(int count, std::uint32_t& out) {
        out = 0;
        for (int i = 0; i < count; ++i) {
            std::uint32_t bit = 0;
            if (!Bit(bit)) return false;
            out = (out << 1) | bit;
        }
        return true;
    }
    // Unsigned exponential-Golomb code.
    bool Ue(std::uint32_t& out) {
        int zeros = 0;
        std::uint32_t bit = 0;
        for (;;) {
            if (!Bit(bit)) return false;
            if (bit) break;
            if (++zeros > 31) return false;
        }
        std::uint32_t rest = 0;
        if (!Bits(zeros, rest)) return false;
        out = ((std::uint32_t{1} << zeros) - 1) + rest;
        return true;
    }
    bool Se(std::int32_t& out) {
        std::uint32_t code = 0;
        if (!Ue(code)) return false;
        // Odd codes map to positive values and even codes to negative ones: 1 gives 1, 2 gives -1,
        // 3 gives 2, 0 gives 0.
        out = (code & 1) ? static_cast<std::int32_t>((code + 1) / 2)
                         : -static_cast<std::int32_t>(code / 2);
        return true;
    }

  private:
    const std::string& bytes_;
    std::size_t pos_ = 0;
};

// Once next becomes 0, the remaining entries repeat last and read no bits; only the bit position
// matters to the caller.
bool SkipScalingList(BitReader& in, int size) {
    std::int32_t last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) {
            std::int32_t delta = 0;
            if (!in.Se(delta)) return false;
            next = (last + delta + 256) % 256;
        }
        if (next != 0) last = next;
    }
    return true;
}

std::optional<PictureSize> ParseSps(const std::string& rbsp) {
    BitReader in(rbsp);
    std::uint32_t profile = 0, ignored = 0;
    // Profile, then 16 bits of constraint flags and level, then the SPS id.
    if (!in.Bits(8, profile) || !in.Bits(16, ignored) || !in.Ue(ignored)) return std::nullopt;

    std::uint32_t chromaFormat = 1, separatePlanes = 0;
    // Only these profiles carry the chroma format, bit depths and scaling matrices; for any other
    // profile, 4:2:0 (chromaFormat 1) is assumed.
    switch (profile) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135: {
            if (!in.Ue(chromaFormat) || chromaFormat > 3) return std::nullopt;
            if (chromaFormat == 3 && !in.Bit(separatePlanes)) return std::nullopt;
            std::uint32_t scalingMatrix = 0;
            if (!in.Ue(ignored) || !in.Ue(ignored) || !in.Bit(ignored) || !in.Bit(scalingMatrix)) {
                return std::nullopt;
            }
            if (scalingMatrix) {
                // There are 8 lists, or 12 for 4:4:4; the first six are 4x4 lists with 16 entries
                // and the rest are 8x8 lists with 64.
                int lists = chromaFormat != 3 ? 8 : 12;
                for (int i = 0; i < lists; ++i) {
                    std::uint32_t present = 0;
                    if (!in.Bit(present)) return std::nullopt;
                    if (present && !SkipScalingList(in, i < 6 ? 16 : 64)) return std::nullopt;
                }
            }
            break;
        }
        default:
            break;
    }

    std::uint32_t pocType = 0;
    // Picture order count type 0 carries one more value, type 1 carries a cycle of offsets (at
    // most 255 here), and type 2 carries nothing more.
    if (!in.Ue(ignored) || !in.Ue(pocType)) return std::nullopt;
    if (pocType == 0) {
        if (!in.Ue(ignored)) return std::nullopt;
    } else if (pocType == 1) {
        std::int32_t signedIgnored = 0;
        std::uint32_t cycle = 0;
        if (!in.Bit(ignored) || !in.Se(signedIgnored) || !in.Se(signedIgnored) || !in.Ue(cycle) ||
            cycle > 255) {
            return std::nullopt;
        }
        for (std::uint32_t i = 0; i < cycle; ++i) {
            if (!in.Se(signedIgnored)) return std::nullopt;
        }
    } else if (pocType != 2) {
        return std::nullopt;
    }

    std::uint32_t widthMbs = 0, heightUnits = 0, frameMbsOnly = 0, cropping = 0;
    // Maximum reference frames, the gaps flag, the width in macroblocks minus 1, the height in map
    // units minus 1, and the frame-only flag.
    if (!in.Ue(ignored) || !in.Bit(ignored) || !in.Ue(widthMbs) || !in.Ue(heightUnits) ||
        !in.Bit(frameMbsOnly)) {
        return std::nullopt;
    }
    // When fields may be coded, an adaptive frame/field flag follows; the direct 8x8 flag comes
    // next, then the cropping flag.
    if (!frameMbsOnly && !in.Bit(ignored)) return std::nullopt;
    if (!in.Bit(ignored) || !in.Bit(cropping)) return std::nullopt;
    std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (cropping && (!in.Ue(left) || !in.Ue(right) || !in.Ue(top) || !in.Ue(bottom))) {
        return std::nullopt;
    }
    // Bounds the dimensions so the size arithmetic below stays small.
    if (widthMbs > 1024 || heightUnits > 1024) return std::nullopt;

    // Example: widthMbs 119, heightUnits 67 and frameMbsOnly 1 give 1920x1088; with 4:2:0, a
    // bottom crop of 4 times cropY 2 removes 8 rows, giving 1080.
    std::int64_t width = (std::int64_t{widthMbs} + 1) * 16;
    std::int64_t height = (2 - std::int64_t{frameMbsOnly}) * (std::int64_t{heightUnits} + 1) * 16;
    std::uint32_t chromaArrayType = separatePlanes ? 0 : chromaFormat;
    // Crop offsets count in chroma units: 2 luma samples wide for 4:2:0 and 4:2:2, 1 for 4:4:4 or
    // separate planes; 2 rows high for 4:2:0, doubled again when fields are coded.
    std::int64_t cropX = chromaArrayType == 0 ? 1 : (chromaArrayType == 3 ? 1 : 2);
    std::int64_t cropY = (chromaArrayType == 1 ? 2 : 1) * (2 - std::int64_t{frameMbsOnly});
    width -= (std::int64_t{left} + right) * cropX;
    height -= (std::int64_t{top} + bottom) * cropY;
    if (width <= 0 || height <= 0) return std::nullopt;
    PictureSize size{static_cast<int>(width), static_cast<int>(height)};

    // The pixel shape, when the video usability information states one.
    static constexpr int kShapes[][2] = {
        {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11}, {20, 11}, {32, 11},
        {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    std::uint32_t vui = 0, shapeGiven = 0, shape = 0;
    // If the VUI flag or the aspect ratio flag is clear or cannot be read, the size is returned
    // with 1:1 pixels.
    if (!in.Bit(vui) || !vui || !in.Bit(shapeGiven) || !shapeGiven || !in.Bits(8, shape)) {
        return size;
    }
    // Indexes 1 to 16 select a table entry; 255 means an explicit 16-bit width and height follow,
    // which are kept only when both are nonzero; any other index leaves 1:1.
    if (shape >= 1 && shape <= std::size(kShapes)) {
        size.pixelWidth = kShapes[shape - 1][0];
        size.pixelHeight = kShapes[shape - 1][1];
    } else if (shape == 255) {
        std::uint32_t w = 0, h = 0;
        if (in.Bits(16, w) && in.Bits(16, h) && w > 0 && h > 0) {
            size.pixelWidth = static_cast<int>(w);
            size.pixelHeight = static_cast<int>(h);
        }
    }
    return size;
}

}  // namespace

std::optional<PictureSize> AvcPictureSize(std::string_view tagData) {
    // 5 bytes of FLV video header, then the record: version, profile, compatibility, level,
    // length size, SPS count, and each SPS with a 16-bit length.
    constexpr std::size_t kRecord = 5;
    // The 8 bytes of the record up to and including the first SPS length must be present.
    if (tagData.size() < kRecord + 8) return std::nullopt;
    std::string_view record = tagData.substr(kRecord);
    // Only configuration version 1 is accepted.
    if (static_cast<std::uint8_t>(record[0]) != 1) return std::nullopt;
    // The low five bits count the SPS entries; zero means there is none to read.
    if ((static_cast<std::uint8_t>(record[5]) & 0x1F) == 0) return std::nullopt;
    std::size_t length = (std::size_t{static_cast<std::uint8_t>(record[6])} << 8) |
                         static_cast<std::uint8_t>(record[7]);
    // The SPS must hold its NAL header plus at least one byte, and it must fit inside the record.
    if (length < 2 || record.size() - 8 < length) return std::nullopt;
    std::string_view nal = record.substr(8, length);
    // NAL unit type 7 is a sequence parameter set.
    if ((static_cast<std::uint8_t>(nal[0]) & 0x1F) != 7) return std::nullopt;

    // Drop the NAL header and the emulation prevention bytes (00 00 03).
    std::string rbsp;
    rbsp.reserve(nal.size());
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(nal[i]);
        // A 03 after two or more zeros is dropped and the zero count restarts, so 00 00 03 01
        // becomes 00 00 01.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        rbsp.push_back(static_cast<char>(byte));
    }
    return ParseSps(rbsp);
}

}  // namespace flvgrab::flv
