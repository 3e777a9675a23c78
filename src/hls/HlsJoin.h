// Joining the pieces of an HLS stream (MPEG-TS or fragmented MP4) into one MP4 file, `moov` first,
// without re-encoding.
//
// Like the FLV joins, the pieces are read twice: the first pass reads every piece's samples
// and places the pieces on one timeline, so the sample tables can be written before the media
// data; the second pass copies the samples. Pieces follow each other on their own timestamps
// while those go on; after a discontinuity, or where a piece's time steps back, the piece is
// placed right after the one before. A separate audio rendition is read from its own pieces on
// the same clock as the video.
#pragma once

#include "flv/ByteIo.h"

#include <cstdint>
#include <functional>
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

// Writes the MP4 file of `main` (its video, and its audio unless `audio` is given) and of
// `audio`'s audio. Returns the bytes written. Throws MediaError for pieces that cannot be read
// or joined, flv::IoError when a piece changes between the passes or the output fails.
std::uint64_t JoinPiecesToMp4(const PieceList& main, const PieceList* audio, flv::FileWriter& out);

}  // namespace flvgrab::hls
