#include "hls/HlsJoin.h"

#include "flv/Mp4Movie.h"
#include "hls/Mp4Reader.h"
#include "hls/TsReader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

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
                if (number == 0) number = TrackFor(d, list.names[i]).Describe(d);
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
                const Planned& s = samples_[k];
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
                position += s.size;
                lastVideo = s.video;
            }
        }
        dataSize_ = position;
        if (tracks_[1]) tracks_[1]->Finish(lastVideoStep);
        if (tracks_[0]) tracks_[0]->Finish(lastAudioDuration);
    }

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
};

}  // namespace

std::uint64_t JoinPiecesToMp4(const PieceList& main, const PieceList* audio, flv::FileWriter& out) {
    Plan plan;
    StreamChoice mainChoice;
    mainChoice.audio = audio == nullptr;
    StreamChoice audioChoice;
    audioChoice.video = false;
    plan.AddList(main, mainChoice);
    if (audio) plan.AddList(*audio, audioChoice);
    plan.Finish();

    std::vector<const mp4::Track*> tracks = plan.Tracks();
    std::uint64_t dataSize = plan.DataSize();
    std::uint64_t start = out.Position();
    std::uint64_t dataStart = mp4::WriteMovieHead(out, tracks, plan.HasVideo(), dataSize);

    for (const PlannedPiece& piece : plan.Pieces()) {
        const std::string& name = piece.list->names[piece.index];
        MediaPiece read =
            ReadPiece(*piece.list, piece.index, piece.list == &main ? mainChoice : audioChoice);
        bool same = read.samples.size() == piece.count;
        for (std::size_t k = 0; same && k < piece.count; ++k) {
            same = read.samples[k].data.size() == plan.Samples()[piece.first + k].size;
        }
        if (!same) throw flv::IoError(name + ": the piece changed while it was being joined");
        for (const MediaSample& s : read.samples) {
            out.Write(reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size());
        }
    }
    if (out.Position() - start != dataStart + dataSize) {
        throw flv::IoError("a piece changed while it was being joined");
    }
    return out.Position() - start;
}

}  // namespace flvgrab::hls
