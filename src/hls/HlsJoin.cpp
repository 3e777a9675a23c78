#include "hls/HlsJoin.h"

#include "flv/AudioConfig.h"
#include "flv/JoinPlan.h"
#include "flv/Mp4Movie.h"
#include "hls/Mp4Reader.h"
#include "hls/TsReader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

namespace flvgrab::hls {

namespace {

namespace mp4 = flv::mp4;

constexpr std::int64_t kWrap = std::int64_t{1} << 33;
constexpr std::int64_t kDefaultVideoStep = kTsClock / 25;
// A piece that starts this much after the end of the one before has lost its time.
constexpr std::int64_t kFarAhead = 10 * kTsClock;

// A sample as the first pass places it; times in 90 kHz ticks on the output's timeline.
struct Planned {
    std::int64_t dts;
    std::int64_t pts;
    std::uint32_t size;
    std::uint32_t description;  // the track's number, from 1
    std::uint32_t frameSamples;
    bool video;
    bool sync;
    // As Finish writes it, in the track's ticks: the decoding time and the presentation time
    // minus it.
    std::int64_t outDts = 0;
    std::int64_t outCts = 0;
};

struct PlannedPiece {
    const PieceList* list;
    std::size_t index;
    std::int64_t start;  // the lowest placed dts
    std::size_t first;   // its samples in Plan::samples
    std::size_t count;
};

MediaPiece ReadPiece(const PieceList& list, std::size_t index, StreamChoice choice) {
    std::string init = list.loadInit ? list.loadInit(index) : std::string();
    if (!init.empty()) return ReadMp4Piece(init, list.load(index), list.names[index], choice);
    return ReadTsPiece(list.load(index), list.names[index], choice);
}

// The nearest value to `near` that equals `t` modulo 2^33.
std::int64_t Nearest(std::int64_t t, std::int64_t near) {
    while (t - near > kWrap / 2) t -= kWrap;
    while (t - near < -kWrap / 2) t += kWrap;
    return t;
}

class Plan {
  public:
    // Reads every piece of `list` and places it; `video`/`audio`: which streams it gives.
    void AddList(const PieceList& list, StreamChoice choice) {
        constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        std::optional<std::int64_t> offset;
        std::int64_t end = 0;  // placed end of the list so far
        // Per stream (audio, video), as placed so far: the last decoding time, and where the
        // shown frames end.
        std::int64_t lastDts[2] = {kNone, kNone};
        std::int64_t shownEnd[2] = {kNone, kNone};
        std::int64_t videoStep = kDefaultVideoStep;  // the latest distance between frames
        for (std::size_t i = 0; i < list.names.size(); ++i) {
            MediaPiece piece = ReadPiece(list, i, choice);
            if (piece.samples.empty()) continue;
            std::int64_t lowest = kMax;
            std::int64_t firstDts[2] = {kMax, kMax};
            std::int64_t firstShown[2] = {kMax, kMax};
            for (const MediaSample& s : piece.samples) {
                lowest = std::min(lowest, s.dts);
                firstDts[s.video] = std::min(firstDts[s.video], s.dts);
                firstShown[s.video] = std::min(firstShown[s.video], s.pts);
            }
            if (!offset) {
                // The list's first piece: on the clock of the list read before, when there is
                // one (a separate audio rendition), else at the start.
                offset = origin_ ? Nearest(lowest, *origin_) - lowest - *origin_ : -lowest;
                if (!origin_) origin_ = lowest;
            } else {
                std::int64_t placed = Nearest(lowest + *offset, end) - lowest;
                bool discontinuity = i < list.discontinuities.size() && list.discontinuities[i];
                // A piece far past the end of the one before has lost its time as surely as
                // one that steps back.
                bool jumps = lowest + placed > end + kFarAhead;
                for (int stream = 0; stream < 2; ++stream) {
                    if (firstDts[stream] != kMax && firstDts[stream] + placed <= lastDts[stream]) {
                        jumps = true;
                    }
                }
                if (discontinuity || jumps) {
                    // Right after the piece before: each stream's first frame shown no earlier
                    // than that stream's last one ended, decoding times still increasing.
                    std::optional<std::int64_t> after;
                    for (int stream = 0; stream < 2; ++stream) {
                        if (firstDts[stream] == kMax || lastDts[stream] == kNone) continue;
                        std::int64_t needed = std::max(shownEnd[stream] - firstShown[stream],
                                                       lastDts[stream] + 1 - firstDts[stream]);
                        after = std::max(after.value_or(needed), needed);
                    }
                    placed = after.value_or(end - lowest);
                }
                offset = placed;
            }
            PlannedPiece placed{&list, i, lowest + *offset, samples_.size(), 0};
            std::vector<std::uint32_t> numbers(piece.descriptions.size(), 0);
            for (const MediaSample& s : piece.samples) {
                const mp4::Description& d = piece.descriptions[s.description];
                std::uint32_t& number = numbers[s.description];
                if (number == 0) {
                    number = TrackFor(d, list.names[i]).Describe(d);
                    if (d.codec == mp4::Codec::kMp3 && flvProblem_.empty()) {
                        std::optional<flv::Mp3Header> h = flv::ReadMp3Header(s.data);
                        if (h && h->layer != 3) {
                            flvProblem_ = "its audio is MPEG audio layer " +
                                          std::to_string(h->layer) + ", not MP3";
                        }
                    }
                }
                Planned p{
                    s.dts + *offset, s.pts + *offset, static_cast<std::uint32_t>(s.data.size()),
                    number,          s.frameSamples,  s.video,
                    s.sync};
                if (s.video && lastDts[1] != std::numeric_limits<std::int64_t>::min() &&
                    p.dts > lastDts[1]) {
                    videoStep = p.dts - lastDts[1];
                }
                std::int64_t duration =
                    s.video ? videoStep
                            : std::int64_t{s.frameSamples} * kTsClock / std::max(d.sampleRate, 1u);
                end = std::max(end, p.dts + duration);
                lastDts[s.video] = std::max(lastDts[s.video], p.dts);
                shownEnd[s.video] = std::max(shownEnd[s.video], p.pts + duration);
                samples_.push_back(p);
            }
            placed.count = samples_.size() - placed.first;
            pieces_.push_back(placed);
        }
    }

