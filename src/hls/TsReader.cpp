/*
 * Turns one MPEG-TS piece held in memory into the samples of a MediaPiece, ready for an MP4 file.
 * ReadTsPiece makes a fresh Reader for each piece, so no timestamps, partial frames or tables
 * carry over from one piece to the next. The Reader walks the data in 188-byte packets. The PAT
 * gives the PMT's PID, the PMT picks the first usable video and audio PIDs, and the packets of
 * those PIDs are gathered into whole PES packets. Each PES is then split: video into H.264 NAL
 * units rewritten with 4-byte lengths, audio into ADTS or MPEG audio frames. Stream formats found
 * along the way are deduplicated into piece_.descriptions, and each sample points at its format by
 * index.
 */
#include "hls/TsReader.h"

#include "flv/AudioConfig.h"
#include "flv/AvcConfig.h"

#include <cstring>
#include <map>
#include <optional>

namespace flvgrab::hls {

namespace {

namespace mp4 = flv::mp4;

constexpr std::size_t kPacketSize = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr std::int64_t kWrap = std::int64_t{1} << 33;

// Big-endian 16-bit read; callers mask off the flag bits above a 13-bit PID or a 12-bit length.
std::uint32_t U16(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}

// What a PMT stream type carries, for the streams this reader takes and the messages about
// those it cannot.
enum class Kind { kOther, kVideo, kAudio };
// A stream of kind kOther is passed over without a message; for a refused stream only the name is
// used, and its codec field is filler.
struct StreamType {
    Kind kind = Kind::kOther;
    mp4::Codec codec = mp4::Codec::kAvc;
    const char* refused = nullptr;  // the codec's name when it cannot go into MP4 unchanged
};

// Type 0x06 is judged by its descriptors, each a tag byte and a length byte followed by that many
// bytes; the loop stops once fewer than two bytes remain.
StreamType TypeOf(std::uint8_t type, std::string_view descriptors) {
    switch (type) {
        case 0x1B:
            return {Kind::kVideo, mp4::Codec::kAvc, nullptr};
        case 0x0F:
            return {Kind::kAudio, mp4::Codec::kAac, nullptr};
        case 0x03:
        case 0x04:
            return {Kind::kAudio, mp4::Codec::kMp3, nullptr};
        case 0x01:
            return {Kind::kVideo, mp4::Codec::kAvc, "MPEG-1 video"};
        case 0x02:
            return {Kind::kVideo, mp4::Codec::kAvc, "MPEG-2 video"};
        case 0x10:
            return {Kind::kVideo, mp4::Codec::kAvc, "MPEG-4 Visual video"};
        case 0x24:
            return {Kind::kVideo, mp4::Codec::kAvc, "HEVC (H.265) video"};
        case 0x33:
            return {Kind::kVideo, mp4::Codec::kAvc, "VVC (H.266) video"};
        case 0xEA:
            return {Kind::kVideo, mp4::Codec::kAvc, "VC-1 video"};
        case 0x42:
            return {Kind::kVideo, mp4::Codec::kAvc, "AVS video"};
        case 0x11:
            return {Kind::kAudio, mp4::Codec::kAac, "AAC in LATM"};
        case 0x81:
            return {Kind::kAudio, mp4::Codec::kAac, "AC-3 audio"};
        case 0x87:
            return {Kind::kAudio, mp4::Codec::kAac, "E-AC-3 audio"};
        case 0x06:
            // Private data: DVB marks AC-3 and E-AC-3 by descriptors.
            for (std::size_t i = 0; i + 2 <= descriptors.size();) {
                auto tag = static_cast<std::uint8_t>(descriptors[i]);
                if (tag == 0x6A) return {Kind::kAudio, mp4::Codec::kAac, "AC-3 audio"};
                if (tag == 0x7A) return {Kind::kAudio, mp4::Codec::kAac, "E-AC-3 audio"};
                i += 2 + static_cast<std::uint8_t>(descriptors[i + 1]);
            }
            return {};
        default:
            return {};
    }
}

// Gathers 33 bits from five bytes (3 + 8 + 7 + 8 + 7), skipping the marker bit at the low end of
// bytes 0, 2 and 4.
std::int64_t ReadTimestamp(const std::uint8_t* p) {
    return (std::int64_t{p[0] & 0x0E} << 29) | (std::int64_t{p[1]} << 22) |
           (std::int64_t{p[2] & 0xFE} << 14) | (std::int64_t{p[3]} << 7) | (p[4] >> 1);
}

// The AVCDecoderConfigurationRecord of one SPS and its PPSs, with 4-byte NAL lengths.
std::string AvcRecord(const std::vector<std::string>& sps, const std::vector<std::string>& pps) {
    std::string r;
    // Profile, compatibility and level are copied from bytes 1 to 3 of the first SPS; Video keeps
    // only SPSs of at least 4 bytes. Each parameter set follows with a 2-byte length.
    r += '\x01';
    r += sps[0][1];
    r += sps[0][2];
    r += sps[0][3];
    // 0xFF declares 4-byte NAL lengths, which is what Video writes; the next byte has the SPS
    // count in its low five bits.
    r += '\xFF';
    r += static_cast<char>(0xE0 | sps.size());
    for (const std::string& s : sps) {
        r += static_cast<char>(s.size() >> 8);
        r += static_cast<char>(s.size());
        r += s;
    }
    r += static_cast<char>(pps.size());
    for (const std::string& s : pps) {
        r += static_cast<char>(s.size() >> 8);
        r += static_cast<char>(s.size());
        r += s;
    }
    return r;
}

// The length of an MPEG audio frame from its header; 0 when the header names a free or bad
// bit rate.
std::uint32_t MpegAudioFrameLength(const std::uint8_t* h, const flv::Mp3Header& header) {
    static constexpr std::uint16_t kRates[2][3][15] = {
        // MPEG-1: layers 1, 2, 3
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        // MPEG-2 and 2.5
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    // The bit-rate index is the high nibble of the third header byte; 0 (free) and 15 (bad) give
    // 0, which MpegFrame refuses.
    unsigned index = h[2] >> 4;
    if (index == 0 || index == 15) return 0;
    std::uint32_t bitrate = 1000u * kRates[header.version == 1 ? 0 : 1][header.layer - 1][index];
    std::uint32_t padding = (h[2] >> 1) & 1;
    // Layer 1 counts 4-byte slots: 12 * bitrate / sampleRate slots plus one padding slot, times 4.
    if (header.layer == 1) return (12 * bitrate / header.sampleRate + padding) * 4;
    // Example: layer 3 at 44100 Hz with a table entry of 128 gives 144 * 128000 / 44100 = 417
    // bytes, or 418 with padding.
    std::uint32_t perSlot = header.samplesPerFrame / 8;  // 144 or 72
    return perSlot * bitrate / header.sampleRate + padding;
}

// A Reader is used for one Read, which moves piece_ out. name_ refers to the caller's string,
// which ReadTsPiece keeps alive for the whole call.
class Reader {
  public:
    Reader(const std::string& name, StreamChoice choice) : name_(name), choice_(choice) {}

    MediaPiece Read(std::string_view bytes) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        std::size_t size = bytes.size();
        // Only the very first byte must be a sync byte; later losses of sync go to Resync, and a
        // short packet at the tail is ignored by the loop.
        if (size < kPacketSize || data[0] != kSync) {
            throw MediaError(name_ + ": the piece is not MPEG-TS");
        }
        std::size_t pos = 0;
        while (pos + kPacketSize <= size) {
            if (data[pos] != kSync) {
                pos = Resync(data, size, pos);
                continue;
            }
            Packet(data + pos);
            pos += kPacketSize;
        }
        // A PES packet ends only where the next one starts, so each one still open at the end of
        // the data is handed on here, in ascending PID order.
        for (auto& [pid, pes] : pes_) Flush(pid, pes);
        if (!sawPmt_) throw MediaError(name_ + ": the piece has no MPEG-TS program table");
        // A refused stream is an error only when the caller wanted that kind and no usable stream
        // of it was found; a refused stream listed before an accepted one does no harm.
        if (refusedVideo_ && !videoPid_ && choice_.video) {
            throw MediaError(name_ + ": the video is " + refusedVideo_ +
                             ", which an MP4 file of this program cannot carry");
        }
        if (refusedAudio_ && !audioPid_ && choice_.audio) {
            throw MediaError(name_ + ": the audio is " + refusedAudio_ +
                             ", which an MP4 file of this program cannot carry");
        }
        return std::move(piece_);
    }

  private:
    // The bytes of one PES packet, gathered across TS packets. open stays false until a packet
    // with the start indicator arrives, so payload before the first start in a piece is dropped.
    struct Pes {
        std::string bytes;
        bool open = false;
    };

    // The next place where two packets start in a row; the end when there is none.
    static std::size_t Resync(const std::uint8_t* data, std::size_t size, std::size_t pos) {
        // A candidate is taken when the byte one packet later is also a sync byte, or when no
        // second whole packet fits, so near the end a lone 0x47 is enough.
        for (++pos; pos + kPacketSize <= size; ++pos) {
            if (data[pos] == kSync &&
                (pos + 2 * kPacketSize > size || data[pos + kPacketSize] == kSync)) {
                return pos;
            }
        }
        return size;
    }

    void Packet(const std::uint8_t* p) {
        std::uint32_t pid = U16(p + 1) & 0x1FFF;
        bool start = (p[1] & 0x40) != 0;
        // Bit 0 says a payload follows; bit 1 says an adaptation field comes first, and that
        // field's first byte is its length.
        unsigned control = (p[3] >> 4) & 3;
        if (!(control & 1)) return;  // no payload
        std::size_t offset = 4;
        if (control & 2) offset += 1 + p[4];
        // An adaptation field of length 183 fills the packet: 4 + 1 + 183 = 188 leaves no payload.
        if (offset >= kPacketSize) return;
        const std::uint8_t* payload = p + offset;
        std::size_t length = kPacketSize - offset;
        // Tables are read only from packets that start a section, so a PAT or PMT spread over
        // several packets is not read.
        if (pid == 0) {
            if (start) Pat(payload, length);
        } else if (pmtPid_ && pid == *pmtPid_) {
            if (start) Pmt(payload, length);
        } else if ((videoPid_ && pid == *videoPid_) || (audioPid_ && pid == *audioPid_)) {
            Pes& pes = pes_[pid];
            if (start) {
                Flush(pid, pes);
                pes.open = true;
            }
            if (pes.open) pes.bytes.append(reinterpret_cast<const char*>(payload), length);
        }
    }

    // A table section after its pointer field; nullptr when it does not fit in the packet.
    static const std::uint8_t* Section(const std::uint8_t* payload, std::size_t length,
                                       std::uint8_t tableId, std::size_t& sectionLength) {
        // The pointer field counts the bytes before the section. The section must fit in this
        // payload, and its length must cover at least the 5 fixed bytes plus the 4-byte CRC.
        std::size_t pointer = payload[0];
        if (1 + pointer + 3 > length) return nullptr;
        const std::uint8_t* s = payload + 1 + pointer;
        if (s[0] != tableId) return nullptr;
        sectionLength = U16(s + 1) & 0x0FFF;
        if (1 + pointer + 3 + sectionLength > length || sectionLength < 9) return nullptr;
        return s;
    }

    void Pat(const std::uint8_t* payload, std::size_t length) {
        std::size_t sectionLength = 0;
        const std::uint8_t* s = Section(payload, length, 0x00, sectionLength);
        if (!s) return;
        // Programs from byte 8 up to the CRC.
        for (std::size_t i = 8; i + 4 <= 3 + sectionLength - 4; i += 4) {
            if (U16(s + i) != 0) {
                pmtPid_ = U16(s + i + 2) & 0x1FFF;
                return;
            }
        }
    }

    void Pmt(const std::uint8_t* payload, std::size_t length) {
        std::size_t sectionLength = 0;
        const std::uint8_t* s = Section(payload, length, 0x02, sectionLength);
        // Only the first PMT of the piece is read, so the choice of streams stays fixed while its
        // packets arrive.
        if (!s || sawPmt_) return;
        sawPmt_ = true;
        std::size_t end = 3 + sectionLength - 4;
        // Stream entries follow the 12 fixed bytes and the program descriptors, whose length is in
        // bytes 10 to 11.
        std::size_t i = 12 + (U16(s + 10) & 0x0FFF);
        while (i + 5 <= end) {
            std::uint8_t type = s[i];
            std::uint32_t pid = U16(s + i + 1) & 0x1FFF;
            std::size_t infoLength = U16(s + i + 3) & 0x0FFF;
            // An entry whose descriptors would run past the CRC ends the table.
            if (i + 5 + infoLength > end) break;
            std::string_view descriptors(reinterpret_cast<const char*>(s + i + 5), infoLength);
            StreamType t = TypeOf(type, descriptors);
            // The first usable stream of each kind is taken and later ones are passed over; a
            // refused stream is only remembered for the message in Read.
            if (t.kind == Kind::kVideo && choice_.video && !videoPid_) {
                if (t.refused) {
                    if (!refusedVideo_) refusedVideo_ = t.refused;
                } else {
                    videoPid_ = pid;
                    piece_.hasVideo = true;
                }
            } else if (t.kind == Kind::kAudio && choice_.audio && !audioPid_) {
                if (t.refused) {
                    if (!refusedAudio_) refusedAudio_ = t.refused;
                } else {
                    audioPid_ = pid;
                    audioCodec_ = t.codec;
                    piece_.hasAudio = true;
                }
            }
            i += 5 + infoLength;
        }
    }

    // Hands a whole PES packet to its stream.
    void Flush(std::uint32_t pid, Pes& pes) {
        if (!pes.open) return;
        pes.open = false;
        Deliver(pid, pes.bytes);
        pes.bytes.clear();  // its room is kept for the next packet
    }

    void Deliver(std::uint32_t pid, std::string_view bytes) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        // Anything without the 00 00 01 prefix and the 9 fixed header bytes is dropped, for
        // example bytes gathered after a lost packet.
        if (bytes.size() < 9 || p[0] != 0 || p[1] != 0 || p[2] != 1) return;
        std::size_t headerLength = 9 + std::size_t{p[8]};
        if (headerLength > bytes.size()) return;
        unsigned flags = p[7] >> 6;
        std::optional<std::int64_t> pts;
        std::optional<std::int64_t> dts;
        // The flags are 2 for a PTS alone and 3 for both; 14 and 19 are the header lengths that
        // hold one or two 5-byte fields.
        if ((flags & 2) && headerLength >= 14) pts = Unwrap(ReadTimestamp(p + 9));
        if (flags == 3 && headerLength >= 19) dts = Unwrap(ReadTimestamp(p + 14));
        std::size_t end = bytes.size();
        std::size_t stated = U16(p + 4);
        // The stated length counts the bytes after itself, so the packet ends at 6 + stated. 0
        // means the rest of the gathered bytes. Example: a stated 200 with 250 bytes gathered
        // keeps 206.
        if (stated != 0 && 6 + stated < end) end = 6 + stated;
        std::string_view payload(bytes.data() + headerLength, end - headerLength);
        if (videoPid_ && pid == *videoPid_) {
            // Without a DTS, the decoding time is the presentation time.
            Video(payload, pts, dts ? dts : pts);
        } else {
            Audio(payload, pts);
        }
    }

