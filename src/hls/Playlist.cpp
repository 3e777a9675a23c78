/*
 * Parses HLS playlist text into either a master playlist of variants and audio renditions or a
 * media playlist of pieces. Every address is resolved against the playlist's own address through
 * libcurl's URL parser. ParsePlaylist splits the text into trimmed lines, checks for #EXTM3U and
 * picks ReadMaster or ReadMedia by which tags appear. ReadMedia walks the lines with state set by
 * tags for the next address line: some values hold for that piece only, others until a later tag
 * changes them. Attributes parses tags' comma-separated attribute lists, and ChooseVariant and
 * AudioFor pick from a parsed master playlist.
 */
#include "hls/Playlist.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

namespace flvgrab::hls {

namespace {

// Strips spaces and tabs from both ends and a trailing '\r', so CRLF lines compare equal to LF
// lines.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Accepts only a whole unsigned decimal string: "12" gives 12, while "", "12a", "-1" and values
// above 2^64-1 give nullopt.
std::optional<std::uint64_t> ReadNumber(std::string_view s) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

// An attribute list: NAME=VALUE pairs split by commas outside quoted strings. Quoted values are
// kept without their quotes.
class Attributes {
  public:
    explicit Attributes(std::string_view list) {
        std::size_t i = 0;
        while (i < list.size()) {
            // A trailing name without '=' ends the list and is dropped.
            std::size_t eq = list.find('=', i);
            if (eq == std::string_view::npos) break;
            std::string name(Trim(list.substr(i, eq - i)));
            std::size_t j = eq + 1;
            std::string value;
            // A quoted value runs to the next quote, or to the end when unclosed, and may hold
            // commas. Anything between the closing quote and the next comma is dropped; e.g.
            // URI="a,b"x,IV=1 gives URI a,b and IV 1.
            if (j < list.size() && list[j] == '"') {
                std::size_t close = list.find('"', j + 1);
                if (close == std::string_view::npos) close = list.size();
                value = list.substr(j + 1, close - j - 1);
                j = close + 1;
                std::size_t comma = list.find(',', j);
                j = comma == std::string_view::npos ? list.size() : comma + 1;
            } else {
                std::size_t comma = list.find(',', j);
                if (comma == std::string_view::npos) comma = list.size();
                // Unquoted values end at the next comma and are trimmed.
                value = Trim(list.substr(j, comma - j));
                j = comma + 1;
            }
            pairs_.emplace_back(std::move(name), std::move(value));
            i = j;
        }
    }

