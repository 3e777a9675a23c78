/*
 * Exercises the HLS playlist parser from raw text to typed results: ParsePlaylist gives either a
 * MediaPlaylist of pieces or a MasterPlaylist of variants and audio renditions, with addresses
 * resolved against the playlist's own address as ResolveAddress does. The media tests trace how
 * tags written before a URI line (durations, byte ranges, keys, init maps, discontinuities) attach
 * to that piece and which of them carry over to later pieces. Each refusal is checked by words its
 * PlaylistError message must contain. The master tests cover variant attributes, ChooseVariant by
 * quality name, and the default audio rendition found through AudioFor.
 */
#include "hls/Playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab::hls {
namespace {

constexpr const char* kBase = "http://cdn.test/v/1/index.m3u8?token=abc";

// EXPECT_TRUE is used because ASSERT_* cannot return a value. If the parse gives the other kind,
// std::get throws std::bad_variant_access and the test fails there.
MediaPlaylist Media(const std::string& text) {
    Playlist p = ParsePlaylist(text, kBase);
    EXPECT_TRUE(std::holds_alternative<MediaPlaylist>(p));
    return std::get<MediaPlaylist>(p);
}

MasterPlaylist Master(const std::string& text) {
    Playlist p = ParsePlaylist(text, "http://cdn.test/v/master.m3u8");
    EXPECT_TRUE(std::holds_alternative<MasterPlaylist>(p));
    return std::get<MasterPlaylist>(p);
}

struct ResolveCase {
    const char* base;
    const char* reference;
    const char* expected;
};

// The reference's own query is kept, the base's is dropped, ".." climbs one folder from /v/1/, a
// leading "/" keeps only scheme and host, "//" keeps only the scheme, and the port 8443 survives.
TEST(HlsAddress, ResolvesAgainstThePlaylistKeepingQueries) {
    const ResolveCase cases[] = {
        {kBase, "seg0.ts", "http://cdn.test/v/1/seg0.ts"},
        {kBase, "seg0.ts?sig=1&e=2", "http://cdn.test/v/1/seg0.ts?sig=1&e=2"},
        {kBase, "../2/seg.ts", "http://cdn.test/v/2/seg.ts"},
        {kBase, "/root/seg.ts", "http://cdn.test/root/seg.ts"},
        {kBase, "//other.test/a.ts", "http://other.test/a.ts"},
        {kBase, "https://abs.test/x/y.ts?q=1", "https://abs.test/x/y.ts?q=1"},
        {"https://h.test:8443/a/b/c.m3u8", "d/e.ts", "https://h.test:8443/a/b/d/e.ts"},
    };
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(ResolveAddress(c.base, c.reference), c.expected) << c.reference;
    }
    // Resolving against an empty base is refused with a PlaylistError.
    EXPECT_THROW(ResolveAddress("", "seg0.ts"), PlaylistError);
}

// Media sequence 7 numbers the pieces 7, 8 and 9. The total 4 + 3.5 + 1 = 8.5 is the sum of the
// EXTINF durations. The CRLF line ends, the EXTINF title and the plain comment line must not
// disturb parsing.
TEST(HlsMedia, PiecesWithDurationsSequenceAndAddresses) {
    MediaPlaylist m = Media(
        "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:4\r\n#EXT-X-MEDIA-SEQUENCE:7\r\n"
        "#EXTINF:4.000,\r\nseg7.ts\r\n# a comment\r\n#EXTINF:3.5,title\r\n"
        "https://abs.test/seg8.ts?x=1\r\n#EXT-X-DISCONTINUITY\r\n#EXTINF:1,\r\nseg9.ts\r\n"
        "#EXT-X-ENDLIST\r\n");
    ASSERT_EQ(m.pieces.size(), 3u);
    EXPECT_EQ(m.pieces[0].address, "http://cdn.test/v/1/seg7.ts");
    EXPECT_EQ(m.pieces[1].address, "https://abs.test/seg8.ts?x=1");
    EXPECT_EQ(m.pieces[0].sequence, 7u);
    EXPECT_EQ(m.pieces[2].sequence, 9u);
    EXPECT_DOUBLE_EQ(m.pieces[1].duration, 3.5);
    EXPECT_DOUBLE_EQ(m.Duration(), 8.5);
    EXPECT_FALSE(m.pieces[0].discontinuity);
    EXPECT_FALSE(m.pieces[1].discontinuity);
    // #EXT-X-DISCONTINUITY marks only the piece whose URI follows it.
    EXPECT_TRUE(m.pieces[2].discontinuity);
    EXPECT_EQ(m.pieces[0].key.method, Key::Method::kNone);
    EXPECT_FALSE(m.pieces[0].range);
}

