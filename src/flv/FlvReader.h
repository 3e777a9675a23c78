// Reading FLV files tag by tag, checking the structure as it goes: signature, header,
// tag types, sizes and every PreviousTagSize. A file that breaks the structure is refused
// with the byte offset where it breaks.
#pragma once

#include "flv/ByteIo.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace flvgrab::flv {

enum TagType : std::uint8_t { kAudioTag = 8, kVideoTag = 9, kScriptTag = 18 };

constexpr std::size_t kFlvHeaderSize = 9;
constexpr std::size_t kTagHeaderSize = 11;
constexpr std::size_t kPreviousTagSizeSize = 4;
// Codec bytes at the start of a tag's data that the joiner looks at.
constexpr std::size_t kTagHeadSize = 16;

constexpr std::uint8_t kSoundFormatAac = 10;
constexpr std::uint8_t kVideoCodecAvc = 7;
constexpr std::uint8_t kVideoCodecHevc = 12;  // the common extension of the codec ids
constexpr std::uint8_t kVideoKeyFrame = 1;

// A file that is not FLV, or is truncated or corrupt.
class FlvFormatError : public std::runtime_error {
  public:
    FlvFormatError(const std::string& file, std::uint64_t offset, const std::string& what);
    std::uint64_t Offset() const { return offset_; }

  private:
    std::uint64_t offset_;
};

struct FlvTag {
    std::uint64_t offset = 0;  // of the tag header in its file
    std::uint8_t type = 0;
    std::uint32_t dataSize = 0;
    std::int64_t timestamp = 0;  // milliseconds, the extended byte included
    std::uint8_t head[kTagHeadSize] = {};
    std::size_t headSize = 0;  // min(dataSize, kTagHeadSize)

    // Audio: the sound format; AAC packets: 0 sequence header, 1 raw.
    std::uint8_t SoundFormat() const { return head[0] >> 4; }
    // Video: the codec id and the frame type (1 key frame, 2 inter, ...).
    std::uint8_t VideoCodec() const { return head[0] & 0x0F; }
    std::uint8_t FrameType() const { return (head[0] >> 4) & 0x07; }
    // AAC, AVC and HEVC: the packet type byte (0 sequence header; AVC 1 NALU, 2 end of sequence).
    std::uint8_t PacketType() const { return head[1]; }
    // AVC and HEVC: presentation time minus decoding time, in milliseconds.
    std::int32_t CompositionTime() const;

    bool IsAac() const { return type == kAudioTag && SoundFormat() == kSoundFormatAac; }
    // The enhanced header (top bit) carries a packet type where the codec id would be.
    bool IsEnhancedVideo() const { return type == kVideoTag && (head[0] & 0x80); }
    bool IsAvcLike() const {
        return type == kVideoTag && !IsEnhancedVideo() &&
               (VideoCodec() == kVideoCodecAvc || VideoCodec() == kVideoCodecHevc);
    }
};

class FlvReader {
  public:
    // Checks the file header; throws FlvFormatError. Reading through views suits skimming.
    FlvReader(ByteSource& source, std::size_t bufferSize,
              BufferedReader::Mode mode = BufferedReader::Mode::Buffer);

    bool HasAudioFlag() const { return flags_ & 0x04; }
    bool HasVideoFlag() const { return flags_ & 0x01; }

    // Reads the next tag header and the first bytes of its data. False at the clean end of the
    // file. The data must then be consumed with SkipData, ReadData or CopyData.
    bool Next(FlvTag& tag);

    void SkipData();
    // The whole data of the current tag.
    std::string ReadData();
    // Hands the data of the current tag to `sink(data, size)` in pieces.
    template <class Sink>
    void CopyData(Sink&& sink) {
        if (!reader_.Stream(pendingData_, sink)) Truncated();
        pendingData_ = 0;
    }

    const std::string& Name() const { return reader_.Source().Name(); }
    [[noreturn]] void Fail(std::uint64_t offset, const std::string& what) const;

  private:
    [[noreturn]] void Truncated() const;

    BufferedReader reader_;
    std::uint8_t flags_ = 0;
    std::uint32_t previousTagSize_ = 0;  // what the next PreviousTagSize must say
    std::uint64_t pendingData_ = 0;      // data of the current tag not yet consumed
    std::uint64_t tagOffset_ = 0;
};

}  // namespace flvgrab::flv
