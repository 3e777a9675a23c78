// Reading the pieces of an HLS stream in MPEG-TS: H.264 video, AAC (ADTS) or MPEG audio, as the
// samples an MP4 file holds. One piece is read whole from memory (pieces are small); the
// first video and the first audio stream of the first program are read, other streams
// (timed metadata, subtitles) are passed over.
#pragma once

#include "flv/Mp4Movie.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab::hls {

// A piece this program cannot read: not MPEG-TS, or codecs MP4 cannot carry unchanged.
class MediaError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// MPEG-TS timestamps count 90000 ticks a second.
constexpr std::int64_t kTsClock = 90000;

struct MediaSample {
    bool video = false;
    bool sync = false;     // a key frame (audio: every frame)
    std::int64_t dts = 0;  // 90 kHz ticks, as the piece has them (33 bits, unwrapped inside it)
    std::int64_t pts = 0;
    std::uint32_t description = 0;   // index into MediaPiece::descriptions
    std::uint32_t frameSamples = 0;  // audio: samples of sound in the frame
    // As MP4 holds it: H.264 NAL units each after a 4-byte length (access unit delimiters and
    // parameter sets left out, those go to the description); AAC without its ADTS header; an
    // MPEG audio frame whole.
    std::string data;
};

struct MediaPiece {
    std::vector<flv::mp4::Description> descriptions;
    std::vector<MediaSample> samples;  // video and audio interleaved, each in decoding order
    bool hasVideo = false;
    bool hasAudio = false;
};

// Which streams to take from a piece.
struct StreamChoice {
    bool video = true;
    bool audio = true;
};

// Reads one MPEG-TS piece. `name` is used in messages. Throws MediaError.
MediaPiece ReadTsPiece(std::string_view bytes, const std::string& name, StreamChoice choice = {});

}  // namespace flvgrab::hls
