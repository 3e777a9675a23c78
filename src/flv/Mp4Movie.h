// The sample tables of an MP4 file and its moov box, built from samples whose sizes, times and
// places are known before the media data is written (so moov can come first).
#pragma once

#include "flv/ByteIo.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace flvgrab::flv::mp4 {

enum class Codec { kAvc, kAac, kMp3 };

// One sample description (an entry of the stsd box). Samples refer to it by number, from 1.
struct Description {
    Codec codec = Codec::kAvc;
    std::string config;  // the AVCDecoderConfigurationRecord, the AudioSpecificConfig; MP3: none
    int width = 0;       // video
    int height = 0;
    int pixelWidth = 1;  // the shape of a pixel
    int pixelHeight = 1;
    std::uint32_t sampleRate = 0;  // audio
    int channels = 0;
    int mp3Version = 1;  // 1: MPEG-1 audio, else MPEG-2 (and 2.5)

    bool SameAs(const Description& other) const {
        return codec == other.codec && config == other.config && width == other.width &&
               height == other.height && pixelWidth == other.pixelWidth &&
               pixelHeight == other.pixelHeight && sampleRate == other.sampleRate &&
               channels == other.channels && mp3Version == other.mp3Version;
    }
};

// One track's samples in decoding order, as the stbl boxes hold them.
class Track {
  public:
    Track(bool video, std::uint32_t timescale) : video_(video), timescale_(timescale) {}

    bool Video() const { return video_; }
    std::uint32_t Timescale() const { return timescale_; }
    std::uint64_t SampleCount() const { return sizes_.size(); }
    std::int64_t LastDts() const { return lastDts_; }

    // The number (from 1) of a description equal to `description`, added when new.
    std::uint32_t Describe(const Description& description);
    const std::vector<Description>& Descriptions() const { return descriptions_; }

    // Adds a sample. `dts` in the track's ticks, after the previous sample's; `ctsOffset` the
    // presentation time minus `dts`; `position` its offset in the media data; `adjacent` when
    // the sample before it in the media data belongs to this track too (then it may share that
    // sample's chunk). Throws IoError when the tables cannot hold it.
    void Add(std::int64_t dts, std::int64_t ctsOffset, std::uint32_t size, bool sync,
             std::uint32_t description, std::uint64_t position, bool adjacent);
    // Ends the tables; `lastDuration` is the last sample's duration in ticks.
    void Finish(std::int64_t lastDuration);

    // After Finish: when the track's presentation ends on the movie's timeline, in ms.
    std::uint64_t EndMs() const { return emptyMs_ + shownMs_; }

    // Appends the trak box. `dataStart`: the file offset of the media data; `co64`: 64-bit
    // chunk offsets.
    void Write(std::string& out, std::uint32_t trackId, std::uint64_t dataStart, bool co64) const;

  private:
    void SampleEntry(std::string& out, const Description& d, std::uint32_t trackId) const;

    bool video_;
    std::uint32_t timescale_;
    std::vector<Description> descriptions_;

    std::vector<std::uint32_t> sizes_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> times_;   // stts: count, delta
    std::vector<std::pair<std::uint32_t, std::int32_t>> offsets_;  // ctts: count, offset
    bool anyOffset_ = false;
    bool negativeOffset_ = false;
    std::vector<std::uint32_t> syncs_;  // sample numbers, from 1
    struct ChunkRun {
        std::uint32_t firstChunk;
        std::uint32_t samplesPerChunk;
        std::uint32_t description;
    };
    std::vector<std::uint64_t> chunkOffsets_;  // within the media data
    std::vector<ChunkRun> chunkRuns_;          // stsc
    std::uint32_t chunkSamples_ = 0;           // in the open chunk
    std::uint64_t chunkBytes_ = 0;
    std::uint32_t chunkDescription_ = 0;

    std::int64_t firstDts_ = 0;
    std::int64_t lastDts_ = 0;
    std::int64_t firstShown_ = 0;      // the lowest presentation time
    std::int64_t lastShown_ = 0;       // the highest
    std::uint64_t mediaDuration_ = 0;  // the sum of the sample durations
    // The edit that places the media: `emptyMs_` of nothing, then the media from `mediaTime_`
    // (ticks) for `shownMs_`.
    std::uint64_t emptyMs_ = 0;
    std::int64_t mediaTime_ = 0;
    std::uint64_t shownMs_ = 0;

    // For the decoder configuration's bit rates.
    std::uint64_t bytes_ = 0;
    std::uint32_t largest_ = 0;
    std::int64_t second_ = -1;
    std::uint64_t secondBytes_ = 0;
    std::uint64_t busiestSecond_ = 0;

    void CloseChunk();
};

// ftyp, for the tracks the file has.
std::string FileTypeBox(bool hasVideo);

// The moov box of these tracks (each Finished), with chunk offsets from `dataStart`.
std::string MovieBox(const std::vector<const Track*>& tracks, std::uint64_t dataStart, bool co64);

// Writes ftyp, moov (before the media, so its size decides where the media starts) and the head
// of an mdat box for `dataSize` bytes of samples; returns where the samples start, counted from
// the writer's position before the call.
std::uint64_t WriteMovieHead(FileWriter& out, const std::vector<const Track*>& tracks,
                             bool hasVideo, std::uint64_t dataSize);

}  // namespace flvgrab::flv::mp4
