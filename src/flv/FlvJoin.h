// Joining FLV files into one, in the given order.
//
// The inputs are read twice: a first pass checks every file and plans the output (tag
// placement, timestamps, sizes, the keyframe index), so the onMetaData at the head of the
// output can describe the whole file; the second pass copies the tags. Only the keyframe index
// grows with the input; everything else goes through fixed buffers.
#pragma once

#include "flv/ByteIo.h"

#include <functional>
#include <memory>

namespace flvgrab::flv {

using SourceOpener = std::function<std::unique_ptr<ByteSource>(std::size_t index)>;

// A join of the inputs that an opener gives (index -> source, opened once per pass, so no more
// than one input is open at a time). Plan reads and checks every input; Write (planning first if
// needed) writes the joined file and returns its size. Both throw FlvFormatError for an input
// that is not FLV, is truncated or corrupt, and IoError for I/O failures.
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