    // Puts the samples into the tracks in the order they are written.
    void Finish() {
        if (samples_.empty()) throw MediaError("the pieces hold no audio or video to join");
        // The media data follows the pieces in time, a separate rendition's between the video's.
        std::stable_sort(
            pieces_.begin(), pieces_.end(),
            [](const PlannedPiece& a, const PlannedPiece& b) { return a.start < b.start; });
        std::int64_t origin = std::numeric_limits<std::int64_t>::max();
        for (const Planned& s : samples_) origin = std::min(origin, s.dts);

        std::uint64_t position = 0;
        std::optional<bool> lastVideo;
        std::int64_t lastVideoStep = kDefaultVideoStep;
        std::int64_t lastAudioDuration = 0;
        for (const PlannedPiece& piece : pieces_) {
            for (std::size_t k = piece.first; k < piece.first + piece.count; ++k) {
                Planned& s = samples_[k];
                mp4::Track& track = *tracks_[s.video];
                std::int64_t dts;
                std::int64_t cts = 0;
                bool any = track.SampleCount() > 0;
                if (s.video) {
                    dts = s.dts - origin;
                    if (any && dts <= track.LastDts()) dts = track.LastDts() + 1;
                    if (any) lastVideoStep = dts - track.LastDts();
                    cts = s.pts - origin - dts;
                } else {
                    // Audio counts in samples of sound; frames that follow each other within
                    // half a frame are laid end to end, so no rounding opens a gap.
                    std::int64_t rate = track.Timescale();
                    const mp4::Description& d = track.Descriptions()[s.description - 1];
                    std::int64_t frame = std::int64_t{s.frameSamples} * rate / d.sampleRate;
                    dts = ((s.dts - origin) * rate + kTsClock / 2) / kTsClock;
                    if (any) {
                        std::int64_t expected = track.LastDts() + lastAudioDuration;
                        if (std::llabs(dts - expected) <= frame / 2 || dts < expected) {
                            dts = expected;
                        }
                    }
                    lastAudioDuration = frame;
                }
                track.Add(dts, cts, s.size, s.sync, s.description, position,
                          lastVideo && *lastVideo == s.video);
                s.outDts = dts;
                s.outCts = cts;
                position += s.size;
                lastVideo = s.video;
            }
        }
        dataSize_ = position;
        if (tracks_[1]) tracks_[1]->Finish(lastVideoStep);
        if (tracks_[0]) tracks_[0]->Finish(lastAudioDuration);
    }

