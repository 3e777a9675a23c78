// Helpers for the HLS tests: streams made by ffmpeg's HLS muxer (cached in the build tree), and
// their pieces loaded from disk the way a download leaves them.
#pragma once

#include "hls/HlsJoin.h"
#include "hls/Playlist.h"

#include <filesystem>
#include <string>

namespace flvgrab::test {

// A folder with an HLS stream made by ffmpeg, made on first use:
//   av        H.264 (with B-frames) + AAC, 160x120, 25 fps, 44.1 kHz; 4 s in pieces of 1 s
//   mp3       H.264 + MP3
//   aes       like av, encrypted with AES-128 (key.bin beside the playlist)
//   single    like av, one file indexed by byte ranges
//   fmp4      like av, in fragmented MP4 pieces after an initialization section
//   late      like av, its timestamps starting 1000 s later
//   wrap      like av, its timestamps wrapping around (past 2^33 ticks) in the second piece
//   rendition video.m3u8 (video alone) and audio.m3u8 (audio alone) from one run
//   mpeg2     MPEG-2 video + AC-3, which MP4 does not take from us
//   mp3-48k   like mp3 at 48 kHz (FLV states it as 44.1 kHz; decoders read the frames)
//   mp3-32k   like mp3 at 32 kHz, a rate FLV cannot state
//   mp2       H.264 + MPEG-1 layer 2 audio, which MP4 takes and FLV does not
//   wide      like av at 320x180 with AAC at 48 kHz: another SPS, PPS and AudioSpecificConfig
// The media playlist is index.m3u8 except for rendition.
std::filesystem::path HlsFixture(const std::string& kind);

// The playlist in `file` (master or media), its addresses those of files beside it.
hls::Playlist ReadLocalAny(const std::filesystem::path& file);
// The media playlist in `file`.
hls::MediaPlaylist ReadLocalPlaylist(const std::filesystem::path& file);
// The file a "file://" address of such a playlist names.
std::filesystem::path LocalFile(const std::string& address);

// The pieces of a local playlist, read (and decrypted) from disk.
hls::PieceList LocalPieces(const hls::MediaPlaylist& playlist);

// Joins into `output`, FLV when its name ends in ".flv", else MP4; returns the error message,
// empty on success.
std::string JoinToFile(const hls::PieceList& main, const hls::PieceList* audio,
                       const std::filesystem::path& output);

}  // namespace flvgrab::test
