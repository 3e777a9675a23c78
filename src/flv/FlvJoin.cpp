#include "flv/FlvJoin.h"

#include "flv/Amf0.h"
#include "flv/AvcConfig.h"
#include "flv/FlvReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <optional>

namespace flvgrab::flv {

namespace {

constexpr std::size_t kScanBufferSize = 4096;      // first pass: tag headers only, seen in place
constexpr std::size_t kCopyBufferSize = 1 << 17;   // second pass; larger I/O was slower here
constexpr std::uint32_t kMaxConfigSize = 1 << 16;  // larger sequence headers are not compared
constexpr std::uint32_t kMaxMetadataSize = 1 << 20;
// Timestamps are written as signed 32-bit milliseconds (24 bits and the extended byte).
constexpr std::int64_t kMaxTimestamp = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();

enum class Role { kFrame, kConfig, kEndOfSequence, kMetaData, kScript };
enum Stream { kAudio = 0, kVideo = 1 };

Role Classify(const FlvTag& tag) {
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

Stream StreamOf(const FlvTag& tag) {
    return tag.type == kAudioTag ? kAudio : kVideo;
}

// Presentation time of a frame: video frames of AVC and HEVC are shown after they are decoded.
std::int64_t PresentationTime(const FlvTag& tag) {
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

std::uint32_t TagBytes(std::uint32_t dataSize) {
    return static_cast<std::uint32_t>(kTagHeaderSize + kPreviousTagSizeSize) + dataSize;
}

// The sample rate in an AAC AudioSpecificConfig: 5 bits object type (31: 6 more bits), then a
// 4-bit frequency index. `tagData` starts with the two FLV audio header bytes.
std::optional<std::uint32_t> AacSampleRate(const std::string& tagData) {
    static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                               22050, 16000, 12000, 11025, 8000,  7350};
    if (tagData.size() < 4) return std::nullopt;
    std::uint32_t bits = 0;
    for (std::size_t i = 2; i < 6; ++i) {
        bits = (bits << 8) | (i < tagData.size() ? static_cast<std::uint8_t>(tagData[i]) : 0);
    }
    int used = (bits >> 27) == 31 ? 11 : 5;
    std::uint32_t index = (bits >> (32 - used - 4)) & 0x0F;
    if (index < std::size(kRates)) return kRates[index];
    return std::nullopt;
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
    void MetaData(FlvReader& reader, const FlvTag& tag) {
        if (tag.dataSize > kMaxMetadataSize) return;
        firstMetadata_ = ReadScriptData(reader.ReadData());
    }
    void Copy(FlvReader&, const FlvTag& tag, Role role) { Count(tag, role); }
    void Write(const FlvTag& tag, Role role, const std::string& data) {
        if (role == Role::kConfig && tag.IsAac() && !aacSampleRate_) {
            aacSampleRate_ = AacSampleRate(data);
        }
        if (role == Role::kConfig && tag.type == kVideoTag && !pictureSize_ &&
            tag.VideoCodec() == kVideoCodecAvc) {
            pictureSize_ = AvcPictureSize(data);
        }
        Count(tag, role);
    }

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

void Planner::Count(const FlvTag& tag, Role role) {
    std::uint64_t position = body_;
    body_ += TagBytes(tag.dataSize);
    if (tag.type == kScriptTag) {
        scriptBytes_ += kTagHeaderSize + tag.dataSize;
        return;
    }
    Stream stream = StreamOf(tag);
    tagBytes_[stream] += kTagHeaderSize + tag.dataSize;
    payloadBytes_[stream] += tag.dataSize - 1;  // audio and video tags hold at least one byte
    current_.minTagTs = std::min(current_.minTagTs, tag.timestamp);
    if (stream == kVideo && tag.FrameType() == kVideoKeyFrame) {
        candidates_.push_back(
            {tag.timestamp, position, role == Role::kFrame, current_.maxTagTs[kVideo]});
    }
    current_.maxTagTs[stream] = std::max(current_.maxTagTs[stream], tag.timestamp);
    if (role != Role::kFrame) return;
    current_.frames[stream].Add(tag.timestamp, PresentationTime(tag));
    if (!codecByte_[stream]) codecByte_[stream] = tag.head[0];
}

std::int64_t Planner::PlaceInput() const {
    const StreamSpan* spans = current_.frames;
    bool hasFrames = spans[kAudio].count > 0 || spans[kVideo].count > 0;
    std::int64_t minTag =
        current_.minTagTs == std::numeric_limits<std::int64_t>::max() ? 0 : current_.minTagTs;
    std::int64_t offset;
    if (!started_) {
        offset = -minTag;
    } else if (!hasFrames) {
        offset = end_ - minTag;
    } else {
        // The input's first picture or sound follows where the output's last one ends; no
        // stream may step back.
        std::int64_t start = std::min(spans[kAudio].minPresentation, spans[kVideo].minPresentation);
        offset = end_ - start;
        for (int s : {kAudio, kVideo}) {
            if (spans[s].count > 0 && lastFrameTs_[s] != kNone) {
                offset = std::max(offset, lastFrameTs_[s] + 1 - spans[s].minTs);
            }
        }
    }
    return std::max(offset, -minTag);
}

void Planner::EndInput(std::uint64_t fileSize) {
    std::int64_t offset = PlaceInput();
    const StreamSpan* spans = current_.frames;

    // Keyframe index entries, at the timestamps the second pass writes; one per timestamp.
    for (const IndexCandidate& c : candidates_) {
        std::int64_t time = c.ts + offset;
        if (!c.frame) {
            if (lastTagTs_[kVideo] != kNone) time = std::max(time, lastTagTs_[kVideo]);
            if (c.videoMaxBefore != kNone) time = std::max(time, c.videoMaxBefore + offset);
        }
        if (index_.empty() || index_.back().time != time) index_.push_back({time, c.position});
    }

    for (int s : {kAudio, kVideo}) {
        if (current_.maxTagTs[s] != kNone) {
            lastTagTs_[s] = std::max(lastTagTs_[s], current_.maxTagTs[s] + offset);
        }
        const StreamSpan& span = spans[s];
        if (span.count == 0) continue;
        std::int64_t fallback = frameDuration_[s];
        if (s == kAudio && fallback == 0 && aacSampleRate_) {
            fallback = std::llround(1024000.0 / *aacSampleRate_);
        }
        std::int64_t duration = span.FrameDuration(fallback);
        end_ = std::max(end_, span.maxPresentation + duration + offset);
        lastFrameTs_[s] = std::max(lastFrameTs_[s], span.maxTs + offset);
        lastTimestamp_ = std::max(lastTimestamp_, span.maxTs + offset);
        streamTime_[s] += span.maxTs - span.minTs + duration;
        frameCount_[s] += span.count;
        if (span.count >= 2) frameDuration_[s] = duration;
        started_ = true;
    }
    if (!started_ && current_.minTagTs != std::numeric_limits<std::int64_t>::max()) started_ = true;
    if (lastTimestamp_ > kMaxTimestamp || end_ > kMaxTimestamp ||
        lastTagTs_[kAudio] > kMaxTimestamp || lastTagTs_[kVideo] > kMaxTimestamp) {
        throw IoError("the joined file would be longer than the 24 days FLV timestamps can hold");
    }
    offsets_.push_back(offset);
    sizes_.push_back(fileSize);
}

std::string Planner::BuildMetadata(std::uint64_t bodyStart) const {
    double duration = static_cast<double>(end_) / 1000.0;
    // Each stream's data rate over the time its frames cover, in kilobits (1024 bits) per
    // second, of the data after the codec bytes.
    auto rate = [&](Stream s) {
        return streamTime_[s] > 0 ? static_cast<double>(payloadBytes_[s]) * 8.0 / 1024.0 /
                                        (static_cast<double>(streamTime_[s]) / 1000.0)
                                  : 0.0;
    };

    Amf0Writer out;
    std::uint32_t count = 0;
    auto number = [&](const char* key, double value) {
        out.Key(key);
        out.Number(value);
        ++count;
    };
    auto boolean = [&](const char* key, bool value) {
        out.Key(key);
        out.Boolean(value);
        ++count;
    };

    boolean("hasMetadata", true);
    boolean("hasVideo", HasVideo());
    boolean("hasAudio", HasAudio());
    number("duration", duration);
    number("lasttimestamp", static_cast<double>(lastTimestamp_) / 1000.0);
    if (!index_.empty()) {
        number("lastkeyframetimestamp", static_cast<double>(index_.back().time) / 1000.0);
        number("lastkeyframelocation", static_cast<double>(bodyStart + index_.back().position));
    }
    if (HasVideo()) {
        std::optional<PictureSize> size = pictureSize_;
        if (!size && firstMetadata_) {
            auto w = firstMetadata_->Number("width");
            auto h = firstMetadata_->Number("height");
            if (w && h) size = PictureSize{static_cast<int>(*w), static_cast<int>(*h)};
        }
        if (size) {
            number("width", size->width);
            number("height", size->height);
        }
        number("videodatarate", rate(kVideo));
        if (streamTime_[kVideo] > 0) {
            number("framerate", static_cast<double>(frameCount_[kVideo]) * 1000.0 /
                                    static_cast<double>(streamTime_[kVideo]));
        }
        if (codecByte_[kVideo] && !(*codecByte_[kVideo] & 0x80)) {
            number("videocodecid", *codecByte_[kVideo] & 0x0F);
        }
    }
    if (HasAudio()) {
        number("audiodatarate", rate(kAudio));
        if (codecByte_[kAudio]) {
            std::uint8_t flags = *codecByte_[kAudio];
            std::uint8_t format = flags >> 4;
            static constexpr double kFlagRates[] = {5512.5, 11025, 22050, 44100};
            double sampleRate = kFlagRates[(flags >> 2) & 3];
            if (format == kSoundFormatAac && aacSampleRate_) sampleRate = *aacSampleRate_;
            if (format == 4) sampleRate = 16000;  // Nellymoser 16 kHz mono
            if (format == 5) sampleRate = 8000;   // Nellymoser 8 kHz mono
            number("audiosamplerate", sampleRate);
            number("audiosamplesize", (flags & 0x02) ? 16 : 8);
            boolean("stereo", (flags & 0x01) != 0);
            number("audiocodecid", format);
        }
    }
    std::string head = out.Bytes();  // entries so far; the sizes and the index follow

    // Sizes do not depend on the values, so one round with zeros gives the size of the tag.
    auto finish = [&](std::uint64_t fileSize, std::uint64_t metadataTag) {
        Amf0Writer tail;
        tail.Key("filesize");
        tail.Number(static_cast<double>(fileSize));
        std::uint32_t sizes = 0;
        if (HasVideo()) {
            tail.Key("videosize");
            tail.Number(static_cast<double>(tagBytes_[kVideo]));
            ++sizes;
        }
        if (HasAudio()) {
            tail.Key("audiosize");
            tail.Number(static_cast<double>(tagBytes_[kAudio]));
            ++sizes;
        }
        tail.Key("datasize");
        tail.Number(static_cast<double>(scriptBytes_ + metadataTag));
        tail.Key("metadatacreator");
        tail.String("flvbind");
        tail.Key("hasKeyframes");
        tail.Boolean(!index_.empty());
        tail.Key("keyframes");
        tail.ObjectStart();
        tail.Key("times");
        tail.StrictArrayStart(static_cast<std::uint32_t>(index_.size()));
        for (const IndexEntry& e : index_) tail.Number(static_cast<double>(e.time) / 1000.0);
        tail.Key("filepositions");
        tail.StrictArrayStart(static_cast<std::uint32_t>(index_.size()));
        for (const IndexEntry& e : index_) tail.Number(static_cast<double>(bodyStart + e.position));
        tail.ObjectEnd();
        tail.ObjectEnd();

        Amf0Writer all;
        all.String("onMetaData");
        all.EcmaArrayStart(count + sizes + 5);
        return all.Bytes() + head + tail.Bytes();
    };
    std::string sized = finish(0, 0);
    return finish(bodyStart + body_, kTagHeaderSize + sized.size());
}

std::string Planner::BuildMetadata() const {
    // The tags start after the header, the onMetaData tag and their PreviousTagSize fields.
    std::size_t size = BuildMetadata(0).size();
    std::uint64_t bodyStart =
        kFlvHeaderSize + kPreviousTagSizeSize + TagBytes(static_cast<std::uint32_t>(size));
    return BuildMetadata(bodyStart);
}

// The second pass: writes the tags the first pass planned.
class Writer {
  public:
    Writer(FileWriter& out, const Planner& plan) : out_(out), plan_(plan) {}

    void BeginInput(std::size_t index) { offset_ = plan_.Offset(index); }

    void MetaData(FlvReader&, const FlvTag&) {}
    void Copy(FlvReader& reader, const FlvTag& tag, Role role) {
        WriteHeader(tag, role);
        reader.CopyData([&](const std::uint8_t* p, std::size_t n) { out_.Write(p, n); });
        WriteTrailer(tag);
    }
    void Write(const FlvTag& tag, Role role, const std::string& data) {
        WriteHeader(tag, role);
        out_.Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        WriteTrailer(tag);
    }

  private:
    void WriteHeader(const FlvTag& tag, Role role) {
        std::int64_t ts = tag.timestamp + offset_;
        if (tag.type == kScriptTag) {
            ts = std::max<std::int64_t>(ts, 0);
        } else {
            Stream stream = StreamOf(tag);
            // Sequence headers and end markers never step back within their stream.
            if (role != Role::kFrame && last_[stream] != kNone) ts = std::max(ts, last_[stream]);
            last_[stream] = std::max(last_[stream], ts);
        }
        ts = std::clamp<std::int64_t>(ts, 0, kMaxTimestamp);
        std::uint8_t header[kTagHeaderSize] = {};
        header[0] = tag.type;
        PutU24(header + 1, tag.dataSize);
        PutU24(header + 4, static_cast<std::uint32_t>(ts) & 0xFFFFFF);
        header[7] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(ts) >> 24);
        out_.Write(header, sizeof header);
    }
    void WriteTrailer(const FlvTag& tag) {
        std::uint8_t size[4];
        PutU32(size, static_cast<std::uint32_t>(kTagHeaderSize) + tag.dataSize);
        out_.Write(size, sizeof size);
    }

    FileWriter& out_;
    const Planner& plan_;
    std::int64_t offset_ = 0;
    std::int64_t last_[2] = {kNone, kNone};
};

}  // namespace

struct FlvJoiner::Impl {
    std::size_t count;
    SourceOpener open;
    std::unique_ptr<Planner> plan;
};

FlvJoiner::FlvJoiner(std::size_t inputCount, SourceOpener open)
    : impl_(new Impl{inputCount, std::move(open), nullptr}) {}

FlvJoiner::~FlvJoiner() = default;

void FlvJoiner::Plan() {
    auto plan = std::make_unique<Planner>();
    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        FlvReader reader(*source, kScanBufferSize, BufferedReader::Mode::View);
        plan->BeginInput();
        WalkInput(reader, i, i + 1 == impl_->count, configs, *plan);
        plan->EndInput(source->Size());
    }
    impl_->plan = std::move(plan);
}

std::uint64_t FlvJoiner::Write(FileWriter& out) {
    if (!impl_->plan) Plan();
    const Planner& plan = *impl_->plan;
    std::string metadata = plan.BuildMetadata();
    std::uint64_t start = out.Position();
    std::uint8_t header[kFlvHeaderSize + kPreviousTagSizeSize] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9};
    header[4] =
        static_cast<std::uint8_t>((plan.HasAudio() ? 0x04 : 0) | (plan.HasVideo() ? 0x01 : 0));
    out.Write(header, sizeof header);
    FlvTag metaTag;
    metaTag.type = kScriptTag;
    metaTag.dataSize = static_cast<std::uint32_t>(metadata.size());
    Writer writer(out, plan);
    writer.Write(metaTag, Role::kMetaData, metadata);
    std::uint64_t expected = out.Position() - start + plan.BodySize();

    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        if (source->Size() != plan.InputSize(i)) {
            throw IoError(source->Name() + ": the file changed while it was being joined");
        }
        FlvReader reader(*source, kCopyBufferSize);
        writer.BeginInput(i);
        WalkInput(reader, i, i + 1 == impl_->count, configs, writer);
    }
    std::uint64_t written = out.Position() - start;
    if (written != expected) throw IoError("an input changed while it was being joined");
    return written;
}

