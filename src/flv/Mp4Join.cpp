#include "flv/Mp4Join.h"

#include "flv/AudioConfig.h"
#include "flv/AvcConfig.h"
#include "flv/JoinPlan.h"
#include "flv/Mp4Movie.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

namespace flvgrab::flv {

namespace {

using namespace join;
using mp4::Codec;
using mp4::Description;

constexpr std::uint32_t kMaxDescriptionSize = 1 << 20;
constexpr std::uint32_t kVideoTimescale = 1000;  // FLV's milliseconds
constexpr std::uint8_t kSoundFormatMp3 = 2;
constexpr std::uint8_t kSoundFormatMp3At8kHz = 14;
constexpr std::uint8_t kVideoInfoFrame = 5;

bool IsMp3(std::uint8_t format) {
    return format == kSoundFormatMp3 || format == kSoundFormatMp3At8kHz;
}

// How many codec bytes come before the frame's data in a tag that the walk treats as a frame;
// nullopt when the tag carries no frame for MP4 (an empty one, or a video info frame).
std::optional<std::size_t> SampleHeaderSize(const FlvTag& tag) {
    std::size_t header;
    if (tag.type == kAudioTag) {
        header = tag.IsAac() ? 2 : 1;
    } else {
        if (tag.FrameType() == kVideoInfoFrame) return std::nullopt;
        header = tag.IsAvcLike() ? 5 : 1;
    }
    if (tag.dataSize <= header) return std::nullopt;
    return header;
}

// A frame of the input being walked; its time is the input's until the input is placed.
struct PendingSample {
    std::int64_t ts;
    std::int32_t cts;
    std::uint32_t size;
    std::uint32_t description;
    Stream stream;
    bool sync;
};

// What the tracks hold in the first pass, and the checks that decide whether MP4 can take the
// inputs at all.
class Mp4Plan {
  public:
    explicit Mp4Plan(Planner& plan) : plan_(plan) {}

    // For WalkInput. Once the inputs are found unfit for MP4, the walk only checks them, so a
    // broken input is still reported as such.
    void MetaData(FlvReader& reader, const FlvTag& tag) { plan_.MetaData(reader, tag); }
    void Copy(FlvReader& reader, const FlvTag& tag, Role role) {
        if (role == Role::kConfig) {
            // Too large for the walk to compare; read here all the same.
            Checked([&] {
                if (tag.dataSize > kMaxDescriptionSize) {
                    Refuse(tag, "a sequence header of " + std::to_string(tag.dataSize) +
                                    " bytes is too large for MP4");
                }
                Config(tag, reader.ReadData());
            });
        } else if (role == Role::kFrame) {
            Checked([&] { Frame(tag); });
        }
        plan_.Copy(reader, tag, role);
    }
    void Write(const FlvTag& tag, Role role, const std::string& data) {
        if (role == Role::kConfig) Checked([&] { Config(tag, data); });
        plan_.Write(tag, role, data);
    }

    void BeginInput(const std::string& name) {
        name_ = name;
        pending_.clear();
    }
    // Places the input's frames at the offset the plan gave it.
    void EndInput(std::int64_t offset);
    // Ends the tables once every input is placed. Throws NotForMp4Error with the first reason
    // found.
    void Finish();

    std::vector<const mp4::Track*> Tracks() const {
        std::vector<const mp4::Track*> tracks;
        for (Stream s : {kVideo, kAudio}) {
            if (tracks_[s] && tracks_[s]->SampleCount() > 0) tracks.push_back(&*tracks_[s]);
        }
        return tracks;
    }
    bool HasVideo() const { return tracks_[kVideo] && tracks_[kVideo]->SampleCount() > 0; }
    std::uint64_t DataSize() const { return dataSize_; }

  private:
    template <class Step>
    void Checked(Step step) {
        if (refusal_) return;
        try {
            step();
        } catch (const NotForMp4Error& e) {
            refusal_ = e.what();
            pending_.clear();
        }
    }
    [[noreturn]] void Refuse(const FlvTag& tag, const std::string& what) const {
        throw NotForMp4Error(name_ + " (at byte " + std::to_string(tag.offset) + "): " + what);
    }
    [[noreturn]] void RefuseCodec(const FlvTag& tag, const std::string& codec) const {
        Refuse(tag, codec + " cannot go into MP4 without re-encoding; join into FLV instead");
    }
    void CheckVideoCodec(const FlvTag& tag) const;
    mp4::Track& TrackFor(Stream stream, Codec codec, std::uint32_t timescale, const FlvTag& tag);
    void Config(const FlvTag& tag, const std::string& data);
    void Frame(const FlvTag& tag);
    void Place(std::int64_t offset);
    // The duration of an audio frame of this description, in the audio track's ticks.
    std::int64_t FrameTicks(std::uint32_t description) const;
    std::uint32_t Mp3Description(const FlvTag& tag);