// A BYTERANGE without "@offset" starts where the previous piece of the same file ended: 0 + 1000 =
// 1000, then 1000 + 500 = 1500. An explicit @5000 restarts the count, and other.ts has no range.
TEST(HlsMedia, ByteRangesFollowEachOtherInOneFile) {
    MediaPlaylist m = Media(
        "#EXTM3U\n#EXT-X-VERSION:4\n#EXTINF:2,\n#EXT-X-BYTERANGE:1000@0\nall.ts\n"
        "#EXTINF:2,\n#EXT-X-BYTERANGE:500\nall.ts\n#EXTINF:2,\n#EXT-X-BYTERANGE:700\nall.ts\n"
        "#EXTINF:2,\n#EXT-X-BYTERANGE:10@5000\nall.ts\n#EXTINF:2,\nother.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(m.pieces.size(), 5u);
    EXPECT_EQ(m.pieces[0].range, (ByteRange{0, 1000}));
    EXPECT_EQ(m.pieces[1].range, (ByteRange{1000, 500}));
    EXPECT_EQ(m.pieces[2].range, (ByteRange{1500, 700}));
    EXPECT_EQ(m.pieces[3].range, (ByteRange{5000, 10}));
    EXPECT_FALSE(m.pieces[4].range);
}

// Each EXT-X-KEY applies to every following piece until the next one. METHOD=NONE turns encryption
// off again.
TEST(HlsMedia, KeysApplyUntilTheNextWithTheirIv) {
    MediaPlaylist m = Media(
        "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:258\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"key1.bin?k=1\",IV=0x000102030405060708090A0B0C0D0E0F\n"
        "#EXTINF:2,\na.ts\n"
        "#EXT-X-KEY:METHOD=AES-128,URI=\"https://keys.test/k2\",KEYFORMAT=\"identity\"\n"
        "#EXTINF:2,\nb.ts\n#EXTINF:2,\nc.ts\n#EXT-X-KEY:METHOD=NONE\n#EXTINF:2,\nd.ts\n"
        "#EXT-X-ENDLIST\n");
    ASSERT_EQ(m.pieces.size(), 4u);
    const Key& k0 = m.pieces[0].key;
    EXPECT_EQ(k0.method, Key::Method::kAes128);
    EXPECT_EQ(k0.address, "http://cdn.test/v/1/key1.bin?k=1");
    EXPECT_EQ(k0.iv,
              std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16));
    // No IV: the media sequence number, big-endian in 16 bytes.
    EXPECT_EQ(m.pieces[1].key.address, "https://keys.test/k2");
    // Sequences start at 258, so b.ts is 259 = 0x0103 and c.ts is 260 = 0x0104. Their IV is that
    // number in the last two of the 16 bytes.
    EXPECT_EQ(m.pieces[1].key.iv, std::string(14, '\0') + "\x01\x03");
    EXPECT_EQ(m.pieces[2].key.iv, std::string(14, '\0') + "\x01\x04");
    EXPECT_EQ(m.pieces[3].key.method, Key::Method::kNone);
}

// An EXT-X-MAP applies to the pieces after it. Its BYTERANGE "720@0" gives {0, 720}, and a MAP
// without BYTERANGE has no range.
TEST(HlsMedia, InitSectionWithItsRange) {
    MediaPlaylist m = Media(
        "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
        "#EXTINF:2,\nseg1.m4s\n#EXT-X-MAP:URI=\"init2.mp4\"\n#EXTINF:2,\nseg2.m4s\n"
        "#EXT-X-ENDLIST\n");
    ASSERT_EQ(m.pieces.size(), 2u);
    ASSERT_TRUE(m.pieces[0].map);
    EXPECT_EQ(m.pieces[0].map->address, "http://cdn.test/v/1/init.mp4");
    EXPECT_EQ(m.pieces[0].map->range, (ByteRange{0, 720}));
    ASSERT_TRUE(m.pieces[1].map);
    EXPECT_EQ(m.pieces[1].map->address, "http://cdn.test/v/1/init2.mp4");
    EXPECT_FALSE(m.pieces[1].map->range);
}

// Without EXT-X-ENDLIST a playlist is refused as live unless PLAYLIST-TYPE is VOD.
TEST(HlsMedia, VodTypeWithoutEndListIsComplete) {
    EXPECT_EQ(Media("#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2,\na.ts\n").pieces.size(), 1u);
}

struct RefusalCase {
    const char* text;
    const char* words;  // the message names this
};