    // Timestamps of a piece count on from its first one across the 33-bit wrap.
    std::int64_t Unwrap(std::int64_t t) {
        // The first timestamp of either stream becomes the reference for both. Example: with a
        // reference of 8589934000, t = 500 lies below it by more than 2^32, so 2^33 is added,
        // giving 8589935092.
        if (!reference_) reference_ = t;
        while (t - *reference_ > kWrap / 2) t -= kWrap;
        while (t - *reference_ < -kWrap / 2) t += kWrap;
        return t;
    }

    void Video(std::string_view es, std::optional<std::int64_t> pts,
               std::optional<std::int64_t> dts) {
        MediaSample sample;
        sample.video = true;
        std::vector<std::string> sps;
        std::vector<std::string> pps;
        // NAL units between start codes; the zeros before a start code belong to it.
        std::size_t i = 0;
        std::size_t n = es.size();
        // Returns the index of the first of the two zeros before a 01 byte, or n. The search
        // begins at from + 2 so that es[j - 2] exists.
        auto nextStart = [&](std::size_t from) {
            // Each 01 byte found by memchr (fast on long runs) ends a start code or not.
            for (std::size_t j = from + 2; j < n;) {
                const void* one = std::memchr(es.data() + j, 1, n - j);
                if (!one) break;
                j = static_cast<std::size_t>(static_cast<const char*>(one) - es.data());
                if (es[j - 1] == 0 && es[j - 2] == 0) return j - 2;
                ++j;
            }
            return n;
        };
        i = nextStart(0);
        while (i < n) {
            // After a 4-byte start code (00 00 00 01), next points at its second zero, and the
            // zero before it is trimmed below as a trailing zero of this NAL.
            std::size_t begin = i + 3;
            std::size_t next = nextStart(begin);
            std::size_t last = next;
            while (last > begin && es[last - 1] == 0) --last;
            std::string_view nal = es.substr(begin, last - begin);
            i = next;
            if (nal.empty()) continue;
            unsigned type = static_cast<std::uint8_t>(nal[0]) & 0x1F;
            if (type == 7) {
                // Parameter sets go into the description rather than the sample.
                if (nal.size() >= 4) sps.emplace_back(nal);
                continue;
            }
            if (type == 8) {
                pps.emplace_back(nal);
                continue;
            }
            if (type == 9 || type == 12) continue;  // delimiters and filler
            if (type == 5) sample.sync = true;
            // Example: a 1000-byte NAL is written after the length bytes 00 00 03 E8.
            std::uint32_t size = static_cast<std::uint32_t>(nal.size());
            char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                              static_cast<char>(size >> 8), static_cast<char>(size)};
            sample.data.append(length, 4);
            sample.data.append(nal);
        }
        // Describe returns the existing index when the parameter sets have not changed, so
        // repeating them in each PES does not grow the list.
        if (!sps.empty() && !pps.empty()) {
            flv::mp4::Description d;
            d.codec = flv::mp4::Codec::kAvc;
            d.config = AvcRecord(sps, pps);
            // The picture size reader takes an FLV sequence header: five bytes before the record.
            if (std::optional<flv::PictureSize> size =
                    flv::AvcPictureSize(std::string(5, '\0') + d.config)) {
                d.width = size->width;
                d.height = size->height;
            }
            videoDescription_ = Describe(d);
        }
        if (sample.data.empty()) return;
        if (!videoDescription_) {
            // Nothing to decode it with yet; HLS pieces start with their parameter sets.
            return;
        }
        // A PES without a PTS is timed from the last DTS plus the last step; the first step of
        // 3000 ticks is one frame at 30 fps. With no earlier video time the sample is dropped.
        if (!pts) {
            if (!lastVideoDts_) return;
            pts = dts = *lastVideoDts_ + lastVideoStep_;
        }
        // The step is learned only from increasing DTS values, so a repeated or falling one keeps
        // the last step.
        if (lastVideoDts_ && *dts > *lastVideoDts_) lastVideoStep_ = *dts - *lastVideoDts_;
        lastVideoDts_ = dts;
        sample.pts = *pts;
        sample.dts = *dts;
        sample.description = *videoDescription_;
        piece_.samples.push_back(std::move(sample));
    }