    const mp4::Track* TrackOf(bool video) const {
        return tracks_[video] ? &*tracks_[video] : nullptr;
    }
    // Set while reading when the audio is MPEG audio of another layer than 3.
    const std::string& FlvProblem() const { return flvProblem_; }

    std::vector<const mp4::Track*> Tracks() const {
        std::vector<const mp4::Track*> tracks;
        if (tracks_[1]) tracks.push_back(&*tracks_[1]);
        if (tracks_[0]) tracks.push_back(&*tracks_[0]);
        return tracks;
    }
    const std::vector<PlannedPiece>& Pieces() const { return pieces_; }
    const std::vector<Planned>& Samples() const { return samples_; }
    std::uint64_t DataSize() const { return dataSize_; }
    bool HasVideo() const { return tracks_[1].has_value(); }

  private:
    mp4::Track& TrackFor(const mp4::Description& d, const std::string& name) {
        bool video = d.codec == mp4::Codec::kAvc;
        std::optional<mp4::Track>& track = tracks_[video];
        if (!track) {
            track.emplace(video, video ? static_cast<std::uint32_t>(kTsClock) : d.sampleRate);
            audioCodec_ = d.codec;
        } else if (!video && audioCodec_ != d.codec) {
            throw MediaError(name + ": the audio changes between AAC and MP3, which one MP4 " +
                             "track cannot carry");
        }
        return *track;
    }