// Covers non-playlists, live or EVENT lists, SAMPLE-AES or non-identity key formats, a key without
// URI or with a bad IV, a first byte range with no offset and nothing to follow, unreadable or
// missing EXTINF, and empty or mixed playlists.
TEST(HlsPlaylist, RefusesWhatCannotBeDownloaded) {
    const RefusalCase cases[] = {
        {"<html><body>not found</body></html>", "not an HLS playlist"},
        {"", "not an HLS playlist"},
        {"#EXTINF:2,\na.ts\n", "not an HLS playlist"},
        {"#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\na.ts\n", "live stream"},
        {"#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXTINF:2,\na.ts\n", "live stream"},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://"
         "k\"\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n",
         "SAMPLE-AES"},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",KEYFORMAT=\"com.apple.streamingkeydelivery\""
         "\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n",
         "com.apple.streamingkeydelivery"},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n", "no address"},
        {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0xZZ\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n",
         "IV"},
        {"#EXTM3U\n#EXTINF:2,\n#EXT-X-BYTERANGE:100\na.ts\n#EXT-X-ENDLIST\n", "byte range"},
        {"#EXTM3U\n#EXTINF:abc,\na.ts\n#EXT-X-ENDLIST\n", "#EXTINF"},
        {"#EXTM3U\na.ts\n#EXT-X-ENDLIST\n", "without #EXTINF"},
        {"#EXTM3U\n#EXT-X-ENDLIST\n", "no pieces"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n", "no variants"},
        {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:2,\na.ts\n#EXT-X-ENDLIST\n",
         "both variants and pieces"},
    };
    // A parse that returns counts as a failure, because every case here must throw.
    for (const RefusalCase& c : cases) {
        try {
            ParsePlaylist(c.text, kBase);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const PlaylistError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
                << e.what() << " | " << c.text;
        }
    }
}

// The list holds four variants, because the I-frame stream is not one. It holds two audio
// renditions, because the SUBTITLES entry is not counted.
constexpr const char* kMaster =
    "#EXTM3U\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"English\",LANGUAGE=\"en\",DEFAULT=NO,"
    "URI=\"audio/en.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Main\",DEFAULT=YES,URI=\"audio/main.m3u8\"\n"
    "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"x\",URI=\"subs.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\"\n"
    "mid.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=2500000,RESOLUTION=1280x720,AUDIO=\"aud\"\n"
    "hi/index.m3u8?t=1\n"
    "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=90000,URI=\"iframes.m3u8\"\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=1200000,RESOLUTION=854x480\n"
    "sd.m3u8\n"
    "#EXT-X-STREAM-INF:BANDWIDTH=300000\n"
    "low.m3u8\n";

TEST(HlsMaster, VariantsAndTheirAttributes) {
    MasterPlaylist m = Master(kMaster);
    ASSERT_EQ(m.variants.size(), 4u);
    EXPECT_EQ(m.variants[0].address, "http://cdn.test/v/mid.m3u8");
    EXPECT_EQ(m.variants[0].bandwidth, 800000u);
    EXPECT_EQ(m.variants[0].width, 640);
    EXPECT_EQ(m.variants[0].height, 360);
    EXPECT_EQ(m.variants[0].codecs, "avc1.4d401e,mp4a.40.2");
    EXPECT_EQ(m.variants[1].address, "http://cdn.test/v/hi/index.m3u8?t=1");
    EXPECT_EQ(m.variants[1].audioGroup, "aud");
    // low.m3u8 states no RESOLUTION, so its height is 0.
    EXPECT_EQ(m.variants[3].height, 0);
    ASSERT_EQ(m.audio.size(), 2u);
}

// "hd" takes the 1280x720 variant and "sd" takes the 854x480 one. "ld" takes the lowest bandwidth,
// 300000, and so does an empty quality.
TEST(HlsMaster, QualityChoosesTheVariant) {
    MasterPlaylist m = Master(kMaster);
    const std::pair<const char*, const char*> cases[] = {
        {"hd", "http://cdn.test/v/hi/index.m3u8?t=1"},
        {"sd", "http://cdn.test/v/sd.m3u8"},
        {"ld", "http://cdn.test/v/low.m3u8"},
        {"", "http://cdn.test/v/low.m3u8"},
    };
    for (const auto& [quality, address] : cases) {
        EXPECT_EQ(ChooseVariant(m, quality).address, address) << quality;
    }
    // No variant states a height of 480 or less: the lowest.
    MasterPlaylist tall = Master(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,RESOLUTION=1920x1080\na.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=3,RESOLUTION=1280x720\nb.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=4\nc.m3u8\n");
    // No variant states 480 or less, so "sd" falls back to b.m3u8, whose bandwidth of 3 is the
    // lowest. The variant c.m3u8 states no height and is not picked.
    EXPECT_EQ(ChooseVariant(tall, "sd").address, "http://cdn.test/v/b.m3u8");
}

// variants[1] names group "aud". Of its two renditions, "Main" has DEFAULT=YES, and its URI
// resolves against the master's folder.
TEST(HlsMaster, DefaultAudioRenditionOfTheVariantsGroup) {
    MasterPlaylist m = Master(kMaster);
    const AudioRendition* audio = m.AudioFor(m.variants[1]);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->name, "Main");
    EXPECT_EQ(audio->address, "http://cdn.test/v/audio/main.m3u8");
    // variants[0] names no AUDIO group, so there is no separate rendition to fetch.
    EXPECT_EQ(m.AudioFor(m.variants[0]), nullptr);  // muxed in
    // A default rendition without an address: the audio is in the variant's pieces.
    MasterPlaylist muxed = Master(
        "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",NAME=\"m\",DEFAULT=YES\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=5,AUDIO=\"a\"\nv.m3u8\n");
    EXPECT_EQ(muxed.AudioFor(muxed.variants[0]), nullptr);
}

}  // namespace
}  // namespace flvgrab::hls
