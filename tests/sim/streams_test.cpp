// The HLS streams the fixtures hold: playlists and pieces under /hls/ on the file host, with
// their content types, and fault knobs given to a playlist carried on to what it names.
#include "HttpClient.h"
#include "support/Sitesim.h"

#include <gtest/gtest.h>

#include <string>

namespace flvgrab::test {
namespace {

std::string StreamAddress(const std::string& path) {
    return "http://" + Sitesim::FileHost() + "/hls/" + path;
}

class StreamsTest : public SitesimTest {};

struct Served {
    const char* path;
    long status;
    const char* type;      // empty: not checked
    const char* contains;  // in the body; empty: not checked
    const char* lacks;     // not in the body; empty: not checked
};

TEST_F(StreamsTest, PlaylistsAndPiecesAreServedWithTheirTypes) {
    const std::string mpegurl = "application/vnd.apple.mpegurl";
    const Served cases[] = {
        {"master/master.m3u8", 200, mpegurl.c_str(), "RESOLUTION=320x180", ""},
        {"master/v0.m3u8", 200, mpegurl.c_str(), "#EXT-X-ENDLIST", ""},
        {"master/v1-0.ts", 200, "video/mp2t", "", ""},
        {"aes/index.m3u8", 200, mpegurl.c_str(), "METHOD=AES-128,URI=\"key.bin\"", ""},
        {"aes/key.bin", 200, "application/octet-stream", "0123456789abcdef", ""},
        {"bytes/index.m3u8", 200, mpegurl.c_str(), "#EXT-X-BYTERANGE:", ""},
        {"bytes/index.ts", 200, "video/mp2t", "", ""},
        {"fmp4/index.m3u8", 200, mpegurl.c_str(), "#EXT-X-MAP:URI=\"init.mp4\"", ""},
        {"fmp4/init.mp4", 200, "video/mp4", "ftyp", ""},
        {"fmp4/p0.m4s", 200, "video/mp4", "moof", ""},
        {"audio/master.m3u8", 200, mpegurl.c_str(), "TYPE=AUDIO", ""},
        {"live/index.m3u8", 200, mpegurl.c_str(), "#EXTINF:", "#EXT-X-ENDLIST"},
        {"live/p9.ts", 404, "", "", ""},
        {"nothing/index.m3u8", 404, "", "", ""},
        {"../manifest.json", 404, "", "", ""},
        {"master/.hidden", 404, "", "", ""},
    };
    HttpClient client(sim());
    for (const Served& c : cases) {
        Reply r = client.Get(StreamAddress(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        if (*c.type) {
            EXPECT_EQ(r.Header("content-type"), c.type) << c.path;
        }
        if (*c.contains) {
            EXPECT_NE(r.body.find(c.contains), std::string::npos) << c.path;
        }
        if (*c.lacks) {
            EXPECT_EQ(r.body.find(c.lacks), std::string::npos) << c.path;
        }
    }
    // A piece is MPEG-TS from its first byte.
    Reply piece = client.Get(StreamAddress("aes/p0.ts"));
    ASSERT_EQ(piece.status, 200);
    EXPECT_EQ(piece.body.size() % 16, 0u);  // encrypted whole blocks
    Reply plain = client.Get(StreamAddress("master/v0-0.ts"));
    ASSERT_FALSE(plain.body.empty());
    EXPECT_EQ(plain.body[0], '\x47');
    EXPECT_EQ(plain.body.size() % 188, 0u);
}

TEST_F(StreamsTest, KnobsOnAPlaylistReachItsPiecesAndKey) {
    HttpClient client(sim());
    Reply r = client.Get(StreamAddress("aes/index.m3u8?fail_every=1"));
    ASSERT_EQ(r.status, 200);  // the playlist itself is served
    EXPECT_NE(r.body.find("\np0.ts?fail_every=1\n"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("URI=\"key.bin?fail_every=1\""), std::string::npos) << r.body;
    EXPECT_EQ(client.Get(StreamAddress("aes/p0.ts?fail_every=1")).status, 500);
    Reply master = client.Get(StreamAddress("audio/master.m3u8?latency_ms=1"));
    EXPECT_NE(master.body.find("URI=\"smain.m3u8?latency_ms=1\""), std::string::npos)
        << master.body;
    EXPECT_NE(master.body.find("\ns0.m3u8?latency_ms=1\n"), std::string::npos) << master.body;
}

}  // namespace
}  // namespace flvgrab::test