    std::optional<std::int64_t> origin_;  // the first list's first timestamp, as read
    std::vector<Planned> samples_;
    std::vector<PlannedPiece> pieces_;
    std::optional<mp4::Track> tracks_[2];  // audio, video
    mp4::Codec audioCodec_ = mp4::Codec::kAac;
    std::uint64_t dataSize_ = 0;
    std::string flvProblem_;
};

// The bytes of a piece, read again for the second pass, checked against the first pass's.
MediaPiece ReadAgain(const PlannedPiece& piece, const Plan& plan, StreamChoice choice) {
    MediaPiece read = ReadPiece(*piece.list, piece.index, choice);
    bool same = read.samples.size() == piece.count;
    for (std::size_t k = 0; same && k < piece.count; ++k) {
        same = read.samples[k].data.size() == plan.Samples()[piece.first + k].size;
    }
    if (!same) {
        throw flv::IoError(piece.list->names[piece.index] +
                           ": the piece changed while it was being joined");
    }
    return read;
}

// FLV output.

// Ticks of a track to milliseconds, to the nearest.
std::int64_t Milliseconds(std::int64_t ticks, std::int64_t timescale) {
    std::int64_t magnitude = ((ticks < 0 ? -ticks : ticks) * 1000 + timescale / 2) / timescale;
    return ticks < 0 ? -magnitude : magnitude;
}

// The first byte of an MP3 tag: FLV states 44.1, 22.05 and 11.025 kHz. 48 kHz is stated as
// 44.1 kHz, as other writers do: decoders take the rate from the frames. Nullopt for other rates.
std::optional<std::uint8_t> Mp3TagByte(const mp4::Description& d) {
    int rate = 0;
    switch (d.sampleRate) {
        case 48000:
        case 44100:
            rate = 3;
            break;
        case 22050:
            rate = 2;
            break;
        case 11025:
            rate = 1;
            break;
        default:
            return std::nullopt;
    }
    return static_cast<std::uint8_t>(0x20 | (rate << 2) | 0x02 | (d.channels >= 2 ? 1 : 0));
}

constexpr std::uint8_t kAacTagByte = 0xAF;  // AAC; its flags are fixed, the config tells

// A sample as an FLV tag: its time in ms, and for video the composition time.
struct FlvEntry {
    std::int64_t ts;
    std::int64_t ct;
    std::uint32_t sample;  // in Plan::Samples
};

// The tags of the FLV output in the order they are written, from the times Finish gave the
// samples: by decoding time, each stream's times strictly increasing in milliseconds.
std::vector<FlvEntry> FlvEntries(const Plan& plan) {
    std::vector<FlvEntry> entries;
    entries.reserve(plan.Samples().size());
    std::int64_t last[2] = {flv::join::kNone, flv::join::kNone};
    for (const PlannedPiece& piece : plan.Pieces()) {
        for (std::size_t k = piece.first; k < piece.first + piece.count; ++k) {
            const Planned& s = plan.Samples()[k];
            const std::int64_t scale = plan.TrackOf(s.video)->Timescale();
            std::int64_t ts = Milliseconds(s.outDts, scale);
            const std::int64_t shown = Milliseconds(s.outDts + s.outCts, scale);
            if (last[s.video] != flv::join::kNone && ts <= last[s.video]) ts = last[s.video] + 1;
            last[s.video] = ts;
            // The field holds 24 bits with their sign.
            const std::int64_t ct = std::clamp<std::int64_t>(shown - ts, -(1 << 23), (1 << 23) - 1);
            entries.push_back({ts, ct, static_cast<std::uint32_t>(k)});
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FlvEntry& a, const FlvEntry& b) { return a.ts < b.ts; });
    return entries;
}

// Walks the FLV tags: each stream's first sequence header ahead of every frame, a new one
// before the first frame of another configuration, then the frames. `emit` gets
// Config(video, description, ts) and Frame(entry, sample).
template <class Emitter>
void WalkFlv(const Plan& plan, const std::vector<FlvEntry>& entries, Emitter& emit) {
    std::uint32_t described[2] = {0, 0};  // the description of each stream's latest header
    auto config = [&](const Planned& s, std::int64_t ts) {
        if (described[s.video] == s.description) return;
        described[s.video] = s.description;
        const mp4::Description& d = plan.TrackOf(s.video)->Descriptions()[s.description - 1];
        if (d.codec != mp4::Codec::kMp3) emit.Config(s.video, d, ts);
    };
    if (entries.empty()) return;
    for (bool video : {true, false}) {
        for (const FlvEntry& e : entries) {
            const Planned& s = plan.Samples()[e.sample];
            if (s.video != video) continue;
            config(s, entries.front().ts);
            break;
        }
    }
    for (const FlvEntry& e : entries) {
        const Planned& s = plan.Samples()[e.sample];
        config(s, e.ts);
        emit.Frame(e, s);
    }
}

// The bytes before a sample's data in its tag, and the tag they start.
struct FlvTagHead {
    std::uint8_t bytes[5];
    std::uint32_t size;
    flv::FlvTag tag;
};

FlvTagHead FrameHead(const FlvEntry& e, const Planned& s, const mp4::Description& d) {
    FlvTagHead h{};
    if (s.video) {
        h.bytes[0] = static_cast<std::uint8_t>((s.sync ? 0x10 : 0x20) | flv::kVideoCodecAvc);
        h.bytes[1] = 1;  // NAL units
        flv::PutU24(h.bytes + 2, static_cast<std::uint32_t>(e.ct) & 0xFFFFFF);
        h.size = 5;
    } else if (d.codec == mp4::Codec::kMp3) {
        h.bytes[0] = Mp3TagByte(d).value_or(0x2F);
        h.size = 1;
    } else {
        h.bytes[0] = kAacTagByte;
        h.bytes[1] = 1;  // raw frame
        h.size = 2;
    }
    h.tag.type = s.video ? flv::kVideoTag : flv::kAudioTag;
    h.tag.dataSize = h.size + s.size;
    h.tag.timestamp = e.ts;
    std::copy(h.bytes, h.bytes + h.size, h.tag.head);
    h.tag.headSize = std::min<std::size_t>(h.tag.dataSize, flv::kTagHeadSize);
    return h;
}

// The whole data of a sequence header.
std::string ConfigData(bool video, const mp4::Description& d) {
    std::string data = video ? std::string("\x17\x00\x00\x00\x00", 5)
                             : std::string({static_cast<char>(kAacTagByte), '\0'});
    return data + d.config;
}

flv::FlvTag ConfigTag(bool video, const std::string& data, std::int64_t ts) {
    flv::FlvTag tag;
    tag.type = video ? flv::kVideoTag : flv::kAudioTag;
    tag.dataSize = static_cast<std::uint32_t>(data.size());
    tag.timestamp = ts;
    tag.headSize = std::min<std::size_t>(data.size(), flv::kTagHeadSize);
    std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(tag.headSize), tag.head);
    return tag;
}

// The first pass of the FLV output: what its onMetaData says.
class FlvPlanning {
  public:
    FlvPlanning(const Plan& plan, flv::join::Planner& planner) : plan_(plan), planner_(planner) {}
    void Config(bool video, const mp4::Description& d, std::int64_t ts) {
        std::string data = ConfigData(video, d);
        planner_.Write(ConfigTag(video, data, ts), flv::join::Role::kConfig, data);
    }
    void Frame(const FlvEntry& e, const Planned& s) {
        planner_.Frame(FrameHead(e, s, Description(plan_, s)).tag);
    }
    static const mp4::Description& Description(const Plan& plan, const Planned& s) {
        return plan.TrackOf(s.video)->Descriptions()[s.description - 1];
    }

