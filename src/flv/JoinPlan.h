// The plan of a join, shared by the FLV and MP4 writers: which tags of each input are kept, and
// where each input is placed on the output's timeline; and the parts of FLV output every join
// into FLV writes alike (the file's head with its onMetaData, the tag headers). Internal to the
// joiners.
#pragma once

#include "flv/Amf0.h"
#include "flv/AvcConfig.h"
#include "flv/ByteIo.h"
#include "flv/FlvReader.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::flv::join {

constexpr std::size_t kScanBufferSize = 4096;      // first pass: tag headers only, seen in place
constexpr std::size_t kCopyBufferSize = 1 << 17;   // second pass; larger I/O was slower here
constexpr std::uint32_t kMaxConfigSize = 1 << 16;  // larger sequence headers are not compared
constexpr std::uint32_t kMaxMetadataSize = 1 << 20;
// Timestamps are written as signed 32-bit milliseconds (24 bits and the extended byte).
constexpr std::int64_t kMaxTimestamp = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

enum class Role { kFrame, kConfig, kEndOfSequence, kMetaData, kScript };
enum Stream { kAudio = 0, kVideo = 1 };

inline Role Classify(const FlvTag& tag) {
    switch (tag.type) {
        case kScriptTag: {
            auto name =
                ScriptName(std::string_view(reinterpret_cast<const char*>(tag.head), tag.headSize));
            return name == "onMetaData" ? Role::kMetaData : Role::kScript;
        }
        case kAudioTag:
            return tag.IsAac() && tag.PacketType() == 0 ? Role::kConfig : Role::kFrame;
        default:
            if (tag.IsAvcLike() && tag.PacketType() == 0) return Role::kConfig;
            if (tag.IsAvcLike() && tag.PacketType() == 2) return Role::kEndOfSequence;
            return Role::kFrame;
    }
}

inline Stream StreamOf(const FlvTag& tag) {
    return tag.type == kAudioTag ? kAudio : kVideo;
}

// Presentation time of a frame: video frames of AVC and HEVC are shown after they are decoded.
inline std::int64_t PresentationTime(const FlvTag& tag) {
    return tag.timestamp + (tag.IsAvcLike() ? tag.CompositionTime() : 0);
}

// A video tag a player can start decoding from: a key frame that carries a picture (not a
// sequence header, an end-of-sequence marker or an empty frame).
inline bool StartsPicture(const FlvTag& tag) {
    if (tag.type != kVideoTag || tag.FrameType() != kVideoKeyFrame) return false;
    if (tag.IsEnhancedVideo()) {
        std::uint8_t packet = tag.head[0] & 0x0F;  // 1 and 3: coded frames
        return (packet == 1 || packet == 3) && tag.dataSize > 5;
    }
    if (tag.IsAvcLike()) return tag.PacketType() == 1 && tag.dataSize > 5;
    return tag.dataSize > 1;
}

// The distances between consecutive frames of a stream, counted by milliseconds.
class Spacing {
  public:
    static constexpr std::int64_t kSlots = 1024;  // longer distances are gaps, not spacing

    void Add(std::int64_t distance) {
        if (distance > 0 && distance < kSlots) ++counts_[distance];
    }
    void Add(const Spacing& other) {
        for (std::int64_t d = 0; d < kSlots; ++d) counts_[d] += other.counts_[d];
    }
    // The common distance: the mean of the distances within 1 ms of the most frequent one, so
    // that 33 and 34 ms make 33.3 ms; gaps and stray distances do not count. 0 when none.
    double Common() const {
        std::int64_t mode = 0;
        for (std::int64_t d = 1; d < kSlots; ++d) {
            if (counts_[d] > counts_[mode]) mode = d;
        }
        if (counts_[mode] == 0) return 0;
        double sum = 0, count = 0;
        for (std::int64_t d = std::max<std::int64_t>(mode - 1, 1);
             d <= std::min(mode + 1, kSlots - 1); ++d) {
            sum += static_cast<double>(d) * static_cast<double>(counts_[d]);
            count += static_cast<double>(counts_[d]);
        }
        return sum / count;
    }

