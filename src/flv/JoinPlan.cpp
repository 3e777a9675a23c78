#include "flv/JoinPlan.h"

#include "flv/AudioConfig.h"

namespace flvgrab::flv::join {

void Planner::MetaData(FlvReader& reader, const FlvTag& tag) {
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
    return PictureSize{static_cast<int>(*w), static_cast<int>(*h)};
}

void Planner::Write(const FlvTag& tag, Role role, const std::string& data) {
    if (role == Role::kConfig && tag.IsAac() && !aacSampleRate_ && data.size() > 2) {
        if (auto config = ReadAacConfig(std::string_view(data).substr(2))) {
            aacSampleRate_ = config->sampleRate;
        }
    }
    if (role == Role::kConfig && tag.type == kVideoTag && !pictureSize_ &&
        tag.VideoCodec() == kVideoCodecAvc) {
        pictureSize_ = AvcPictureSize(data);
    }
    Count(tag, role);
}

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
        if (!size) size = MetadataPictureSize();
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

}  // namespace flvgrab::flv::join
