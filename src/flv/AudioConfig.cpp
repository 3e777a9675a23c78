/*
 * Decodes the audio parameters that the joiners compare: the AAC AudioSpecificConfig, read through
 * a big-endian bit reader, and the fixed fields of an MPEG audio frame header. Both return nullopt
 * when the input is too short or holds a reserved value.
 */
#include "flv/AudioConfig.h"

namespace flvgrab::flv {

namespace {

class Bits {
  public:
    explicit Bits(std::string_view bytes) : bytes_(bytes) {}

    // Nullopt past the end.
    std::optional<std::uint32_t> Read(int count) {
        // Bits are taken most significant first; when too few remain, it fails before pos_ moves.
        // For the byte 0x12, Read(5) gives 00010 = 2.
        if (pos_ + static_cast<std::size_t>(count) > bytes_.size() * 8) return std::nullopt;
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++pos_) {
            value = (value << 1) |
                    ((static_cast<std::uint8_t>(bytes_[pos_ / 8]) >> (7 - pos_ % 8)) & 1);
        }
        return value;
    }

  private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

std::optional<int> ObjectType(Bits& in) {
    auto type = in.Read(5);
    if (!type) return std::nullopt;
    // 31 is an escape value that means a 6-bit extension follows, so 31 followed by 1 gives 33.
    if (*type != 31) return static_cast<int>(*type);
    auto extended = in.Read(6);
    if (!extended) return std::nullopt;
    return 32 + static_cast<int>(*extended);
}

std::optional<std::uint32_t> SampleRate(Bits& in) {
    static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
    auto index = in.Read(4);
    if (!index) return std::nullopt;
    // Index 15 means a 24-bit rate follows; indexes 13 and 14 are past the table and fail.
    if (*index == 15) {
        auto explicitRate = in.Read(24);
        if (!explicitRate || *explicitRate == 0) return std::nullopt;
        return *explicitRate;
    }
    if (*index < std::size(kRates)) return kRates[*index];
    return std::nullopt;
}

}  // namespace

std::optional<AacConfig> ReadAacConfig(std::string_view config) {
    Bits in(config);
    AacConfig result;
    auto type = ObjectType(in);
    // Each field is read only when the one before it succeeded, so checking channels alone covers
    // all three. For the bytes 12 10: type 00010 = 2, rate index 0100 = 44100, channels 0010 = 2,
    // and a frame length flag of 0 keeps 1024.
    auto rate = type ? SampleRate(in) : std::nullopt;
    auto channels = rate ? in.Read(4) : std::nullopt;
    if (!channels) return std::nullopt;
    result.objectType = *type;
    result.sampleRate = *rate;
    result.channels = static_cast<int>(*channels);
    int coder = *type;
    if (coder == 5 || coder == 29) {
        // Explicit SBR: the output rate, then the core coder's type.
        if (!SampleRate(in)) return result;
        auto core = ObjectType(in);
        if (!core) return result;
        coder = *core;
    }
    // GASpecificConfig starts with the frame length flag.
    if (coder == 1 || coder == 2 || coder == 3 || coder == 4 || coder == 6 || coder == 7 ||
        coder == 17 || (coder >= 19 && coder <= 23)) {
        // A missing flag bit leaves the default of 1024.
        if (auto flag = in.Read(1); flag && *flag) result.frameLength = 960;
    }
    return result;
}

std::optional<Mp3Header> ReadMp3Header(std::string_view frame) {
    if (frame.size() < 4) return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
    // Frame sync: the first eleven bits must all be set.
    if (byte(0) != 0xFF || (byte(1) & 0xE0) != 0xE0) return std::nullopt;
    int versionBits = (byte(1) >> 3) & 3;
    int layerBits = (byte(1) >> 1) & 3;
    int bitrateIndex = byte(2) >> 4;
    int rateIndex = (byte(2) >> 2) & 3;
    // Version 1, layer 0 and rate index 3 are reserved values, and bitrate index 15 is not
    // allowed.
    if (versionBits == 1 || layerBits == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }
    static constexpr std::uint32_t kRates[] = {44100, 48000, 32000};
    Mp3Header header;
    header.version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
    header.layer = 4 - layerBits;
    // The table holds MPEG-1 rates, so MPEG-2 halves them and MPEG-2.5 quarters them: index 1
    // gives 48000, 24000 or 12000.
    header.sampleRate = kRates[rateIndex] / (header.version == 1 ? 1 : header.version == 2 ? 2 : 4);
    // Channel mode 3 is single-channel; every other mode has two channels.
    header.channels = (byte(3) >> 6) == 3 ? 1 : 2;
    header.samplesPerFrame = header.layer == 1                            ? 384
                             : (header.layer == 3 && header.version != 1) ? 576
                                                                          : 1152;
    return header;
}

}  // namespace flvgrab::flv
