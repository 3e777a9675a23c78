// Joining FLV files into one MP4 file, in the given order, without re-encoding.
//
// The same plan as the FLV join places the inputs on one timeline (the same per-input offsets),
// so every frame keeps the time it has in the joined FLV. The first pass also gathers every
// frame's size, time and place, which lets the moov box (all sample tables) be written before
// the media data; the second pass copies the frames. A change of codec configuration between
// inputs (SPS/PPS, AudioSpecificConfig, MP3 sample rate or channels) becomes another sample
// description, which the frames after it refer to.
#pragma once

#include "flv/FlvJoin.h"

#include <stdexcept>

namespace flvgrab::flv {

// The inputs hold something MP4 cannot carry unchanged (Sorenson H.263, VP6, Nellymoser ...).
// The message names the codec and the file. The same inputs still join into FLV.
class NotForMp4Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// H.264 video; AAC and MP3 audio. Plan also throws NotForMp4Error.
class Mp4Joiner : public Joiner {
  public:
    Mp4Joiner(std::size_t inputCount, SourceOpener open);
    ~Mp4Joiner() override;
    Mp4Joiner(const Mp4Joiner&) = delete;
    Mp4Joiner& operator=(const Mp4Joiner&) = delete;

    void Plan() override;
    std::uint64_t Write(FileWriter& out) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Plan and Write in one.
std::uint64_t JoinMp4(std::size_t inputCount, const SourceOpener& open, FileWriter& out);

}  // namespace flvgrab::flv
