/*
 * Holds the first pass's bookkeeping and builds the output's head. Planner takes each tag of an
 * input through Write and Count, which track sizes, tag and frame time spans, keyframe candidates
 * and codecs. At EndInput it chooses that input's timestamp offset with PlaceInput, turns its
 * candidates into index entries and folds its spans into running totals. BuildMetadata encodes
 * those totals as an onMetaData AMF0 array, in two rounds, because the file size and data size
 * include the metadata tag itself. PutTagHeader, WriteTagTrailer and WriteHead are the byte
 * layouts the second pass also writes with.
 */
#include "flv/JoinPlan.h"

#include "flv/AudioConfig.h"
#include "flv/FlvJoin.h"

namespace flvgrab::flv::join {

namespace {

// Used only in messages; the formats that share a name here (2 and 14, 4 to 6) are also merged by
// CodecOf.
std::string SoundFormatName(std::uint8_t format) {
    switch (format) {
        case 0:
            return "linear PCM audio";
        case 1:
            return "ADPCM audio";
        case 2:
        case 14:
            return "MP3 audio";
        case 3:
            return "little-endian linear PCM audio";
        case 4:
        case 5:
        case 6:
            return "Nellymoser audio";
        case 7:
            return "G.711 A-law audio";
        case 8:
            return "G.711 mu-law audio";
        case kSoundFormatAac:
            return "AAC audio";
        case 11:
            return "Speex audio";
        case 15:
            return "device-specific audio";
        default:
            return "audio of FLV sound format " + std::to_string(format);
    }
}

std::string VideoCodecName(std::uint8_t codec) {
    switch (codec) {
        case 1:
            return "JPEG video";
        case 2:
            return "Sorenson H.263 video";
        case 3:
            return "screen video";
        case 4:
            return "On2 VP6 video";
        case 5:
            return "On2 VP6 video with alpha channel";
        case 6:
            return "screen video version 2";
        case kVideoCodecAvc:
            return "H.264 video";
        case kVideoCodecHevc:
            return "HEVC video";
        default:
            return "video of FLV codec id " + std::to_string(codec);
    }
}

}  // namespace

// The codec identity compared across inputs: format 14 maps to 2, and 4 and 5 map to 6, so
// switching between those numbers is not a change.
std::uint32_t CodecOf(const FlvTag& tag) {
    if (tag.type == kAudioTag) {
        std::uint8_t format = tag.SoundFormat();
        // One codec under several numbers that only tell its rate.
        if (format == 14) return 2;
        if (format == 4 || format == 5) return 6;
        return format;
    }
    // Enhanced video gets its four-byte FourCC with bit 8 forced on, so it can never equal a
    // classic codec id, which fits in four bits.
    if (tag.IsEnhancedVideo()) return 0x100u | ReadU32(tag.head + 1);
    return tag.VideoCodec();
}

std::string CodecName(const FlvTag& tag) {
    if (tag.type == kAudioTag) return SoundFormatName(tag.SoundFormat());
    if (!tag.IsEnhancedVideo()) return VideoCodecName(tag.VideoCodec());
    std::string fourcc;
    for (int i = 1; i <= 4; ++i) {
        char c = static_cast<char>(tag.head[i]);
        // Bytes outside printable ASCII show as '?'.
        fourcc += c >= 0x20 && c < 0x7F ? c : '?';
    }
    return "enhanced FLV video '" + fourcc + "'";
}

void Planner::MetaData(FlvReader& reader, const FlvTag& tag) {
    // Metadata over kMaxMetadataSize is not parsed.
    if (tag.dataSize > kMaxMetadataSize) return;
    firstMetadata_ = ReadScriptData(reader.ReadData());
}

std::optional<PictureSize> Planner::MetadataPictureSize() const {
    if (!firstMetadata_) return std::nullopt;
    auto w = firstMetadata_->Number("width");
    auto h = firstMetadata_->Number("height");
    // Any number may stand there; only picture sizes are taken.
    auto plausible = [](std::optional<double> v) { return v && *v >= 1 && *v <= 65535; };
    if (!plausible(w) || !plausible(h)) return std::nullopt;
    // Fractions are cut toward zero: a width of 1279.9 becomes 1279.
    return PictureSize{static_cast<int>(*w), static_cast<int>(*h)};
}

void Planner::Write(const FlvTag& tag, Role role, const std::string& data) {
    // Only the first AAC sequence header that parses sets the rate; data starts with the audio
    // byte and the packet type, hence substr(2).
    if (role == Role::kConfig && tag.IsAac() && !aacSampleRate_ && data.size() > 2) {
        if (auto config = ReadAacConfig(std::string_view(data).substr(2))) {
            aacSampleRate_ = config->sampleRate;
            // 0: stated inside the stream, where the tag's flag has to do.
            if (config->channels > 0) aacChannels_ = config->channels == 7 ? 8 : config->channels;
        }
    }
    if (role == Role::kConfig && tag.type == kVideoTag && !pictureSize_ &&
        tag.VideoCodec() == kVideoCodecAvc) {
        // Only AVC configurations are parsed for the picture size, and the first one found is
        // kept.
        pictureSize_ = AvcPictureSize(data);
    }
    Count(tag, role);
}

void Planner::Count(const FlvTag& tag, Role role) {
    // The tag's offset within the body, taken before this tag is added; the body start is added
    // when the metadata is built.
    std::uint64_t position = body_;
    body_ += TagBytes(tag.dataSize);
    if (tag.type == kScriptTag) {
        scriptBytes_ += kTagHeaderSize + tag.dataSize;
        return;
    }
    Stream stream = StreamOf(tag);
    tagBytes_[stream] += kTagHeaderSize + tag.dataSize;
    // Example: a 417-byte video tag adds 416.
    payloadBytes_[stream] += tag.dataSize - 1;  // audio and video tags hold at least one byte
    // Tag time spans cover every audio and video tag, configs and end markers included; frame
    // spans below count only kFrame tags.
    current_.minTagTs = std::min(current_.minTagTs, tag.timestamp);
    current_.maxTagTs[stream] = std::max(current_.maxTagTs[stream], tag.timestamp);
    // Sequence headers and end markers stop here: they count toward sizes and tag spans, but not
    // frames, the index or the codec check.
    if (role != Role::kFrame) return;
    // Candidates hold input timestamps; EndInput shifts them once the input's offset is known.
    if (StartsPicture(tag)) candidates_.push_back({tag.timestamp, position});
    // The codec is checked on each stream's first frame in each input, so a configuration tag
    // alone never raises CodecChangeError.
    if (current_.frames[stream].count == 0) CheckCodec(tag);
    current_.frames[stream].Add(tag.timestamp, PresentationTime(tag));
    // The first frame's codec byte is kept for the codec ids and audio flags in the metadata.
    if (!codecByte_[stream]) codecByte_[stream] = tag.head[0];
}

void Planner::CheckCodec(const FlvTag& tag) {
    Stream stream = StreamOf(tag);
    std::uint32_t codec = CodecOf(tag);
    // The first codec seen is recorded with its file and name for a later error message.
    if (!codec_[stream]) {
        codec_[stream] = codec;
        codecFile_[stream] = name_;
        codecName_[stream] = CodecName(tag);
        return;
    }
    if (*codec_[stream] == codec) return;
    throw CodecChangeError(name_ + ": its " + (stream == kAudio ? "audio" : "video") + " is " +
                           CodecName(tag) + ", the " + (stream == kAudio ? "audio" : "video") +
                           " before it (from " + codecFile_[stream] + ") is " + codecName_[stream] +
                           "; one file cannot carry both, so these inputs cannot be joined");
}

// Returns the shift for the current input, from the state the inputs before it left. Example:
// previous video last at 4960 with 40 ms frames and audio last at 4977 with 23 ms frames make both
// streams due at 5000, so a new input whose frames start at 0 gets offset 5000.
std::int64_t Planner::PlaceInput() const {
    const StreamSpan* spans = current_.frames;
    std::int64_t minTag =
        current_.minTagTs == std::numeric_limits<std::int64_t>::max() ? 0 : current_.minTagTs;
    // The first input that has any tag moves its earliest tag to 0: tags starting at 300 get
    // offset -300.
    if (!started_) return -minTag;
    bool hasFrames = spans[kAudio].count > 0 || spans[kVideo].count > 0;
    std::int64_t firstFrame = std::min(spans[kAudio].minTs, spans[kVideo].minTs);

    // Where each stream's next frame is due: the last one's decoding time plus its duration.
    std::int64_t due[2] = {kNone, kNone};
    for (int s : {kAudio, kVideo}) {
        if (lastFrameTs_[s] != kNone) {
            // A duration of 0 still puts the due time 1 ms past the last frame, so decoding times
            // keep strictly increasing.
            due[s] = lastFrameTs_[s] + std::max<std::int64_t>(frameDuration_[s], 1);
        }
    }
    std::int64_t offset = kNone;
    bool shared = false;
    bool continues = true;
    for (int s : {kAudio, kVideo}) {
        if (spans[s].count == 0 || due[s] == kNone) continue;
        shared = true;
        // One offset for both streams keeps them in step; the later one decides, so neither
        // steps back.
        offset = std::max(offset, due[s] - spans[s].minTs);
        // Timestamps that already follow the input before (no overlap, no more than a frame
        // missing) are kept as they are.
        std::int64_t kept = spans[s].minTs + previousOffset_;
        std::int64_t frame = std::max<std::int64_t>(frameDuration_[s], 1);
        // Example: with previous offset 0 and video last at 4960, due at 5000 with 40 ms frames, a
        // first video frame anywhere from 4961 to 5040 keeps its timestamps.
        continues = continues && kept > lastFrameTs_[s] && kept <= due[s] + frame;
    }
    if (shared && continues) {
        offset = previousOffset_;
    } else if (shared && spans[kVideo].count > 0 && due[kVideo] != kNone) {
        // When the audio decides, the video waits a whole number of frames (beyond rounding):
        // a picture shown for a fraction of a frame more upsets players that assume a constant
        // frame rate.
        std::int64_t frame = std::max<std::int64_t>(frameDuration_[kVideo], 1);
        std::int64_t wait = offset - (due[kVideo] - spans[kVideo].minTs);
        // Continuing the example: wait is 10, so the offset grows by (40 - 10) % 40 = 30 to 5030,
        // and the first video frame lands at 5040, one whole frame after it was due; a wait of 2
        // ms or less is left as rounding.
        if (wait > 2) offset += (frame - wait % frame) % frame;
    }
    // Reached when no stream has both frames here and a due time, such as an audio-only input
    // after video-only ones; the input then starts after every due time and after end_.
    if (!shared) {
        // No stream goes on: the input starts where the output's last frame ends.
        std::int64_t end = std::max({due[kAudio], due[kVideo], end_});
        offset = end - (hasFrames ? firstFrame : minTag);
    }
    // No frame before 0. Sequence headers, often at 0 in inputs whose frames start later, are
    // written no earlier than the frames before them.
    return std::max(offset, hasFrames ? -firstFrame : -minTag);
}

void Planner::EndInput(std::uint64_t fileSize) {
    std::int64_t offset = PlaceInput();
    const StreamSpan* spans = current_.frames;

    // Keyframe index entries, at the timestamps the second pass writes; one per timestamp.
    for (const IndexCandidate& c : candidates_) {
        std::int64_t time = c.ts + offset;
        // Index times only grow: a candidate at or before the last entry is dropped, so pictures
        // sharing a time give one entry.
        if (index_.empty() || index_.back().time < time) index_.push_back({time, c.position});
    }

    for (int s : {kAudio, kVideo}) {
        if (current_.maxTagTs[s] != kNone) {
            lastTagTs_[s] = std::max(lastTagTs_[s], current_.maxTagTs[s] + offset);
        }
        const StreamSpan& span = spans[s];
        if (span.count == 0) continue;
        std::int64_t fallback = frameDuration_[s];
        // With no earlier audio duration, AAC's 1024 samples per frame give the fallback: 1024000
        // / 44100 = 23.22, rounded to 23 ms.
        if (s == kAudio && fallback == 0 && aacSampleRate_) {
            fallback = std::llround(1024000.0 / *aacSampleRate_);
        }
        std::int64_t duration = span.FrameDuration(fallback);
        // Where the last presentation ends: a final frame presented at 4960 and lasting 40 ms,
        // with offset 0, ends at 5000, which becomes the duration.
        end_ = std::max(end_, span.maxPresentation + duration + offset);
        lastFrameTs_[s] = std::max(lastFrameTs_[s], span.maxTs + offset);
        lastTimestamp_ = std::max(lastTimestamp_, span.maxTs + offset);
        // Each input's own span plus one frame, so gaps between inputs do not lower the data
        // rates.
        streamTime_[s] += span.maxTs - span.minTs + duration;
        frameCount_[s] += span.count;
        // This input's frame duration sets where the next input's frames are due.
        frameDuration_[s] = duration;
        if (s == kVideo) videoSpacing_.Add(span.spacing);
        started_ = true;
    }
    // An input with tags but no frames still counts as started, so the next input is placed after
    // it instead of being moved to 0.
    if (!started_ && current_.minTagTs != std::numeric_limits<std::int64_t>::max()) started_ = true;
    // Checked after every input, so an over-long join fails in the first pass, before Write has
    // written anything.
    if (lastTimestamp_ > kMaxTimestamp || end_ > kMaxTimestamp ||
        lastTagTs_[kAudio] > kMaxTimestamp || lastTagTs_[kVideo] > kMaxTimestamp) {
        throw IoError("the joined file would be longer than the 24 days FLV timestamps can hold");
    }
    previousOffset_ = offset;
    offsets_.push_back(offset);
    sizes_.push_back(fileSize);
}

std::string Planner::BuildMetadata(std::uint64_t bodyStart) const {
    double duration = static_cast<double>(end_) / 1000.0;
    // Each stream's data rate over the time its frames cover, in kilobits (1024 bits) per
    // second, of the data after the codec bytes.
    auto rate = [&](Stream s) {
        // Example: 1,280,000 payload bytes over 10,000 ms give 1280000 * 8 / 1024 / 10 = 1000
        // kbit/s.
        return streamTime_[s] > 0 ? static_cast<double>(payloadBytes_[s]) * 8.0 / 1024.0 /
                                        (static_cast<double>(streamTime_[s]) / 1000.0)
                                  : 0.0;
    };

    Amf0Writer out;
    // Counts the entries in head, so the ECMA array length written in finish matches them.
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
        // Index positions are offsets within the body, so the body start is added here and in the
        // keyframe arrays.
        number("lastkeyframelocation", static_cast<double>(bodyStart + index_.back().position));
    }
    if (HasVideo()) {
        std::optional<PictureSize> size = pictureSize_;
        if (!size) size = MetadataPictureSize();
        if (size) {
            number("width", size->width);
            number("height", size->height);
        }
        number("videodatarate", rate(kVideo));
        // From the common spacing: pauses and gaps between inputs do not slow it down.
        if (double spacing = videoSpacing_.Common(); spacing > 0) {
            // Example: a common spacing of 40 ms gives 25 frames per second.
            number("framerate", 1000.0 / spacing);
        } else if (streamTime_[kVideo] > 0) {
            number("framerate", static_cast<double>(frameCount_[kVideo]) * 1000.0 /
                                    static_cast<double>(streamTime_[kVideo]));
        }
        // Enhanced video has no classic codec id in its first byte, so no videocodecid is written
        // for it.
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
            // Bits 2 and 3 of the audio byte pick the rate; the lines below override it for AAC
            // and the two Nellymoser formats.
            double sampleRate = kFlagRates[(flags >> 2) & 3];
            if (format == kSoundFormatAac && aacSampleRate_) sampleRate = *aacSampleRate_;
            if (format == 4) sampleRate = 16000;  // Nellymoser 16 kHz mono
            if (format == 5) sampleRate = 8000;   // Nellymoser 8 kHz mono
            number("audiosamplerate", sampleRate);
            number("audiosamplesize", (flags & 0x02) ? 16 : 8);
            bool stereo = (flags & 0x01) != 0;
            if (format == kSoundFormatAac && aacChannels_) stereo = *aacChannels_ >= 2;
            boolean("stereo", stereo);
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
        // Script tags copied from the inputs plus the onMetaData tag itself.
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
        // The 5 counts filesize, datasize, metadatacreator, hasKeyframes and keyframes.
        all.EcmaArrayStart(count + sizes + 5);
        return all.Bytes() + head + tail.Bytes();
    };
    // AMF0 numbers always take 8 bytes, so the round with zeros has the final length, and the
    // second round gives datasize the real size of the metadata tag (header plus data) and
    // filesize the real total.
    std::string sized = finish(0, 0);
    return finish(bodyStart + body_, kTagHeaderSize + sized.size());
}

