// HLS playlists (RFC 8216): a master playlist lists variants of one video, a media playlist
// lists the pieces of one of them. Only complete (video on demand) playlists are accepted: a
// live one has no end yet, so no file can be made of it.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flvgrab::hls {

// The playlist cannot be used; the message says why, for the user.
class PlaylistError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A part of a resource: `length` bytes from `offset`.
struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct Key {
    enum class Method { kNone, kAes128 };
    Method method = Method::kNone;
    std::string address;  // of the 16-byte key, resolved
    std::string iv;       // 16 bytes
    friend bool operator==(const Key&, const Key&) = default;
};

// The initialization section of fragmented MP4 pieces.
struct InitSection {
    std::string address;
    std::optional<ByteRange> range;
    friend bool operator==(const InitSection&, const InitSection&) = default;
};

struct Piece {
    std::string address;  // resolved against the playlist's address
    double duration = 0;  // seconds, as EXTINF states
    std::optional<ByteRange> range;
    bool discontinuity = false;      // timestamps may start afresh here
    std::uint64_t sequence = 0;      // media sequence number
    Key key;                         // METHOD=NONE when not encrypted
    std::optional<InitSection> map;  // fragmented MP4
};

struct MediaPlaylist {
    std::vector<Piece> pieces;
    double Duration() const;
};

// An EXT-X-MEDIA rendition of TYPE=AUDIO.
struct AudioRendition {
    std::string group;
    std::string name;
    std::string language;
    std::string address;  // empty: the audio is in the variant's own pieces
    bool isDefault = false;
};

struct Variant {
    std::string address;
    std::uint64_t bandwidth = 0;
    int width = 0;  // 0: not stated
    int height = 0;
    std::string codecs;
    std::string audioGroup;
};

struct MasterPlaylist {
    std::vector<Variant> variants;
    std::vector<AudioRendition> audio;

    // The rendition a variant plays its audio from: the group's default one (else its first);
    // nullptr when the audio is muxed into the variant's pieces.
    const AudioRendition* AudioFor(const Variant& variant) const;
};

using Playlist = std::variant<MasterPlaylist, MediaPlaylist>;

// Reads a playlist fetched from `address`. Throws PlaylistError for text that is not a
// playlist, a live playlist, and encryption this program cannot undo.
Playlist ParsePlaylist(std::string_view text, std::string_view address);

// The variant for a quality: "hd" the highest bandwidth, "sd" the highest bandwidth at most
// 480 lines high (a variant of unstated height does not count), anything else the lowest. The
// master must have variants.
const Variant& ChooseVariant(const MasterPlaylist& master, std::string_view quality);

// `reference` resolved against `base` (RFC 3986), the query string kept. Throws PlaylistError
// when neither gives an absolute address.
std::string ResolveAddress(std::string_view base, std::string_view reference);

}  // namespace flvgrab::hls
