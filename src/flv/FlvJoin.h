// Joining FLV files into one, in the given order.
//
// Placement: the first input starts at 0; every later input starts where the one before ends,
// by decoding time. Each stream's next frame is due at the previous input's last frame plus
// that frame's duration (the previous input's common frame spacing, in whole milliseconds). The
// input is shifted as a whole, so its audio and video keep their offset to each other, by the
// least amount that puts no stream's first frame before it is due (when the audio decides, the
// video waits whole frames). An input whose timestamps
// already go on from the previous one (each stream's first frame after the last one and at most
// a frame late) keeps them. Decoding times strictly increase in every stream. A later input whose
// audio or video is of another codec is refused (CodecChangeError); a new configuration of the
// same codec is not a change.
//
// The inputs are read twice: a first pass checks every file and plans the output (tag
// placement, timestamps, sizes, the keyframe index), so the onMetaData at the head of the
// output can describe the whole file; the second pass copies the tags. Only the keyframe index
// grows with the input; everything else goes through fixed buffers.
#pragma once

#include "flv/ByteIo.h"

#include <functional>
#include <memory>
#include <stdexcept>

namespace flvgrab::flv {

// A later input brings another audio or video codec than the inputs before it, which one file
// cannot carry in one stream. The message names the file and both codecs.
class CodecChangeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using SourceOpener = std::function<std::unique_ptr<ByteSource>(std::size_t index)>;

// A join of the inputs that an opener gives (index -> source, opened once per pass, so no more
// than one input is open at a time). Plan reads and checks every input; Write (planning first if
// needed) writes the joined file and returns its size. Both throw FlvFormatError for an input
// that is not FLV, is truncated or corrupt, CodecChangeError, and IoError for I/O failures.
class Joiner {
  public:
    virtual ~Joiner() = default;
    virtual void Plan() = 0;
    virtual std::uint64_t Write(FileWriter& out) = 0;
};

class FlvJoiner : public Joiner {
  public:
    FlvJoiner(std::size_t inputCount, SourceOpener open);
    ~FlvJoiner() override;
    FlvJoiner(const FlvJoiner&) = delete;
    FlvJoiner& operator=(const FlvJoiner&) = delete;

    void Plan() override;
    std::uint64_t Write(FileWriter& out) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Plan and Write in one.
std::uint64_t JoinFlv(std::size_t inputCount, const SourceOpener& open, FileWriter& out);

}  // namespace flvgrab::flv