    void Audio(std::string_view es, std::optional<std::int64_t> pts) {
        // Frames may run on into the next PES packet: the rest waits in audioRest_.
        std::string buffer;
        std::string_view data = es;
        bool carried = !audioRest_.empty();
        if (carried) {
            buffer = std::move(audioRest_) + std::string(es);
            audioRest_.clear();
            data = buffer;
        }
        // A PES timestamp belongs to the first frame that starts in its packet.
        std::size_t newStart = carried ? data.size() - es.size() : 0;
        std::size_t i = 0;
        const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
        while (i + 4 <= data.size()) {
            // FF followed by three set bits is the sync shared by ADTS and MPEG audio; the codec's
            // own reader checks the rest.
            if (p[i] != 0xFF || (p[i + 1] & 0xE0) != 0xE0) {
                ++i;
                continue;
            }
            std::optional<Frame> frame = audioCodec_ == mp4::Codec::kAac
                                             ? AdtsFrame(p + i, data.size() - i)
                                             : MpegFrame(p + i, data.size() - i);
            if (!frame) {
                ++i;
                continue;
            }
            // The frame ends past the data, so the loop stops and its bytes are carried into the
            // next PES.
            if (frame->length == 0) break;  // whole header, frame runs on
            std::int64_t time;
            if (pts && i >= newStart) {
                time = *pts;
                pts.reset();
            } else if (nextAudioTime_) {
                time = *nextAudioTime_;
            } else {
                i += frame->length;
                continue;  // no time to give it
            }
            std::uint32_t rate = piece_.descriptions[frame->description].sampleRate;
            // Example: 1024 samples at 44100 Hz advance the time by 1024 * 90000 / 44100 = 2089
            // ticks, rounded down.
            nextAudioTime_ = time + std::int64_t{frame->samples} * kTsClock / rate;
            MediaSample sample;
            sample.sync = true;
            sample.dts = sample.pts = time;
            sample.description = frame->description;
            sample.frameSamples = frame->samples;
            sample.data.assign(data.substr(i + frame->header, frame->length - frame->header));
            piece_.samples.push_back(std::move(sample));
            i += frame->length;
        }
        // Keeps a partial frame, or stray bytes at the end, for the next PES of this stream within
        // the piece.
        if (i < data.size()) audioRest_.assign(data.substr(i));
        if (audioRest_.size() > (1 << 16)) audioRest_.clear();  // no frame is that long
    }