// The length at body start 0 fixes where the body starts, since the real positions change only
// values, not lengths.
std::string Planner::BuildMetadata() const {
    // The tags start after the header, the onMetaData tag and their PreviousTagSize fields.
    std::size_t size = BuildMetadata(0).size();
    std::uint64_t bodyStart =
        kFlvHeaderSize + kPreviousTagSizeSize + TagBytes(static_cast<std::uint32_t>(size));
    return BuildMetadata(bodyStart);
}

void PutTagHeader(std::uint8_t (&header)[kTagHeaderSize], std::uint8_t type, std::uint32_t dataSize,
                  std::int64_t timestamp) {
    // Times outside 0..kMaxTimestamp are clamped; the low 24 bits go in the main field and bits 24
    // to 31 in the extended byte.
    std::int64_t ts = std::clamp<std::int64_t>(timestamp, 0, kMaxTimestamp);
    header[0] = type;
    PutU24(header + 1, dataSize);
    PutU24(header + 4, static_cast<std::uint32_t>(ts) & 0xFFFFFF);
    header[7] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(ts) >> 24);
    PutU24(header + 8, 0);  // stream id
}

void WriteTagTrailer(FileWriter& out, std::uint32_t dataSize) {
    std::uint8_t size[kPreviousTagSizeSize];
    PutU32(size, static_cast<std::uint32_t>(kTagHeaderSize) + dataSize);
    out.Write(size, sizeof size);
}

void WriteHead(FileWriter& out, const Planner& plan) {
    std::string metadata = plan.BuildMetadata();
    // Signature, version 1, flags filled below, data offset 9, and then the first PreviousTagSize,
    // 0.
    std::uint8_t header[kFlvHeaderSize + kPreviousTagSizeSize] = {'F', 'L', 'V', 1, 0, 0, 0, 0, 9};
    header[4] =
        static_cast<std::uint8_t>((plan.HasAudio() ? 0x04 : 0) | (plan.HasVideo() ? 0x01 : 0));
    out.Write(header, sizeof header);
    std::uint8_t tag[kTagHeaderSize];
    // The onMetaData tag sits at time 0, before every copied tag.
    PutTagHeader(tag, kScriptTag, static_cast<std::uint32_t>(metadata.size()), 0);
    out.Write(tag, sizeof tag);
    out.Write(reinterpret_cast<const std::uint8_t*>(metadata.data()), metadata.size());
    WriteTagTrailer(out, static_cast<std::uint32_t>(metadata.size()));
}

}  // namespace flvgrab::flv::join
