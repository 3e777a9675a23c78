// A stream named by an HLS playlist, as a video of the engine's run: its pieces (and keys and
// initialization sections) are the video's files, fetched by the Scheduler like FLV segments,
// and its join is the program's own (hls::JoinPiecesToMp4) into NAME.mp4.
//
//   FolderRun run(parent);
//   FolderVideo v = AddStream(run, {address, "hd", name});  // v.problem: refused, nothing made
//   ... a Scheduler runs v.video; Succeeded(v.video->State()) judges it ...
//
// The folder PARENT/NAME holds, beside the pieces:
//  - NAME.m3u8 (and NAME.audio.m3u8 for a separate audio rendition): the media playlists as
//    first read, byte for byte;
//  - NAME.flvgrab-stream: the address asked for, the quality, and the addresses those
//    playlists came from (their pieces' addresses are relative to them).
// A later run of the same address and quality reads these, not the server's playlists, so it
// fetches the same pieces even when the server now names them with other tokens. Everything is
// refused before anything is made: a playlist that cannot be fetched or read, a live one,
// encryption other than AES-128. A byte-range piece is fetched as its range, a file of its
// own (its length known before it answers). Keys are read and pieces decrypted at the join only, so
// pieces on disk stay as the server sent them. NAME.mp4 is written as NAME.mp4.part and
// renamed when whole; a file already under that name is never replaced. The pieces, keys and
// playlists go after a join that produced its file, when asked (VideoPlan::deleteAfterJoin);
// the record stays, as for every video.
#pragma once

#include "engine/FolderRun.h"
#include "hls/Playlist.h"

#include <string>
#include <vector>

namespace flvgrab {

inline constexpr char kStreamIndexExtension[] = ".flvgrab-stream";

struct StreamRequest {
    std::string address;             // UTF-8 playlist address, master or media
    std::string quality;             // for a master: "hd", "sd", else the lowest bandwidth
    std::string name;                // UTF-8; made safe like a title. Empty: StreamNameFor(address)
    int retries = kStandardRetries;  // for the playlists
};

// The name a stream takes from its playlist's address: the file's name without its ending, or
// the folder's name above it when the file has a name every stream has (index, master ...).
std::string StreamNameFor(const std::string& address);

// True when `address` names a playlist by its path (".m3u8", any case, before the query).
bool LooksLikePlaylistAddress(const std::string& address);
// True for the content types that playlists are served with.
bool IsPlaylistContentType(const std::string& contentType);

// Names the stream's folder, reads its playlists (kept ones of an earlier run of the same
// address and quality, else the server's), makes the folder, keeps the playlists there and
// prepares the video. A refused stream has `problem` set, no video, and nothing made.
FolderVideo AddStream(FolderRun& run, const StreamRequest& request);

// The variants of the playlist at `address` for a listing; `problem` says why there are none
// to list (a media playlist has none: `media` is then true).
struct StreamVariants {
    hls::MasterPlaylist master;
    bool media = false;
    std::string problem;
};
StreamVariants ReadStreamVariants(const std::string& address, int retries = kStandardRetries);

}  // namespace flvgrab