  private:
    const Plan& plan_;
    flv::join::Planner& planner_;
};

}  // namespace

struct PiecesJoin::Impl {
    const PieceList* main;
    const PieceList* audio;
    StreamChoice mainChoice;
    StreamChoice audioChoice;
    Plan plan;
    std::string flvProblem;

    StreamChoice ChoiceFor(const PlannedPiece& piece) const {
        return piece.list == main ? mainChoice : audioChoice;
    }
};

PiecesJoin::PiecesJoin(const PieceList& main, const PieceList* audio)
    : impl_(new Impl{&main, audio, {}, {}, {}, {}}) {
    Impl& m = *impl_;
    m.mainChoice.audio = audio == nullptr;
    m.audioChoice.video = false;
    m.plan.AddList(main, m.mainChoice);
    if (audio) m.plan.AddList(*audio, m.audioChoice);
    m.plan.Finish();

    m.flvProblem = m.plan.FlvProblem();
    if (const mp4::Track* track = m.plan.TrackOf(false); track && m.flvProblem.empty()) {
        for (const mp4::Description& d : track->Descriptions()) {
            if (d.codec == mp4::Codec::kMp3 && !Mp3TagByte(d)) {
                m.flvProblem = "its audio is MP3 at " + std::to_string(d.sampleRate) +
                               " Hz, a rate FLV cannot state";
                break;
            }
        }
    }
    std::uint64_t endMs = 0;
    for (const mp4::Track* track : m.plan.Tracks()) endMs = std::max(endMs, track->EndMs());
    if (m.flvProblem.empty() && endMs > static_cast<std::uint64_t>(flv::join::kMaxTimestamp)) {
        m.flvProblem = "it lasts longer than the 24 days FLV timestamps can hold";
    }
}

PiecesJoin::~PiecesJoin() = default;

const std::string& PiecesJoin::FlvProblem() const {
    return impl_->flvProblem;
}

std::uint64_t PiecesJoin::WriteMp4(flv::FileWriter& out) {
    const Plan& plan = impl_->plan;
    std::vector<const mp4::Track*> tracks = plan.Tracks();
    std::uint64_t dataSize = plan.DataSize();
    std::uint64_t start = out.Position();
    std::uint64_t dataStart = mp4::WriteMovieHead(out, tracks, plan.HasVideo(), dataSize);

    for (const PlannedPiece& piece : plan.Pieces()) {
        MediaPiece read = ReadAgain(piece, plan, impl_->ChoiceFor(piece));
        for (const MediaSample& s : read.samples) {
            out.Write(reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size());
        }
    }
    if (out.Position() - start != dataStart + dataSize) {
        throw flv::IoError("a piece changed while it was being joined");
    }
    return out.Position() - start;
}