    Planner& plan_;
    std::string name_;
    std::vector<PendingSample> pending_;

    std::optional<mp4::Track> tracks_[2];
    Codec codecs_[2] = {Codec::kAac, Codec::kAvc};
    std::uint32_t current_[2] = {0, 0};        // the description the next frame refers to; 0: none
    std::vector<std::uint32_t> frameSamples_;  // audio samples per frame, by description

    std::optional<std::string> refusal_;  // why the inputs cannot go into MP4
    std::uint64_t dataSize_ = 0;          // of the media data
    std::optional<Stream> lastStream_;
    std::uint32_t lastAudioDescription_ = 0;
};

void Mp4Plan::CheckVideoCodec(const FlvTag& tag) const {
    if (tag.IsEnhancedVideo()) {
        Refuse(tag,
               "video in the enhanced FLV format is not written into MP4 by flvbind; join into "
               "FLV instead");
    }
    std::uint8_t codec = tag.VideoCodec();
    if (codec == kVideoCodecHevc) {
        Refuse(tag, "HEVC video is not written into MP4 by flvbind; join into FLV instead");
    }
    if (codec != kVideoCodecAvc) RefuseCodec(tag, CodecName(tag));
}

mp4::Track& Mp4Plan::TrackFor(Stream stream, Codec codec, std::uint32_t timescale,
                              const FlvTag& tag) {
    static const char* const kNames[] = {"AVC", "AAC", "MP3"};
    if (!tracks_[stream]) {
        tracks_[stream].emplace(stream == kVideo, timescale);
        codecs_[stream] = codec;
    } else if (codecs_[stream] != codec) {
        Refuse(tag, std::string("the audio changes from ") +
                        kNames[static_cast<int>(codecs_[stream])] + " to " +
                        kNames[static_cast<int>(codec)] +
                        ", which one MP4 track cannot carry; join into FLV instead");
    }
    return *tracks_[stream];
}

void Mp4Plan::Config(const FlvTag& tag, const std::string& data) {
    Description d;
    if (tag.type == kAudioTag) {
        std::string_view config = std::string_view(data).substr(2);
        std::optional<AacConfig> aac = ReadAacConfig(config);
        if (!aac) Refuse(tag, "the AAC sequence header cannot be read");
        d.codec = Codec::kAac;
        d.config = config;
        d.sampleRate = aac->sampleRate;
        d.channels = aac->channels == 7 ? 8 : aac->channels == 0 ? 2 : aac->channels;
        mp4::Track& track = TrackFor(kAudio, Codec::kAac, aac->sampleRate, tag);
        current_[kAudio] = track.Describe(d);
        frameSamples_.resize(track.Descriptions().size());
        frameSamples_[current_[kAudio] - 1] = aac->frameLength;
        return;
    }
    CheckVideoCodec(tag);
    std::string_view record = std::string_view(data).substr(5);
    // AVCDecoderConfigurationRecord: version 1, profile, compatibility, level, length size.
    if (record.size() < 7 || record[0] != 1) {
        Refuse(tag, "the H.264 sequence header cannot be read");
    }
    d.codec = Codec::kAvc;
    d.config = record;
    if (std::optional<PictureSize> size = AvcPictureSize(data)) {
        d.width = size->width;
        d.height = size->height;
        d.pixelWidth = size->pixelWidth;
        d.pixelHeight = size->pixelHeight;
    } else if (std::optional<PictureSize> stated = plan_.MetadataPictureSize()) {
        d.width = stated->width;
        d.height = stated->height;
    }
    current_[kVideo] = TrackFor(kVideo, Codec::kAvc, kVideoTimescale, tag).Describe(d);
}

std::uint32_t Mp4Plan::Mp3Description(const FlvTag& tag) {
    Description d;
    d.codec = Codec::kMp3;
    std::optional<Mp3Header> header;
    if (tag.headSize > 1) {
        header = ReadMp3Header(
            std::string_view(reinterpret_cast<const char*>(tag.head) + 1, tag.headSize - 1));
    }
    if (header) {
        d.sampleRate = header->sampleRate;
        d.channels = header->channels;
        d.mp3Version = header->version;
    } else if (current_[kAudio] != 0) {
        // Not at a frame header: the data goes on in the current description.
        return current_[kAudio];
    } else {
        // The tag's own flags, when the data does not start with a frame header.
        static constexpr std::uint32_t kFlagRates[] = {5512, 11025, 22050, 44100};
        d.sampleRate =
            tag.SoundFormat() == kSoundFormatMp3At8kHz ? 8000 : kFlagRates[(tag.head[0] >> 2) & 3];
        d.channels = (tag.head[0] & 1) ? 2 : 1;
        d.mp3Version = d.sampleRate >= 32000 ? 1 : 2;
    }
    mp4::Track& track = TrackFor(kAudio, Codec::kMp3, d.sampleRate, tag);
    std::uint32_t number = track.Describe(d);
    frameSamples_.resize(track.Descriptions().size());
    std::uint32_t samples = header ? header->samplesPerFrame : 1152;
    if (frameSamples_[number - 1] == 0) frameSamples_[number - 1] = samples;
    return number;
}

void Mp4Plan::Frame(const FlvTag& tag) {
    std::optional<std::size_t> header = SampleHeaderSize(tag);
    if (!header) return;
    PendingSample sample{tag.timestamp, 0,   tag.dataSize - static_cast<std::uint32_t>(*header), 0,
                         kAudio,        true};
    if (tag.type == kAudioTag) {
        std::uint8_t format = tag.SoundFormat();
        if (format == kSoundFormatAac) {
            if (tracks_[kAudio]) TrackFor(kAudio, Codec::kAac, 0, tag);  // refuses a change
            if (current_[kAudio] == 0) {
                Refuse(tag, "AAC audio comes before its sequence header; MP4 needs it first");
            }
            sample.description = current_[kAudio];
        } else if (IsMp3(format)) {
            if (tracks_[kAudio]) TrackFor(kAudio, Codec::kMp3, 0, tag);
            sample.description = current_[kAudio] = Mp3Description(tag);
        } else {
            RefuseCodec(tag, CodecName(tag));
        }
    } else {
        CheckVideoCodec(tag);
        if (current_[kVideo] == 0) {
            Refuse(tag, "H.264 video comes before its sequence header; MP4 needs it first");
        }
        sample.stream = kVideo;
        sample.cts = tag.CompositionTime();
        sample.sync = tag.FrameType() == kVideoKeyFrame;
        sample.description = current_[kVideo];
    }
    pending_.push_back(sample);
}

void Mp4Plan::EndInput(std::int64_t offset) {
    if (refusal_) return;
    try {
        Place(offset);
    } catch (const IoError& e) {
        // Times the FLV join can still hold.
        refusal_ = name_ + ": " + e.what();
    }
    pending_.clear();
}

std::int64_t Mp4Plan::FrameTicks(std::uint32_t description) const {
    const mp4::Track& track = *tracks_[kAudio];
    const Description& d = track.Descriptions()[description - 1];
    std::uint64_t samples = frameSamples_[description - 1];
    return static_cast<std::int64_t>((samples * track.Timescale() + d.sampleRate / 2) /
                                     d.sampleRate);
}

void Mp4Plan::Place(std::int64_t offset) {
    for (const PendingSample& s : pending_) {
        mp4::Track& track = *tracks_[s.stream];
        std::int64_t ms = std::max<std::int64_t>(s.ts + offset, 0);
        std::int64_t dts = s.stream == kVideo
                               ? ms
                               : (ms * static_cast<std::int64_t>(track.Timescale()) + 500) / 1000;
        if (s.stream == kAudio && track.SampleCount() > 0) {
            // An audio frame lasts its samples: it follows the one before exactly unless its
            // timestamp, rounded to the millisecond, tells of a gap (or an overlap) of half a
            // frame or more.
            std::int64_t next = track.LastDts() + FrameTicks(lastAudioDescription_);
            if (std::abs(dts - next) * 2 < FrameTicks(lastAudioDescription_)) dts = next;
        }
        // A stream that steps back inside an input still decodes in order in MP4.
        if (track.SampleCount() > 0 && dts <= track.LastDts()) dts = track.LastDts() + 1;
        std::int64_t ctsOffset = s.stream == kVideo ? ms + s.cts - dts : 0;
        track.Add(dts, ctsOffset, s.size, s.sync, s.description, dataSize_,
                  lastStream_ == s.stream);
        dataSize_ += s.size;
        lastStream_ = s.stream;
        if (s.stream == kAudio) lastAudioDescription_ = s.description;
    }
}

void Mp4Plan::Finish() {
    if (refusal_) throw NotForMp4Error(*refusal_);
    if (tracks_[kVideo]) {
        tracks_[kVideo]->Finish(plan_.FrameDuration(kVideo) * kVideoTimescale / 1000);
    }
    if (tracks_[kAudio]) {
        mp4::Track& track = *tracks_[kAudio];
        track.Finish(lastAudioDescription_ != 0 ? FrameTicks(lastAudioDescription_) : 0);
    }
}

// The second pass: the frames' data, in the order the first pass placed them.
class SampleWriter {
  public:
    explicit SampleWriter(FileWriter& out) : out_(out) {}