    // When a name repeats, its first pair wins.
    std::optional<std::string> Get(std::string_view name) const {
        for (const auto& [n, v] : pairs_) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
    // Missing and empty values both read as "".
    std::string Text(std::string_view name) const { return Get(name).value_or(""); }

  private:
    std::vector<std::pair<std::string, std::string>> pairs_;
};

// "LENGTH[@OFFSET]"; the offset is nullopt when not given.
std::pair<std::uint64_t, std::optional<std::uint64_t>> ReadRange(std::string_view s,
                                                                 std::string_view what) {
    // e.g. "1000@200" gives length 1000 and offset 200, and "1000" gives length 1000 and no
    // offset; an unreadable offset makes the whole range unreadable.
    std::size_t at = s.find('@');
    std::optional<std::uint64_t> length = ReadNumber(Trim(s.substr(0, at)));
    std::optional<std::uint64_t> offset;
    if (at != std::string_view::npos) {
        offset = ReadNumber(Trim(s.substr(at + 1)));
        if (!offset) length.reset();
    }
    if (!length) throw PlaylistError("the playlist has an unreadable " + std::string(what));
    return {*length, offset};
}

// "0x" and 32 hexadecimal digits, as 16 bytes.
std::string ReadIv(std::string_view s) {
    // The 0x prefix is optional; shorter digit strings are padded with leading zeros, so "0x1"
    // gives fifteen zero bytes and a final 1.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
    if (s.size() > 32 || s.empty()) {
        throw PlaylistError("the playlist's key has an unreadable IV: " + std::string(s));
    }
    std::string digits = std::string(32 - s.size(), '0') + std::string(s);
    std::string iv(16, '\0');
    for (std::size_t i = 0; i < 16; ++i) {
        unsigned value = 0;
        auto [end, ec] =
            std::from_chars(digits.data() + 2 * i, digits.data() + 2 * i + 2, value, 16);
        // Each pair of hexadecimal digits becomes one byte; any other character is refused.
        if (ec != std::errc() || end != digits.data() + 2 * i + 2) {
            throw PlaylistError("the playlist's key has an unreadable IV: " + std::string(s));
        }
        iv[i] = static_cast<char>(value);
    }
    return iv;
}

// The IV that HLS uses when a key gives none: the media sequence number, big-endian, in the last 8
// bytes. E.g. 258 gives bytes 14 and 15 of 1 and 2, with the rest zero.
std::string SequenceIv(std::uint64_t sequence) {
    std::string iv(16, '\0');
    for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<char>(sequence >> (8 * i));
    return iv;
}

// ivGiven tells ReadMedia whether to keep the key's IV or compute one for each piece from its
// sequence number.
struct KeyTag {
    Key key;
    bool ivGiven = false;
};

KeyTag ReadKey(const Attributes& a, std::string_view base) {
    std::string method = a.Text("METHOD");
    // A missing KEYFORMAT counts as identity, the only format accepted.
    std::string format = a.Get("KEYFORMAT").value_or("identity");
    KeyTag tag;
    // METHOD=NONE returns a default tag, which in ReadMedia replaces any earlier key for the
    // pieces that follow.
    if (method == "NONE") return tag;
    if (method == "SAMPLE-AES" || method == "SAMPLE-AES-CTR") {
        throw PlaylistError("the stream is encrypted with " + method +
                            " (protected content), which this program cannot download");
    }
    // A missing METHOD reads as "" and is refused here as unknown.
    if (method != "AES-128") {
        throw PlaylistError("the stream is encrypted with an unknown method: " + method);
    }
    if (format != "identity") {
        throw PlaylistError("the stream's key comes in the format \"" + format +
                            "\" (protected content), which this program cannot use");
    }
    std::optional<std::string> uri = a.Get("URI");
    if (!uri || uri->empty()) throw PlaylistError("the playlist's AES-128 key has no address");
    tag.key.method = Key::Method::kAes128;
    tag.key.address = ResolveAddress(base, *uri);
    if (std::optional<std::string> iv = a.Get("IV")) {
        tag.key.iv = ReadIv(*iv);
        tag.ivGiven = true;
    }
    return tag;
}

// The text after the first colon of a tag, or empty when there is none; e.g. "#EXTINF:4.0," gives
// "4.0,".
std::string_view Value(std::string_view line) {
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
}

MasterPlaylist ReadMaster(const std::vector<std::string_view>& lines, std::string_view base) {
    MasterPlaylist master;
    // The last #EXT-X-STREAM-INF waits for the next address line, which takes its attributes. A
    // second tag before any address replaces the first, and address lines with nothing pending are
    // ignored.
    std::optional<Attributes> pending;
    for (std::string_view line : lines) {
        if (StartsWith(line, "#EXT-X-STREAM-INF:")) {
            pending.emplace(Value(line));
        } else if (StartsWith(line, "#EXT-X-MEDIA:")) {
            Attributes a(Value(line));
            // Only AUDIO renditions are kept; one without a URI keeps an empty address, which
            // AudioFor treats as unusable.
            if (a.Text("TYPE") != "AUDIO") continue;
            AudioRendition r;
            r.group = a.Text("GROUP-ID");
            r.name = a.Text("NAME");
            r.language = a.Text("LANGUAGE");
            r.isDefault = a.Text("DEFAULT") == "YES";
            if (std::optional<std::string> uri = a.Get("URI"))
                r.address = ResolveAddress(base, *uri);
            master.audio.push_back(std::move(r));
        } else if (!line.empty() && line[0] != '#' && pending) {
            Variant v;
            v.address = ResolveAddress(base, line);
            // An unreadable BANDWIDTH counts as 0, which makes that variant the lowest for
            // ChooseVariant.
            v.bandwidth = ReadNumber(pending->Text("BANDWIDTH")).value_or(0);
            std::string resolution = pending->Text("RESOLUTION");
            // e.g. "1280x720" gives 1280 by 720; unreadable parts, or sides of 100000 or more,
            // leave the variant's width and height unset by this code.
            std::size_t x = resolution.find_first_of("xX");
            if (x != std::string::npos) {
                std::optional<std::uint64_t> w =
                    ReadNumber(std::string_view(resolution).substr(0, x));
                std::optional<std::uint64_t> h =
                    ReadNumber(std::string_view(resolution).substr(x + 1));
                if (w && h && *w < 100000 && *h < 100000) {
                    v.width = static_cast<int>(*w);
                    v.height = static_cast<int>(*h);
                }
            }
            v.codecs = pending->Text("CODECS");
            v.audioGroup = pending->Text("AUDIO");
            master.variants.push_back(std::move(v));
            pending.reset();
        }
    }
    // ChooseVariant dereferences the variant it picks, so a master without variants is refused
    // here.
    if (master.variants.empty()) throw PlaylistError("the master playlist lists no variants");
    return master;
}

MediaPlaylist ReadMedia(const std::vector<std::string_view>& lines, std::string_view base) {
    MediaPlaylist media;
    bool ended = false;
    bool vod = false;
    // The media sequence number of the next piece; it stays 0 unless #EXT-X-MEDIA-SEQUENCE comes
    // before the first piece.
    std::uint64_t sequence = 0;
    // key and map hold for every following piece until a later tag changes them, while the values
    // below are reset after each address line.
    KeyTag key;
    std::optional<InitSection> map;
    // What applies to the next piece.
    std::optional<double> duration;
    bool ranged = false;
    std::uint64_t rangeLength = 0;
    std::optional<std::uint64_t> rangeOffset;
    bool discontinuity = false;
    // Where the previous piece's range ended, for a range without an offset.
    std::string lastRangeAddress;
    std::uint64_t lastRangeEnd = 0;
    bool started = false;

    for (std::string_view line : lines) {
        if (line.empty()) continue;
        // Any line not starting with '#' is a piece address and takes what the preceding tags set.
        if (line[0] != '#') {
            if (!duration) throw PlaylistError("the playlist names a piece without #EXTINF");
            Piece piece;
            piece.address = ResolveAddress(base, line);
            piece.duration = *duration;
            piece.discontinuity = discontinuity;
            piece.sequence = sequence;
            piece.key = key.key;
            // Without an explicit IV, each AES-128 piece gets one from its own sequence number.
            if (piece.key.method == Key::Method::kAes128 && !key.ivGiven) {
                piece.key.iv = SequenceIv(sequence);
            }
            piece.map = map;
            // e.g. 500@0 and then 300 for the same address give 500 bytes at 0 and 300 bytes at
            // 500; a piece without a range breaks the chain.
            if (ranged) {
                std::uint64_t offset = 0;
                if (rangeOffset) {
                    offset = *rangeOffset;
                } else if (piece.address == lastRangeAddress) {
                    offset = lastRangeEnd;
                } else {
                    throw PlaylistError(
                        "the playlist gives a byte range without an offset for a piece that does "
                        "not follow a range of the same file");
                }
                piece.range = ByteRange{offset, rangeLength};
                lastRangeAddress = piece.address;
                lastRangeEnd = offset + rangeLength;
            } else {
                lastRangeAddress.clear();
            }
            media.pieces.push_back(std::move(piece));
            ++sequence;
            started = true;
            duration.reset();
            ranged = false;
            discontinuity = false;
        } else if (StartsWith(line, "#EXTINF:")) {
            std::string_view v = Value(line);
            // Only the number before the comma counts; the title after it is ignored.
            v = Trim(v.substr(0, v.find(',')));
            char* end = nullptr;
            std::string text(v);
            double d = std::strtod(text.c_str(), &end);
            // !(d >= 0) refuses negative durations and NaN; e.g. "4.5" is read and "4.5s" is
            // refused.
            if (text.empty() || end != text.c_str() + text.size() || !(d >= 0)) {
                throw PlaylistError("the playlist has an unreadable #EXTINF duration: " + text);
            }
            duration = d;
        } else if (StartsWith(line, "#EXT-X-BYTERANGE:")) {
            std::tie(rangeLength, rangeOffset) = ReadRange(Trim(Value(line)), "#EXT-X-BYTERANGE");
            ranged = true;
        } else if (StartsWith(line, "#EXT-X-DISCONTINUITY") &&
                   !StartsWith(line, "#EXT-X-DISCONTINUITY-SEQUENCE")) {
            discontinuity = true;
        } else if (StartsWith(line, "#EXT-X-MEDIA-SEQUENCE:")) {
            std::optional<std::uint64_t> n = ReadNumber(Trim(Value(line)));
            if (!n) throw PlaylistError("the playlist has an unreadable #EXT-X-MEDIA-SEQUENCE");
            // A media sequence tag that comes after the first piece is read but ignored.
            if (!started) sequence = *n;
        } else if (StartsWith(line, "#EXT-X-KEY:")) {
            key = ReadKey(Attributes(Value(line)), base);
        } else if (StartsWith(line, "#EXT-X-MAP:")) {
            Attributes a(Value(line));
            std::optional<std::string> uri = a.Get("URI");
            if (!uri) throw PlaylistError("the playlist's #EXT-X-MAP has no address");
            InitSection init;
            init.address = ResolveAddress(base, *uri);
            if (std::optional<std::string> r = a.Get("BYTERANGE")) {
                auto [length, offset] = ReadRange(*r, "#EXT-X-MAP byte range");
                // A map range without an offset starts at byte 0.
                init.range = ByteRange{offset.value_or(0), length};
            }
            map = std::move(init);
        } else if (StartsWith(line, "#EXT-X-ENDLIST")) {
            ended = true;
        } else if (StartsWith(line, "#EXT-X-PLAYLIST-TYPE:")) {
            vod = Trim(Value(line)) == "VOD";
        }
    }
    // A playlist must be marked ended or VOD. This is checked before the empty check, so an empty
    // playlist without either mark reports the live-stream error.
    if (!ended && !vod) {
        throw PlaylistError(
            "the playlist is of a live stream (it has no #EXT-X-ENDLIST): it has no end to "
            "download");
    }
    if (media.pieces.empty()) throw PlaylistError("the playlist lists no pieces");
    return media;
}

}  // namespace

// The sum of the #EXTINF durations, in seconds as the playlist gives them.
double MediaPlaylist::Duration() const {
    double total = 0;
    for (const Piece& p : pieces) total += p.duration;
    return total;
}

// The DEFAULT=YES rendition of the variant's audio group, else the group's first. Gives nullptr
// for no group, no match, or a chosen rendition without a URI, even if another rendition in the
// group has one.
const AudioRendition* MasterPlaylist::AudioFor(const Variant& variant) const {
    if (variant.audioGroup.empty()) return nullptr;
    const AudioRendition* first = nullptr;
    for (const AudioRendition& r : audio) {
        if (r.group != variant.audioGroup) continue;
        if (r.isDefault) return r.address.empty() ? nullptr : &r;
        if (!first) first = &r;
    }
    return first && !first->address.empty() ? first : nullptr;
}

Playlist ParsePlaylist(std::string_view text, std::string_view address) {
    // A UTF-8 byte-order mark is skipped before the #EXTM3U check.
    if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Splits on '\n'; with Trim removing '\r', CRLF and LF playlists read alike, and blank
        // lines stay as empty views.
        std::size_t end = text.find('\n');
        lines.push_back(Trim(text.substr(0, end)));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    auto first =
        std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
    if (first == lines.end() || *first != "#EXTM3U") {
        throw PlaylistError("this is not an HLS playlist (it does not start with #EXTM3U)");
    }
    bool master = false;
    bool media = false;
    // The kind is judged by any STREAM-INF or EXTINF line anywhere; a playlist with neither is
    // read as a media playlist and fails there.
    for (std::string_view line : lines) {
        master = master || StartsWith(line, "#EXT-X-STREAM-INF:");
        media = media || StartsWith(line, "#EXTINF:");
    }
    if (master && media) {
        throw PlaylistError("the playlist lists both variants and pieces, which is not allowed");
    }
    if (master) return ReadMaster(lines, address);
    return ReadMedia(lines, address);
}

// "hd" takes the highest bandwidth and "sd" the highest among variants 1 to 480 lines tall;
// anything else, or "sd" with no such variant, takes the lowest. Among equal bandwidths the first
// listed wins, and the variant list must not be empty.
const Variant& ChooseVariant(const MasterPlaylist& master, std::string_view quality) {
    const std::vector<Variant>& v = master.variants;
    auto byBandwidth = [](const Variant& a, const Variant& b) { return a.bandwidth < b.bandwidth; };
    if (quality == "hd") return *std::max_element(v.begin(), v.end(), byBandwidth);
    if (quality == "sd") {
        const Variant* best = nullptr;
        for (const Variant& x : v) {
            if (x.height > 0 && x.height <= 480 && (!best || best->bandwidth < x.bandwidth)) {
                best = &x;
            }
        }
        if (best) return *best;
    }
    return *std::min_element(v.begin(), v.end(), byBandwidth);
}

std::string ResolveAddress(std::string_view base, std::string_view reference) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) throw std::bad_alloc();
    // Schemes that libcurl does not handle, and spaces in addresses, are accepted.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
    std::string b(base);
    std::string r(reference);
    // The base is set first so that setting a relative reference on the same handle resolves it
    // against the base, while an absolute reference replaces it.
    if (!b.empty() && curl_url_set(url.get(), CURLUPART_URL, b.c_str(), flags) != CURLUE_OK) {
        b.clear();
    }
    // A relative reference with no usable base cannot be set and is refused.
    if (curl_url_set(url.get(), CURLUPART_URL, r.c_str(), flags) != CURLUE_OK) {
        throw PlaylistError("the playlist names an address that cannot be read: " + r);
    }
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) {
        throw PlaylistError("the playlist names an address that cannot be read: " + r);
    }
    std::string resolved(out);
    // The string from curl_url_get belongs to libcurl and is freed with curl_free, after being
    // copied into resolved.
    curl_free(out);
    return resolved;
}

}  // namespace flvgrab::hls
