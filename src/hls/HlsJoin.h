// Joining the pieces of an HLS stream (MPEG-TS or fragmented MP4) into one MP4 file, `moov` first,
// or into one FLV file, without re-encoding.
//
// Like the FLV joins, the pieces are read twice: the first pass reads every piece's samples
// and places the pieces on one timeline, so the sample tables can be written before the media
// data; the second pass copies the samples. Pieces follow each other on their own timestamps
// while those go on; after a discontinuity, or where a piece's time steps back, the piece is
// placed right after the one before. A separate audio rendition is read from its own pieces on
// the same clock as the video. Both outputs take the samples at the same times: the FLV's tags
// are the MP4's samples in milliseconds, in order of time, with a sequence header wherever the
// codec's configuration changes; its onMetaData is that of the FLV joins.
#pragma once

#include "flv/ByteIo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab::hls {

// The pieces of one media playlist, in order.
struct PieceList {
    std::vector<std::string> names;     // for messages, one for each piece
    std::vector<bool> discontinuities;  // before each piece; shorter means none
    // The bytes of piece `index`, decrypted. Called once a pass for each piece.
    std::function<std::string(std::size_t index)> load;
    // Fragmented MP4: the initialization section of piece `index`. Unset (or empty answers):
    // the pieces are MPEG-TS.
    std::function<std::string(std::size_t index)> loadInit;
};

// A join of the pieces of `main` (its video, and its audio unless `audio` is given) and of
// `audio`'s audio. The lists are kept by reference: they outlive the join.
class PiecesJoin {
  public:
    // The first pass: reads every piece and places it. Throws MediaError for pieces that cannot
    // be read or joined, flv::IoError for pieces that cannot be loaded.
    PiecesJoin(const PieceList& main, const PieceList* audio);
    ~PiecesJoin();
    PiecesJoin(const PiecesJoin&) = delete;
    PiecesJoin& operator=(const PiecesJoin&) = delete;

    // Why FLV cannot carry these pieces unchanged (in words that follow "FLV cannot carry this
    // stream: "); empty when it can.
    const std::string& FlvProblem() const;

    // The second pass, into MP4 or FLV: reads the pieces again and returns the bytes written.
    // Throws as the first pass does, and flv::IoError when a piece changed between the passes
    // or the output fails; WriteFlv throws MediaError with FlvProblem() when there is one.
    std::uint64_t WriteMp4(flv::FileWriter& out);
    std::uint64_t WriteFlv(flv::FileWriter& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes the MP4 file of `main` (its video, and its audio unless `audio` is given) and of
// `audio`'s audio. Returns the bytes written. Throws MediaError for pieces that cannot be read
// or joined, flv::IoError when a piece changes between the passes or the output fails.
std::uint64_t JoinPiecesToMp4(const PieceList& main, const PieceList* audio, flv::FileWriter& out);
// The same into FLV; throws MediaError when FLV cannot carry the pieces.
std::uint64_t JoinPiecesToFlv(const PieceList& main, const PieceList* audio, flv::FileWriter& out);

}  // namespace flvgrab::hls
