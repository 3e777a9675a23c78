// What the joiners need to know about the audio inside FLV tags: the AAC AudioSpecificConfig of
// a sequence header, and the header of an MP3 frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace flvgrab::flv {

struct AacConfig {
    int objectType = 0;                // 2: AAC LC, 5: SBR, 29: PS ...
    std::uint32_t sampleRate = 0;      // of the core coder (SBR doubles it on output)
    int channels = 0;                  // 0: given inside the stream
    std::uint32_t frameLength = 1024;  // samples per frame at sampleRate (960 with the flag set)
};

// Reads an AudioSpecificConfig (the data of an AAC sequence header after the two FLV audio
// bytes). Nullopt when it is too short or names no sample rate.
std::optional<AacConfig> ReadAacConfig(std::string_view config);

struct Mp3Header {
    int version = 0;  // 1: MPEG-1, 2: MPEG-2, 25: MPEG-2.5
    int layer = 0;    // 1, 2 or 3
    std::uint32_t sampleRate = 0;
    int channels = 0;
    std::uint32_t samplesPerFrame = 0;

    friend bool operator==(const Mp3Header&, const Mp3Header&) = default;
};

// Reads the four-byte header at the start of an MPEG audio frame. Nullopt when `frame` does not
// start with a valid one.
std::optional<Mp3Header> ReadMp3Header(std::string_view frame);

}  // namespace flvgrab::flv
