// A stream named by an HLS playlist, as a video of the engine's run: its pieces (and keys and
// initialization sections) are the video's files, fetched by the Scheduler like FLV segments,
// and its join is the program's own (hls::PiecesJoin) into NAME.flv or NAME.mp4, as the run
// asks; a run asking for FLV gets NAME.mp4 when FLV cannot carry the stream's codecs, and the
// video's JoinNote says why.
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
// own (its length known before it answers). Keys are read and pieces decrypted at the join
// only, so pieces on disk stay as the server sent them. The joined file is written as
// NAME.flv.part (or NAME.mp4.part) and linked to its name when whole; a file already under that
// name is never replaced. The pieces, keys and
// playlists go after a join that produced its file, when asked (VideoPlan::deleteAfterJoin);
// the record stays, as for every video.
#pragma once

#include "engine/FolderRun.h"
#include "hls/Playlist.h"

#include <filesystem>
#include <functional>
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

// A stream the parsing service resolved from a page: the page (UTF-8) and the quality digit
// asked of the service are its identity, as for segment videos, so a later run of the page takes
// up its kept playlists even when the playlist's address carries a new token. Empty page: the
// stream is its playlist's address.
struct StreamOrigin {
    std::string page;
    std::string qualityDigit;
};

// How a resolved video's rows (UTF-8 addresses, in answer order) are downloaded: as segments
// (no row names a playlist), as a stream (its one row is a playlist, by its ".m3u8" path), or
// not at all (a playlist among other rows, or several playlists: which one the video is, or
// how they go together, the answer does not say) with `problem` saying so.
struct StreamRows {
    enum class Kind { Segments, Stream, Refused };
    Kind kind = Kind::Segments;
    std::string problem;  // UTF-8, for Refused
};
StreamRows KindOfRows(const std::vector<std::string>& addresses);

// The variant choice for a quality digit asked of the parsing service: "2" (high) is "hd",
// "0" (standard) is "sd"; anything else the lowest bandwidth.
std::string StreamQualityFor(const std::string& qualityDigit);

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
FolderVideo AddStream(FolderRun& run, const StreamRequest& request,
                      const StreamOrigin& origin = {});

// The same in the batch layout: every file in `folder` (made when missing), named after `base`
// (a safe name part): the pieces BASE0.ts BASE1.ts ... (BASEkey0.bin, BASEinit0.mp4, BASEa0.ts
// for keys, initialization sections and the audio rendition), BASE.m3u8, BASE.flvgrab-stream,
// the record, and the joined BASE.mp4. BASE(2), BASE(3) ... when the name's files are another
// video's (UseOfName) or `takenInRun` refuses them. `folder` in the result is `folder`.
FolderVideo AddFlatStream(const std::filesystem::path& folder, const std::string& base,
                          const StreamRequest& request, const StreamOrigin& origin,
                          JoinFormat format, bool continueEarlierWork,
                          const std::function<bool(const VideoPlan&)>& takenInRun);

// The variants of the playlist at `address` for a listing; `problem` says why there are none
// to list (a media playlist has none: `media` is then true).
struct StreamVariants {
    hls::MasterPlaylist master;
    bool media = false;
    std::string problem;
};
StreamVariants ReadStreamVariants(const std::string& address, int retries = kStandardRetries);

}  // namespace flvgrab