std::uint64_t PiecesJoin::WriteFlv(flv::FileWriter& out) {
    if (!impl_->flvProblem.empty()) {
        throw MediaError("FLV cannot carry this stream: " + impl_->flvProblem);
    }
    const Plan& plan = impl_->plan;
    const std::vector<FlvEntry> entries = FlvEntries(plan);

    flv::join::Planner planner;
    planner.BeginInput(impl_->main->names.empty() ? "the stream" : impl_->main->names.front());
    FlvPlanning planning(plan, planner);
    WalkFlv(plan, entries, planning);
    planner.EndInput(0);

    const std::uint64_t start = out.Position();
    flv::join::WriteHead(out, planner);
    const std::uint64_t expected = out.Position() - start + planner.BodySize();

    // The tags follow time, not pieces: a piece is read when its first sample is due and let go
    // after its last (a separate audio rendition's pieces lie beside the video's).
    std::vector<std::uint32_t> pieceOf(plan.Samples().size());
    std::vector<std::size_t> left(plan.Pieces().size());
    for (std::size_t p = 0; p < plan.Pieces().size(); ++p) {
        const PlannedPiece& piece = plan.Pieces()[p];
        left[p] = piece.count;
        for (std::size_t k = piece.first; k < piece.first + piece.count; ++k) {
            pieceOf[k] = static_cast<std::uint32_t>(p);
        }
    }
    std::unordered_map<std::uint32_t, MediaPiece> loaded;

    struct Writing {
        const Plan& plan;
        const Impl& join;
        flv::FileWriter& out;
        std::int64_t offset;
        std::vector<std::uint32_t>& pieceOf;
        std::vector<std::size_t>& left;
        std::unordered_map<std::uint32_t, MediaPiece>& loaded;

        void Config(bool video, const mp4::Description& d, std::int64_t ts) {
            std::string data = ConfigData(video, d);
            Tag(video ? flv::kVideoTag : flv::kAudioTag, ts, data.data(), data.size(), nullptr, 0);
        }
        void Frame(const FlvEntry& e, const Planned& s) {
            const std::uint32_t p = pieceOf[e.sample];
            const PlannedPiece& piece = plan.Pieces()[p];
            auto it = loaded.find(p);
            if (it == loaded.end()) {
                it = loaded.emplace(p, ReadAgain(piece, plan, join.ChoiceFor(piece))).first;
            }
            const std::string& data = it->second.samples[e.sample - piece.first].data;
            FlvTagHead h = FrameHead(e, s, FlvPlanning::Description(plan, s));
            Tag(h.tag.type, e.ts, reinterpret_cast<const char*>(h.bytes), h.size, data.data(),
                data.size());
            if (--left[p] == 0) loaded.erase(it);
        }
        void Tag(std::uint8_t type, std::int64_t ts, const char* head, std::size_t headSize,
                 const char* data, std::size_t size) {
            const auto dataSize = static_cast<std::uint32_t>(headSize + size);
            std::uint8_t header[flv::kTagHeaderSize];
            flv::join::PutTagHeader(header, type, dataSize, ts + offset);
            out.Write(header, sizeof header);
            out.Write(reinterpret_cast<const std::uint8_t*>(head), headSize);
            if (size > 0) out.Write(reinterpret_cast<const std::uint8_t*>(data), size);
            flv::join::WriteTagTrailer(out, dataSize);
        }
    };
    Writing writing{plan, *impl_, out, planner.Offset(0), pieceOf, left, loaded};
    WalkFlv(plan, entries, writing);
    if (out.Position() - start != expected) {
        throw flv::IoError("a piece changed while it was being joined");
    }
    return out.Position() - start;
}

std::uint64_t JoinPiecesToMp4(const PieceList& main, const PieceList* audio, flv::FileWriter& out) {
    PiecesJoin join(main, audio);
    return join.WriteMp4(out);
}

std::uint64_t JoinPiecesToFlv(const PieceList& main, const PieceList* audio, flv::FileWriter& out) {
    PiecesJoin join(main, audio);
    return join.WriteFlv(out);
}

}  // namespace flvgrab::hls
