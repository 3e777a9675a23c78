// The plan of a join, shared by the FLV and MP4 writers: which tags of each input are kept, and
// where each input is placed on the output's timeline. Internal to the joiners.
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

// The frames of one stream within one input file.
struct StreamSpan {
    std::int64_t count = 0;
    std::int64_t minTs = std::numeric_limits<std::int64_t>::max();
    std::int64_t maxTs = kNone;
    std::int64_t minPresentation = std::numeric_limits<std::int64_t>::max();
    std::int64_t maxPresentation = kNone;

    void Add(std::int64_t ts, std::int64_t presentation) {
        ++count;
        minTs = std::min(minTs, ts);
        maxTs = std::max(maxTs, ts);
        minPresentation = std::min(minPresentation, presentation);
        maxPresentation = std::max(maxPresentation, presentation);
    }
    // The mean distance between frames; `fallback` for a single frame.
    std::int64_t FrameDuration(std::int64_t fallback) const {
        if (count < 2) return fallback;
        return std::llround(static_cast<double>(maxTs - minTs) / static_cast<double>(count - 1));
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

// What the first pass learns about one input.
struct InputStats {
    StreamSpan frames[2];
    std::int64_t minTagTs = std::numeric_limits<std::int64_t>::max();  // audio and video tags
    std::int64_t maxTagTs[2] = {kNone, kNone};                         // per stream, all tags
    std::uint64_t size = 0;  // of the file, checked again in the second pass
};

// A video tag that starts a random-access point: a key frame, or a sequence header or end
// marker of key-frame type. Timestamps are the input's until the input is placed.
struct IndexCandidate {
    std::int64_t ts;
    std::uint64_t position;       // within the tags that follow the onMetaData tag
    bool frame;                   // frames are written at ts + offset, other tags never step back
    std::int64_t videoMaxBefore;  // highest video timestamp earlier in the same input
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

    void BeginInput() {
        current_ = InputStats();
        candidates_.clear();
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
    // The mean distance between a stream's frames in the latest input with two or more; 0 when
    // there was none.
    std::int64_t FrameDuration(Stream stream) const { return frameDuration_[stream]; }
    // The picture size the first input's onMetaData states, when it states a plausible one.
    std::optional<PictureSize> MetadataPictureSize() const;

  private:
    void Count(const FlvTag& tag, Role role);
    std::int64_t PlaceInput() const;
    std::string BuildMetadata(std::uint64_t bodyStart) const;

    std::uint64_t body_ = 0;  // bytes of the tags after the onMetaData tag
    InputStats current_;
    std::vector<IndexCandidate> candidates_;  // of the current input
    std::vector<std::int64_t> offsets_;
    std::vector<std::uint64_t> sizes_;
    std::vector<IndexEntry> index_;

    // The output's timeline so far.
    bool started_ = false;
    std::int64_t end_ = 0;  // presentation end
    std::int64_t lastFrameTs_[2] = {kNone, kNone};
    std::int64_t lastTagTs_[2] = {kNone, kNone};  // any tag, as written
    std::int64_t frameDuration_[2] = {0, 0};      // of the latest input with two frames or more
    std::int64_t lastTimestamp_ = 0;              // of any frame
    std::int64_t streamTime_[2] = {0, 0};         // covered by each stream's frames
    std::int64_t frameCount_[2] = {0, 0};

    // Totals and codec details.
    std::uint64_t tagBytes_[2] = {0, 0};      // headers and data
    std::uint64_t payloadBytes_[2] = {0, 0};  // data after each tag's codec byte
    std::uint64_t scriptBytes_ = 0;
    std::optional<std::uint8_t> codecByte_[2];  // first byte of the first frame
    std::optional<std::uint32_t> aacSampleRate_;
    std::optional<PictureSize> pictureSize_;
    std::optional<ScriptData> firstMetadata_;
};

}  // namespace flvgrab::flv::join