std::uint64_t JoinFlv(std::size_t inputCount, const SourceOpener& open, FileWriter& out) {
    FlvJoiner joiner(inputCount, open);
    return joiner.Write(out);
}

namespace {

// The temporary output being written, for the signal handler.
std::atomic<const char*> g_temporaryOutput{nullptr};

extern "C" void RemoveTemporaryAndExit(int signal) {
    if (const char* path = g_temporaryOutput.load()) ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Inputs are skimmed through mappings; a file cut short meanwhile faults on the missing pages.
extern "C" void ReportShrunkInputAndExit(int) {
    static const char kMessage[] =
        "flvbind: an input file became shorter while it was being read\n";
    if (const char* path = g_temporaryOutput.load()) ::unlink(path);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(1);
}

std::string SystemMessage(int error) {
    return std::strerror(error);
}

}  // namespace

void RemoveTemporaryOutputOnSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) {
        struct sigaction action {};
        action.sa_handler = signal == SIGBUS ? ReportShrunkInputAndExit : RemoveTemporaryAndExit;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

JoinResult JoinFlvFiles(const std::filesystem::path& output,
                        const std::vector<std::filesystem::path>& inputs,
                        const std::vector<std::string>& inputNames) {
    namespace fs = std::filesystem;
    JoinResult result;
    auto nameOf = [&](std::size_t i) {
        return i < inputNames.size() ? inputNames[i] : inputs[i].string();
    };
    if (inputs.empty()) {
        result.message = "no input files";
        return result;
    }
    if (output.empty() || output.filename().empty()) {
        result.message = "no output file name";
        return result;
    }

    // Never write over an input, whatever name it goes by.
    struct stat outStat {};
    if (::stat(output.c_str(), &outStat) == 0) {
        if (S_ISDIR(outStat.st_mode)) {
            result.message = output.string() + ": is a folder";
            return result;
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            struct stat inStat {};
            if (::stat(inputs[i].c_str(), &inStat) == 0 && inStat.st_dev == outStat.st_dev &&
                inStat.st_ino == outStat.st_ino) {
                result.message = output.string() + ": the output is also input " + nameOf(i) +
                                 "; it would be overwritten";
                return result;
            }
        }
    }

    // Every input is checked before anything is created.
    FlvJoiner joiner(inputs.size(), [&](std::size_t i) {
        return std::make_unique<FileSource>(inputs[i], nameOf(i));
    });
    try {
        joiner.Plan();
    } catch (const std::exception& e) {
        result.message = e.what();
        return result;
    }

    fs::path folder = output.parent_path();
    if (folder.empty()) folder = ".";
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary =
            (folder / ("." + output.filename().string() + ".flvbind-" + std::to_string(::getpid()) +
                       "-" + std::to_string(counter++) + ".part"))
                .string();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        result.message = output.string() + ": cannot create a file in " + folder.string() + ": " +
                         SystemMessage(errno);
        return result;
    }
    g_temporaryOutput.store(temporary.c_str());

    try {
        FileWriter out(fd, output.string(), kCopyBufferSize);
        joiner.Write(out);
        out.Flush();
        if (::close(fd) != 0) {
            fd = -1;
            throw IoError(output.string() + ": write error: " + SystemMessage(errno));
        }
        fd = -1;
        if (::rename(temporary.c_str(), output.c_str()) != 0) {
            throw IoError(output.string() +
                          ": cannot rename the finished file: " + SystemMessage(errno));
        }
        g_temporaryOutput.store(nullptr);
        result.ok = true;
        return result;
    } catch (const std::exception& e) {
        result.message = e.what();
    }
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    g_temporaryOutput.store(nullptr);
    return result;
}

}  // namespace flvgrab::flv
