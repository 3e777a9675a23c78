// Joining FLV files into one, in the given order.
//
// The inputs are read twice: a first pass checks every file and plans the output (tag
// placement, timestamps, sizes, the keyframe index), so the onMetaData at the head of the
// output can describe the whole file; the second pass copies the tags. Only the keyframe index
// grows with the input; everything else goes through fixed buffers.
#pragma once

#include "flv/ByteIo.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab::flv {

using SourceOpener = std::function<std::unique_ptr<ByteSource>(std::size_t index)>;

// Joins the inputs that `open` gives (index -> source, opened once per pass, so no more than
// one input is open at a time). Plan reads and checks every input; Write (planning first if
// needed) writes the joined file and returns its size. Both throw FlvFormatError for an input
// that is not FLV, is truncated or corrupt, and IoError for I/O failures.
class FlvJoiner {
  public:
    FlvJoiner(std::size_t inputCount, SourceOpener open);
    ~FlvJoiner();
    FlvJoiner(const FlvJoiner&) = delete;
    FlvJoiner& operator=(const FlvJoiner&) = delete;

    void Plan();
    std::uint64_t Write(FileWriter& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Plan and Write in one.
std::uint64_t JoinFlv(std::size_t inputCount, const SourceOpener& open, FileWriter& out);

struct JoinResult {
    bool ok = false;
    std::string message;  // why it failed, naming the file (and byte offset for bad input)
};

// The joiner behind flvbind. Refuses an output that is one of the inputs; writes a temporary
// file in the output's folder and renames it to `output` only when complete, replacing an
// existing file then. On failure nothing is left behind and an existing output is untouched.
// `inputNames` (same order as `inputs`) are used in messages; empty: the paths themselves.
JoinResult JoinFlvFiles(const std::filesystem::path& output,
                        const std::vector<std::filesystem::path>& inputs,
                        const std::vector<std::string>& inputNames = {});

// Makes SIGINT, SIGTERM and SIGHUP remove a temporary output that is being written before the
// process ends, and turns SIGBUS — an input file cut short while it is mapped for reading —
// into a message and exit status 1. For the flvbind program.
void RemoveTemporaryOutputOnSignals();

}  // namespace flvgrab::flv