  private:
    std::uint64_t counts_[kSlots] = {};
};

// The frames of one stream within one input file.
struct StreamSpan {
    std::int64_t count = 0;
    std::int64_t minTs = std::numeric_limits<std::int64_t>::max();
    std::int64_t maxTs = kNone;
    std::int64_t maxPresentation = kNone;
    std::int64_t previousTs = kNone;  // of the frame before, in file order
    Spacing spacing;

    void Add(std::int64_t ts, std::int64_t presentation) {
        if (count > 0) spacing.Add(ts - previousTs);
        previousTs = ts;
        ++count;
        minTs = std::min(minTs, ts);
        maxTs = std::max(maxTs, ts);
        maxPresentation = std::max(maxPresentation, presentation);
    }
    // The duration of one frame in whole milliseconds, from the common spacing; `fallback` when
    // the input has too few frames to tell.
    std::int64_t FrameDuration(std::int64_t fallback) const {
        double common = spacing.Common();
        return common > 0 ? std::llround(common) : fallback;
    }
};

// Sequence headers written so far: a later file's header is written again only if it differs.
class ConfigMemory {
  public:
    // True when `data` is new for the stream (and remembers it).
    bool Changed(Stream stream, const std::string& data) {
        if (last_[stream] && *last_[stream] == data) return false;
        last_[stream] = data;
        return true;
    }
    void Forget(Stream stream) { last_[stream].reset(); }

  private:
    std::optional<std::string> last_[2];
};

// Walks one input, deciding for each tag whether it is written; the decisions are the same in
// both passes. `emit` gets every tag that is written.
template <class Emitter>
void WalkInput(FlvReader& reader, std::size_t index, bool lastInput, ConfigMemory& configs,
               Emitter& emit) {
    FlvTag tag;
    while (reader.Next(tag)) {
        Role role = Classify(tag);
        switch (role) {
            case Role::kMetaData:
                // Rebuilt for the whole output; the first file's is read for what it knows.
                if (index == 0) emit.MetaData(reader, tag);
                break;
            case Role::kScript:
                if (index == 0) emit.Copy(reader, tag, role);
                break;
            case Role::kEndOfSequence:
                // An end-of-sequence in the middle would stop decoders at the join.
                if (lastInput) emit.Copy(reader, tag, role);
                break;
            case Role::kConfig:
                if (tag.dataSize > kMaxConfigSize) {
                    configs.Forget(StreamOf(tag));
                    emit.Copy(reader, tag, role);
                } else {
                    std::string data = reader.ReadData();
                    if (configs.Changed(StreamOf(tag), data)) emit.Write(tag, role, data);
                }
                break;
            case Role::kFrame:
                emit.Copy(reader, tag, role);
                break;
        }
    }
}

inline std::uint32_t TagBytes(std::uint32_t dataSize) {
    return static_cast<std::uint32_t>(kTagHeaderSize + kPreviousTagSizeSize) + dataSize;
}

// The codec of an audio or video tag: the sound format, the video codec id, or the FourCC of
// an enhanced video tag.
std::uint32_t CodecOf(const FlvTag& tag);
// Its name in messages: "AAC audio", "On2 VP6 video" ...
std::string CodecName(const FlvTag& tag);

// What the first pass learns about one input.
struct InputStats {
    StreamSpan frames[2];
    std::int64_t minTagTs = std::numeric_limits<std::int64_t>::max();  // audio and video tags
    std::int64_t maxTagTs[2] = {kNone, kNone};                         // per stream, all tags
    std::uint64_t size = 0;  // of the file, checked again in the second pass
};

// A key frame of the input being walked, at the input's timestamp.
struct IndexCandidate {
    std::int64_t ts;
    std::uint64_t position;  // within the tags that follow the onMetaData tag
};

struct IndexEntry {
    std::int64_t time;  // output milliseconds
    std::uint64_t position;
};

