// Reading the pieces of an HLS stream in fragmented MP4: the initialization section (moov with
// its tracks' sample descriptions) and a piece of moof/mdat pairs, as the samples an MP4 file
// holds. H.264 video, AAC or MP3 audio; other codecs are refused by name.
#pragma once

#include "hls/TsReader.h"

namespace flvgrab::hls {

// Reads one fragmented-MP4 piece after its initialization section. Times in 90 kHz ticks, as
// from MPEG-TS. Throws MediaError.
MediaPiece ReadMp4Piece(std::string_view init, std::string_view bytes, const std::string& name,
                        StreamChoice choice = {});

}  // namespace flvgrab::hls