    struct Frame {
        std::size_t length = 0;  // 0: the frame does not end in the data
        std::size_t header = 0;
        std::uint32_t samples = 0;
        std::uint32_t description = 0;
    };

    std::optional<Frame> AdtsFrame(const std::uint8_t* h, std::size_t available) {
        static constexpr std::uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                   22050, 16000, 12000, 11025, 8000,  7350};
        // The mask checks the rest of the sync and a layer of 0. The low bit, when set, means no
        // CRC and a 7-byte header; otherwise the CRC makes it 9.
        if (available < 7 || (h[1] & 0xF6) != 0xF0) return std::nullopt;
        unsigned profile = (h[2] >> 6) + 1;
        unsigned rateIndex = (h[2] >> 2) & 0x0F;
        unsigned channels = ((h[2] & 1) << 2) | (h[3] >> 6);
        std::size_t length = ((h[3] & 3u) << 11) | (std::size_t{h[4]} << 3) | (h[5] >> 5);
        std::size_t header = (h[1] & 1) ? 7 : 9;
        unsigned blocks = (h[6] & 3) + 1;
        // The frame length includes the header, so it must be longer than the header.
        if (rateIndex >= 13 || length <= header) return std::nullopt;
        if (blocks != 1) {
            throw MediaError(name_ +
                             ": the AAC audio has several blocks in one ADTS frame, which " +
                             "this program cannot split");
        }
        Frame f;
        f.header = header;
        f.samples = 1024;
        // A frame running past the data comes back with length 0 and no description; Audio stops
        // there.
        if (length > available) return f;
        f.length = length;
        flv::mp4::Description d;
        d.codec = flv::mp4::Codec::kAac;
        std::uint16_t asc =
            static_cast<std::uint16_t>((profile << 11) | (rateIndex << 7) | (channels << 3));
        d.config = {static_cast<char>(asc >> 8), static_cast<char>(asc)};
        d.sampleRate = kRates[rateIndex];
        // Channel configuration 7 is taken as 8 channels, and 0 as 2.
        d.channels = channels == 7 ? 8 : channels == 0 ? 2 : static_cast<int>(channels);
        f.description = Describe(d);
        return f;
    }

    std::optional<Frame> MpegFrame(const std::uint8_t* h, std::size_t available) {
        std::optional<flv::Mp3Header> header =
            flv::ReadMp3Header(std::string_view(reinterpret_cast<const char*>(h), 4));
        if (!header) return std::nullopt;
        std::uint32_t length = MpegAudioFrameLength(h, *header);
        // A length of 0 from a free or bad bit rate is refused here.
        if (length < 4) return std::nullopt;
        Frame f;
        f.samples = header->samplesPerFrame;
        if (length > available) return f;
        f.length = length;
        flv::mp4::Description d;
        d.codec = flv::mp4::Codec::kMp3;
        d.sampleRate = header->sampleRate;
        d.channels = header->channels;
        d.mp3Version = header->version;
        f.description = Describe(d);
        return f;
    }

    // Returns the index of an equal description in piece_.descriptions, adding d when there is
    // none. The last index found is tried first, since frames in a row usually share it.
    std::uint32_t Describe(const flv::mp4::Description& d) {
        std::vector<flv::mp4::Description>& all = piece_.descriptions;
        if (lastDescribed_ < all.size() && all[lastDescribed_].SameAs(d)) return lastDescribed_;
        for (std::uint32_t i = 0; i < all.size(); ++i) {
            if (all[i].SameAs(d)) return lastDescribed_ = i;
        }
        all.push_back(d);
        return lastDescribed_ = static_cast<std::uint32_t>(all.size() - 1);
    }

    const std::string& name_;
    StreamChoice choice_;
    MediaPiece piece_;
    std::optional<std::uint32_t> pmtPid_;
    std::optional<std::uint32_t> videoPid_;
    std::optional<std::uint32_t> audioPid_;
    // Set from the PMT; it decides whether Audio reads ADTS or MPEG audio frames.
    mp4::Codec audioCodec_ = mp4::Codec::kAac;
    const char* refusedVideo_ = nullptr;
    const char* refusedAudio_ = nullptr;
    bool sawPmt_ = false;
    std::map<std::uint32_t, Pes> pes_;
    // The first timestamp seen in the piece, shared by video and audio for Unwrap.
    std::optional<std::int64_t> reference_;
    std::optional<std::uint32_t> videoDescription_;
    std::optional<std::int64_t> lastVideoDts_;
    // Ticks between video frames, used to time a video PES that has no PTS.
    std::int64_t lastVideoStep_ = 3000;
    // When the next audio frame starts; it times frames that do not start with their PES's own
    // PTS.
    std::optional<std::int64_t> nextAudioTime_;
    // Audio bytes left over from the last PES, at most 65536 of them.
    std::string audioRest_;
    std::uint32_t lastDescribed_ = 0;
};

}  // namespace

// Each call reads with a new Reader, so pieces are read independently.
MediaPiece ReadTsPiece(std::string_view bytes, const std::string& name, StreamChoice choice) {
    return Reader(name, choice).Read(bytes);
}

}  // namespace flvgrab::hls