// The first pass: checks the inputs, places them on one timeline, and gathers what the
// onMetaData of the output says.
class Planner {
  public:
    // For WalkInput.
    void MetaData(FlvReader& reader, const FlvTag& tag);
    void Copy(FlvReader&, const FlvTag& tag, Role role) { Count(tag, role); }
    void Write(const FlvTag& tag, Role role, const std::string& data);
    // For joins that make their tags themselves: a frame whose head is filled in (sequence
    // headers go through Write with their whole data).
    void Frame(const FlvTag& tag) { Count(tag, Role::kFrame); }

    // `name` names the input in messages.
    void BeginInput(const std::string& name) {
        current_ = InputStats();
        candidates_.clear();
        name_ = name;
    }
    // Places the input just walked after the ones before it.
    void EndInput(std::uint64_t fileSize);

    // The onMetaData of the output, sized and with its file positions filled in.
    std::string BuildMetadata() const;

    bool HasAudio() const { return tagBytes_[kAudio] > 0; }
    bool HasVideo() const { return tagBytes_[kVideo] > 0; }
    std::uint64_t BodySize() const { return body_; }
    std::int64_t Offset(std::size_t input) const { return offsets_[input]; }
    std::uint64_t InputSize(std::size_t input) const { return sizes_[input]; }
    // The duration of a stream's last frame, from the common spacing of the latest input with
    // two frames or more; 0 when there was none.
    std::int64_t FrameDuration(Stream stream) const { return frameDuration_[stream]; }
    // The picture size the first input's onMetaData states, when it states a plausible one.
    std::optional<PictureSize> MetadataPictureSize() const;

  private:
    void Count(const FlvTag& tag, Role role);
    void CheckCodec(const FlvTag& tag);
    std::int64_t PlaceInput() const;
    std::string BuildMetadata(std::uint64_t bodyStart) const;

    std::uint64_t body_ = 0;  // bytes of the tags after the onMetaData tag
    InputStats current_;
    std::vector<IndexCandidate> candidates_;  // of the current input
    std::vector<std::int64_t> offsets_;
    std::vector<std::uint64_t> sizes_;
    std::vector<IndexEntry> index_;
    std::string name_;  // of the current input

    // The output's timeline so far.
    bool started_ = false;
    std::int64_t end_ = 0;  // presentation end
    std::int64_t lastFrameTs_[2] = {kNone, kNone};
    std::int64_t lastTagTs_[2] = {kNone, kNone};  // any tag, as written
    std::int64_t frameDuration_[2] = {0, 0};      // of the latest input with two frames or more
    std::int64_t previousOffset_ = 0;             // of the input before
    Spacing videoSpacing_;                        // of all inputs
    std::int64_t lastTimestamp_ = 0;              // of any frame
    std::int64_t streamTime_[2] = {0, 0};         // covered by each stream's frames
    std::int64_t frameCount_[2] = {0, 0};

    // Totals and codec details.
    std::uint64_t tagBytes_[2] = {0, 0};      // headers and data
    std::uint64_t payloadBytes_[2] = {0, 0};  // data after each tag's codec byte
    std::uint64_t scriptBytes_ = 0;
    std::optional<std::uint8_t> codecByte_[2];  // first byte of the first frame
    std::optional<std::uint32_t> codec_[2];     // CodecOf the first frame
    std::string codecFile_[2];                  // the input it came from
    std::string codecName_[2];
    std::optional<std::uint32_t> aacSampleRate_;
    std::optional<int> aacChannels_;  // of the first AudioSpecificConfig that states them
    std::optional<PictureSize> pictureSize_;
    std::optional<ScriptData> firstMetadata_;
};

// The header of a tag of `type` at `timestamp` ms (clamped to what FLV holds).
void PutTagHeader(std::uint8_t (&header)[kTagHeaderSize], std::uint8_t type, std::uint32_t dataSize,
                  std::int64_t timestamp);
// The PreviousTagSize field that follows a tag's data.
void WriteTagTrailer(FileWriter& out, std::uint32_t dataSize);
// Writes the FLV header and the onMetaData tag that `plan` describes; the tags follow.
void WriteHead(FileWriter& out, const Planner& plan);

}  // namespace flvgrab::flv::join