    void MetaData(FlvReader&, const FlvTag&) {}
    void Copy(FlvReader& reader, const FlvTag& tag, Role role) {
        if (role != Role::kFrame) return;
        std::optional<std::size_t> header = SampleHeaderSize(tag);
        if (!header) return;
        std::size_t skip = *header;
        reader.CopyData([&](const std::uint8_t* p, std::size_t n) {
            std::size_t k = std::min(skip, n);
            skip -= k;
            if (n > k) out_.Write(p + k, n - k);
        });
        written_ += tag.dataSize - *header;
    }
    void Write(const FlvTag&, Role, const std::string&) {}

    std::uint64_t Written() const { return written_; }

  private:
    FileWriter& out_;
    std::uint64_t written_ = 0;
};

}  // namespace

struct Mp4Joiner::Impl {
    std::size_t count;
    SourceOpener open;
    std::unique_ptr<Planner> timeline;
    std::unique_ptr<Mp4Plan> plan;
};

Mp4Joiner::Mp4Joiner(std::size_t inputCount, SourceOpener open)
    : impl_(new Impl{inputCount, std::move(open), nullptr, nullptr}) {}

Mp4Joiner::~Mp4Joiner() = default;

void Mp4Joiner::Plan() {
    auto timeline = std::make_unique<Planner>();
    auto plan = std::make_unique<Mp4Plan>(*timeline);
    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        FlvReader reader(*source, kScanBufferSize, BufferedReader::Mode::View);
        timeline->BeginInput(source->Name());
        plan->BeginInput(source->Name());
        WalkInput(reader, i, i + 1 == impl_->count, configs, *plan);
        timeline->EndInput(source->Size());
        plan->EndInput(timeline->Offset(i));
    }
    plan->Finish();
    if (plan->Tracks().empty()) {
        throw NotForMp4Error("the inputs hold no audio or video frames for an MP4 file");
    }
    impl_->timeline = std::move(timeline);
    impl_->plan = std::move(plan);
}

std::uint64_t Mp4Joiner::Write(FileWriter& out) {
    if (!impl_->plan) Plan();
    const Mp4Plan& plan = *impl_->plan;
    std::vector<const mp4::Track*> tracks = plan.Tracks();

    // moov comes first, so its size decides where the media data starts.
    std::uint64_t dataSize = plan.DataSize();
    std::uint64_t start = out.Position();
    std::uint64_t dataStart = mp4::WriteMovieHead(out, tracks, plan.HasVideo(), dataSize);

    SampleWriter writer(out);
    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        if (source->Size() != impl_->timeline->InputSize(i)) {
            throw IoError(source->Name() + ": the file changed while it was being joined");
        }
        FlvReader reader(*source, kCopyBufferSize);
        WalkInput(reader, i, i + 1 == impl_->count, configs, writer);
    }
    if (writer.Written() != dataSize || out.Position() - start != dataStart + dataSize) {
        throw IoError("an input changed while it was being joined");
    }
    return out.Position() - start;
}

std::uint64_t JoinMp4(std::size_t inputCount, const SourceOpener& open, FileWriter& out) {
    Mp4Joiner joiner(inputCount, open);
    return joiner.Write(out);
}

}  // namespace flvgrab::flv
