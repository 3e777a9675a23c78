/*
 * Turns one fragmented-MP4 piece into a MediaPiece. A Reader first takes the initialization
 * section's moov, keeping the first usable video track and the first usable audio track with their
 * sample descriptions and trex defaults. It then walks each moof's traf boxes and their trun
 * tables, cutting every sample out of the piece's bytes. Sample times are converted from each
 * track's timescale to 90 kHz ticks with rounding. Each distinct description is stored once, and
 * every sample holds an index into that list. Init must run before Read, and each Reader serves
 * one piece, since Read moves its result out.
 */
#include "hls/Mp4Reader.h"

#include "flv/AudioConfig.h"

#include <map>
#include <optional>

namespace flvgrab::hls {

namespace {

namespace mp4 = flv::mp4;

// Big-endian reads at byte `at`; a read that would pass the end gives 0 instead of failing, so
// fields of a short box read as zero.
std::uint32_t U32(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}
// Two U32 reads, high word first; a half that lies past the end reads as 0.
std::uint64_t U64(std::string_view s, std::size_t at) {
    return (std::uint64_t{U32(s, at)} << 32) | U32(s, at + 4);
}
std::uint32_t U16(std::string_view s, std::size_t at) {
    if (at + 2 > s.size()) return 0;
    return (std::uint32_t{static_cast<std::uint8_t>(s[at])} << 8) |
           static_cast<std::uint8_t>(s[at + 1]);
}

// One ISO BMFF box: its four-character type, a view of its body after the 8- or 16-byte header (so
// the searched data must outlive it), and where its header starts.
struct Box {
    std::string type;
    std::string_view body;
    std::size_t offset = 0;  // of the box's header in what was searched
};

// The boxes one after another in `data`; stops at one that does not fit.
std::vector<Box> Boxes(std::string_view data) {
    std::vector<Box> boxes;
    std::size_t pos = 0;
    while (pos + 8 <= data.size()) {
        std::uint64_t size = U32(data, pos);
        std::size_t header = 8;
        // A size of 1 means a 64-bit size follows the type, making the header 16 bytes; a size of
        // 0 means the box runs to the end of the data.
        if (size == 1) {
            if (pos + 16 > data.size()) break;
            size = U64(data, pos + 8);
            header = 16;
        } else if (size == 0) {
            size = data.size() - pos;
        }
        // A declared size smaller than the header, or longer than what is left, ends the walk and
        // keeps the boxes found so far; e.g. a 100-byte box with only 60 bytes left is dropped.
        if (size < header || size > data.size() - pos) break;
        boxes.push_back({std::string(data.substr(pos + 4, 4)),
                         data.substr(pos + header, static_cast<std::size_t>(size) - header), pos});
        pos += static_cast<std::size_t>(size);
    }
    return boxes;
}

// The first box of `type` among the boxes directly in `data`; nested boxes are not searched.
std::optional<Box> Child(std::string_view data, std::string_view type) {
    for (Box& b : Boxes(data)) {
        if (b.type == type) return b;
    }
    return std::nullopt;
}

// What is kept of a chosen track: the timescale for converting times, the codec description, the
// samples per AAC frame, the trex defaults that a tfhd may override, and where the next fragment
// starts when it has no tfdt.
struct TrackInfo {
    bool video = false;
    std::uint32_t timescale = 0;
    std::optional<mp4::Description> description;  // AAC and H.264; MP3 from each frame
    bool mp3 = false;
    std::uint32_t frameSamples = 1024;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::uint32_t defaultFlags = 0;
    std::uint64_t nextTime = 0;  // after the samples read so far
};

// The DecoderSpecificInfo and object type of an esds box's descriptors.
std::optional<std::pair<int, std::string>> EsdsConfig(std::string_view esds) {
    std::size_t pos = 4;  // version and flags
    int objectType = 0;
    // Reads a descriptor's tag, then its length in up to four bytes of seven bits each, where a
    // set top bit says another byte follows; e.g. 0x80 0x80 0x80 0x22 gives 34. Returns nullopt
    // only when no tag byte is left.
    auto descriptor = [&](std::size_t& at, std::uint8_t& tag) -> std::optional<std::size_t> {
        if (at >= esds.size()) return std::nullopt;
        tag = static_cast<std::uint8_t>(esds[at++]);
        std::size_t length = 0;
        for (int i = 0; i < 4 && at < esds.size(); ++i) {
            auto b = static_cast<std::uint8_t>(esds[at++]);
            length = (length << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
        }
        return length;
    };
    std::uint8_t tag = 0;
    std::optional<std::size_t> length = descriptor(pos, tag);
    if (!length || tag != 3) return std::nullopt;
    if (pos + 3 > esds.size()) return std::nullopt;
    // After the 2-byte ES_ID comes a flags byte saying which optional fields follow: a 2-byte
    // dependency id, a URL led by its length byte, and a 2-byte OCR id.
    auto flags = static_cast<std::uint8_t>(esds[pos + 2]);
    pos += 3;
    if (flags & 0x80) pos += 2;
    if ((flags & 0x40) && pos < esds.size()) pos += 1 + static_cast<std::uint8_t>(esds[pos]);
    if (flags & 0x20) pos += 2;
    length = descriptor(pos, tag);
    if (!length || tag != 4 || pos + 13 > esds.size()) return std::nullopt;
    // The decoder configuration descriptor opens with the object type byte, followed by 12 bytes
    // of stream type, buffer size and bit rates that are skipped here.
    objectType = static_cast<std::uint8_t>(esds[pos]);
    pos += 13;
    length = descriptor(pos, tag);
    std::string config;
    // The DecoderSpecificInfo is kept only when it fits in the box; otherwise the object type is
    // still returned, with an empty configuration.
    if (length && tag == 5 && pos + *length <= esds.size()) config = esds.substr(pos, *length);
    return std::make_pair(objectType, config);
}

class Reader {
  public:
    Reader(const std::string& name, StreamChoice choice) : name_(name), choice_(choice) {}

    void Init(std::string_view init) {
        std::optional<Box> moov = Child(init, "moov");
        if (!moov) throw MediaError(name_ + ": the initialization section has no moov box");
        // Every trak is examined; Track keeps only the first accepted track of each kind, and only
        // kinds that choice_ asks for.
        for (const Box& trak : Boxes(moov->body)) {
            if (trak.type == "trak") Track(trak.body);
        }
        // Each trex gives a track's fragment defaults: the track id at byte 4, and the default
        // duration, size and flags at 12, 16 and 20, after the sample description index; trex
        // boxes of tracks not kept are ignored.
        if (std::optional<Box> mvex = Child(moov->body, "mvex")) {
            for (const Box& trex : Boxes(mvex->body)) {
                if (trex.type != "trex") continue;
                auto it = tracks_.find(U32(trex.body, 4));
                if (it == tracks_.end()) continue;
                it->second.defaultDuration = U32(trex.body, 12);
                it->second.defaultSize = U32(trex.body, 16);
                it->second.defaultFlags = U32(trex.body, 20);
            }
        }
        // A refused codec is an error only when no track of that kind was taken, so an HEVC track
        // next to an H.264 track is passed over silently; index 1 is video, 0 audio.
        for (int video = 0; video < 2; ++video) {
            bool taken = video ? videoTaken_ : audioTaken_;
            if (!refused_[video].empty() && !taken) {
                throw MediaError(name_ + ": the " + (video ? "video" : "audio") + " is " +
                                 refused_[video] +
                                 ", which an MP4 file of this program cannot carry");
            }
        }
    }

    MediaPiece Read(std::string_view bytes) {
        std::vector<Box> top = Boxes(bytes);
        bool any = false;
        // Only top-level moof boxes are read; their samples are reached through each trun's
        // offsets, which count from the moof's own position unless tfhd gives a base.
        for (const Box& box : top) {
            if (box.type != "moof") continue;
            any = true;
            for (const Box& traf : Boxes(box.body)) {
                if (traf.type == "traf") Fragment(traf.body, bytes, box.offset);
            }
        }
        // A piece without any moof is refused, but a moof whose trafs name no kept track gives a
        // piece with no samples.
        if (!any) throw MediaError(name_ + ": the piece is not fragmented MP4 (no moof box)");
        // piece_ is moved out; ReadMp4Piece calls Read once, on a new Reader for each piece.
        return std::move(piece_);
    }

  private:
    void Track(std::string_view trak) {
        std::optional<Box> tkhd = Child(trak, "tkhd");
        std::optional<Box> mdia = Child(trak, "mdia");
        if (!tkhd || !mdia) return;
        // The track id follows the version/flags word and the creation and modification times,
        // which take 4 bytes each in version 0 and 8 in version 1, hence offset 12 or 20; mdhd's
        // timescale is found the same way.
        std::uint32_t id = U32(tkhd->body, tkhd->body.empty() || tkhd->body[0] == 0 ? 12 : 20);
        std::optional<Box> mdhd = Child(mdia->body, "mdhd");
        std::optional<Box> hdlr = Child(mdia->body, "hdlr");
        std::optional<Box> minf = Child(mdia->body, "minf");
        if (!mdhd || !hdlr || !minf) return;
        // The handler type follows the version/flags word and a 4-byte pre_defined field; only
        // vide and soun tracks are used.
        std::string handler(hdlr->body.substr(8, 4));
        std::optional<Box> stbl = Child(minf->body, "stbl");
        std::optional<Box> stsd = stbl ? Child(stbl->body, "stsd") : std::nullopt;
        if (!stsd || stsd->body.size() < 8) return;
        // Only the first sample entry is used; it follows stsd's version/flags word and entry
        // count.
        std::vector<Box> entries = Boxes(stsd->body.substr(8));
        if (entries.empty()) return;
        const Box& entry = entries[0];
        TrackInfo info;
        info.timescale = U32(mdhd->body, mdhd->body[0] == 0 ? 12 : 20);
        // A zero timescale would divide by zero in Sample, so such a track is dropped.
        if (info.timescale == 0) return;
        if (handler == "vide") {
            // Video is skipped when not chosen or once a video track is kept; only AVC sample
            // entries are accepted, and other entry types are recorded by Refuse.
            if (!choice_.video || videoTaken_) return;
            if (entry.type != "avc1" && entry.type != "avc3") {
                Refuse(true, entry.type);
                return;
            }
            // The avcC box follows the fixed 78-byte part of a visual sample entry, whose width
            // and height sit at bytes 24 and 26.
            std::optional<Box> avcC =
                entry.body.size() > 78 ? Child(entry.body.substr(78), "avcC") : std::nullopt;
            if (!avcC || avcC->body.size() < 7) {
                throw MediaError(name_ + ": the H.264 track has no decoder configuration");
            }
            mp4::Description d;
            d.codec = mp4::Codec::kAvc;
            d.config = avcC->body;
            d.width = static_cast<int>(U16(entry.body, 24));
            d.height = static_cast<int>(U16(entry.body, 26));
            info.video = true;
            info.description = d;
            videoTaken_ = true;
            piece_.hasVideo = true;
        } else if (handler == "soun") {
            if (!choice_.audio || audioTaken_) return;
            // Tracks marked mp3 have no description here; Sample builds one from each frame's
            // header. An mp4a entry's esds follows the fixed 28-byte part of the audio sample
            // entry.
            if (entry.type == ".mp3") {
                info.mp3 = true;
            } else if (entry.type == "mp4a") {
                std::optional<Box> esds =
                    entry.body.size() > 28 ? Child(entry.body.substr(28), "esds") : std::nullopt;
                std::optional<std::pair<int, std::string>> es =
                    esds ? EsdsConfig(esds->body) : std::nullopt;
                if (!es) throw MediaError(name_ + ": the audio track has no decoder configuration");
                if (es->first == 0x69 || es->first == 0x6B) {
                    info.mp3 = true;
                } else if (es->first == 0x40 || es->first == 0x66 || es->first == 0x67) {
                    std::optional<flv::AacConfig> aac = flv::ReadAacConfig(es->second);
                    if (!aac) throw MediaError(name_ + ": the AAC configuration cannot be read");
                    mp4::Description d;
                    d.codec = mp4::Codec::kAac;
                    d.config = es->second;
                    d.sampleRate = aac->sampleRate;
                    // AAC channel configuration 7 is counted as eight channels and 0 as two; other
                    // values are taken as they are.
                    d.channels = aac->channels == 7 ? 8 : aac->channels == 0 ? 2 : aac->channels;
                    info.description = d;
                    info.frameSamples = aac->frameLength;
                } else {
                    Refuse(false, "of MPEG-4 object type " + std::to_string(es->first));
                    return;
                }
            } else {
                Refuse(false, entry.type);
                return;
            }
            // Reached only for accepted audio, so a refused audio track never marks the piece as
            // having audio.
            audioTaken_ = true;
            piece_.hasAudio = true;
        } else {
            return;
        }
        // Tracks are keyed by id so that trex and tfhd can find them.
        tracks_[id] = info;
    }

    // Keeps only the first refusal of each kind. It is named from the table when the sample entry
    // type is known, else the type is put in quotes, e.g. "mp4v".
    void Refuse(bool video, const std::string& what) {
        static const std::map<std::string, const char*> kNames = {
            {"hvc1", "HEVC (H.265) video"}, {"hev1", "HEVC (H.265) video"},
            {"av01", "AV1 video"},          {"vp09", "VP9 video"},
            {"ac-3", "AC-3 audio"},         {"ec-3", "E-AC-3 audio"},
            {"Opus", "Opus audio"},         {"fLaC", "FLAC audio"}};
        auto it = kNames.find(what);
        if (refused_[video].empty()) {
            refused_[video] = it != kNames.end() ? it->second : "\"" + what + "\"";
        }
    }

    void Fragment(std::string_view traf, std::string_view bytes, std::size_t moofOffset) {
        std::optional<Box> tfhd = Child(traf, "tfhd");
        if (!tfhd) return;
        // The low 24 bits of tfhd's first word are its flags; the track id follows.
        std::uint32_t flags = U32(tfhd->body, 0) & 0xFFFFFF;
        auto it = tracks_.find(U32(tfhd->body, 4));
        if (it == tracks_.end()) return;
        TrackInfo& track = it->second;
        std::size_t at = 8;
        // Without a base-data-offset (flag 0x01), offsets count from the start of this moof.
        std::uint64_t base = moofOffset;
        if (flags & 0x01) {
            base = U64(tfhd->body, at);
            at += 8;
        }
        // Flag 0x02 marks a sample description index, which is skipped because Track uses only the
        // first sample entry.
        if (flags & 0x02) at += 4;
        std::uint32_t defaultDuration = track.defaultDuration;
        std::uint32_t defaultSize = track.defaultSize;
        std::uint32_t defaultFlags = track.defaultFlags;
        // Flags 0x08, 0x10 and 0x20 override the trex defaults for this fragment only.
        if (flags & 0x08) defaultDuration = U32(tfhd->body, at), at += 4;
        if (flags & 0x10) defaultSize = U32(tfhd->body, at), at += 4;
        if (flags & 0x20) defaultFlags = U32(tfhd->body, at), at += 4;
        std::uint64_t time = 0;
        // tfdt gives the fragment's decode time, 64-bit in version 1. Without it the track
        // continues where its previous fragment in this piece ended, starting at 0 in a new
        // Reader.
        if (std::optional<Box> tfdt = Child(traf, "tfdt")) {
            time = tfdt->body[0] == 1 ? U64(tfdt->body, 4) : U32(tfdt->body, 4);
        } else {
            time = track.nextTime;
        }
        // position carries on across trun boxes, so a trun without a data offset continues right
        // after the previous trun's samples.
        std::uint64_t position = base;
        for (const Box& trun : Boxes(traf)) {
            if (trun.type != "trun") continue;
            std::string_view r = trun.body;
            std::uint32_t version = static_cast<std::uint8_t>(r[0]);
            std::uint32_t f = U32(r, 0) & 0xFFFFFF;
            std::uint32_t count = U32(r, 4);
            std::size_t p = 8;
            if (f & 0x01) {
                // The data offset is signed and counts from base.
                position = base + static_cast<std::int32_t>(U32(r, p));
                p += 4;
            }
            std::optional<std::uint32_t> firstFlags;
            // First-sample flags replace the default flags for sample 0 only, and the per-sample
            // flags field (0x400) overrides them again.
            if (f & 0x04) firstFlags = U32(r, p), p += 4;
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uint32_t duration = defaultDuration, size = defaultSize;
                std::uint32_t sampleFlags = i == 0 && firstFlags ? *firstFlags : defaultFlags;
                std::int64_t cts = 0;
                if (p > r.size()) throw MediaError(name_ + ": a trun box is cut short");
                if (f & 0x100) duration = U32(r, p), p += 4;
                if (f & 0x200) size = U32(r, p), p += 4;
                if (f & 0x400) sampleFlags = U32(r, p), p += 4;
                if (f & 0x800) {
                    // Composition offsets are unsigned in version 0 and signed in version 1.
                    cts = version == 0 ? std::int64_t{U32(r, p)}
                                       : std::int64_t{static_cast<std::int32_t>(U32(r, p))};
                    p += 4;
                }
                // Each sample must lie within the piece's bytes; the mdat box itself is never
                // located.
                if (position + size > bytes.size()) {
                    throw MediaError(name_ + ": a sample lies outside the piece");
                }
                Sample(track, time, cts, sampleFlags, bytes.substr(position, size));
                position += size;
                // Decode time advances by each sample's duration, e.g. 1024 per AAC frame at a
                // 48000 timescale.
                time += duration;
            }
        }
        track.nextTime = time;
    }

    void Sample(TrackInfo& track, std::uint64_t time, std::int64_t cts, std::uint32_t flags,
                std::string_view data) {
        MediaSample s;
        s.video = track.video;
        // Times beyond 2^53 / 90000 ticks (years at the usual time scales) are damage; below
        // it the conversion to 90 kHz cannot overflow.
        constexpr std::int64_t kLimit = (std::int64_t{1} << 53) / kTsClock;
        if (time > static_cast<std::uint64_t>(kLimit) || cts > kLimit || cts < -kLimit) {
            throw MediaError(name_ + ": a sample's time is out of range");
        }
        auto ticks = [&](std::int64_t t) {
            // Rounds to the nearest 90 kHz tick: at timescale 48000, time 1024 gives (92160000 +
            // 24000) / 48000 = 1920; at 44100 it gives 92182050 / 44100 = 2090.
            return (t * kTsClock + track.timescale / 2) / track.timescale;
        };
        s.dts = ticks(static_cast<std::int64_t>(time));
        // pts is dts shifted by the composition offset, which may be negative in version 1.
        s.pts = ticks(static_cast<std::int64_t>(time) + cts);
        // Audio samples are always sync; a video sample is sync unless bit 16 of its flags,
        // sample_is_non_sync_sample, is set.
        s.sync = !track.video || !((flags >> 16) & 1);
        mp4::Description d;
        if (track.mp3) {
            std::optional<flv::Mp3Header> h = flv::ReadMp3Header(data);
            // An MP3 frame whose header cannot be read is dropped without an error.
            if (!h) return;
            d.codec = mp4::Codec::kMp3;
            d.sampleRate = h->sampleRate;
            d.channels = h->channels;
            d.mp3Version = h->version;
            s.frameSamples = h->samplesPerFrame;
        } else {
            // Every non-MP3 track kept by Track has its description set there.
            d = *track.description;
            s.frameSamples = track.video ? 0 : track.frameSamples;
        }
        s.description = Describe(d);
        s.data.assign(data);
        piece_.samples.push_back(std::move(s));
    }

    // A linear search for an equal description, so that a piece lists each one once; e.g. MP3
    // frames of one rate and channel count share a single entry, and a change adds a new one.
    std::uint32_t Describe(const mp4::Description& d) {
        std::vector<mp4::Description>& all = piece_.descriptions;
        for (std::uint32_t i = 0; i < all.size(); ++i) {
            if (all[i].SameAs(d)) return i;
        }
        all.push_back(d);
        return static_cast<std::uint32_t>(all.size() - 1);
    }

    // A reference to the caller's name, which must outlive the Reader; ReadMp4Piece's parameter
    // does.
    const std::string& name_;
    StreamChoice choice_;
    MediaPiece piece_;
    std::map<std::uint32_t, TrackInfo> tracks_;
    bool videoTaken_ = false;
    bool audioTaken_ = false;
    std::string refused_[2];  // audio, video: the codec names of tracks passed over
};

}  // namespace

MediaPiece ReadMp4Piece(std::string_view init, std::string_view bytes, const std::string& name,
                        StreamChoice choice) {
    // A fresh Reader for each piece means that track times without tfdt and the description list
    // start anew with every piece.
    Reader reader(name, choice);
    reader.Init(init);
    return reader.Read(bytes);
}

}  // namespace flvgrab::hls
