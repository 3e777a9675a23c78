// The parsing service's answers: the form the resolution reads, the token check, the quality
// choice, and segment addresses that lead to real FLV files on the file host.
#include "HttpClient.h"
#include "net/CurlSetup.h"
#include "net/PageFetcher.h"
#include "site/Endpoints.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab::test {
namespace {

// Standard Base64 with the + and / alphabet and padding. Whole 3-byte groups are encoded first,
// then 1 or 2 leftover bytes are padded with "==" or "=". For example, "ab" gives n = 0x616200,
// which splits into 24, 22, 8 and produces "YWI=". Empty input gives an empty string.
std::string Base64(const std::string& in) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Testing i + 2 < size, rather than i < size - 2, keeps the unsigned subtraction from wrapping
    // on inputs shorter than 2.
    for (; i + 2 < in.size(); i += 3) {
        unsigned n =
            (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], abc[n & 63]};
    }
    if (in.size() - i == 1) {
        unsigned n = (unsigned char)in[i] << 16;
        out += {abc[n >> 18], abc[(n >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {abc[n >> 18], abc[(n >> 12) & 63], abc[(n >> 6) & 63], '='};
    }
    return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
        s.replace(at, from.size(), to);
    return s;
}

// The request address as the front ends build it.
std::string ServiceAddress(const std::string& page, const std::string& quality,
                           const std::string& token = DefaultServiceToken) {
    // The page address has "://" turned into ":##" and is then Base64-encoded. The result sits
    // between /url/ and /hd/, with the quality digit last.
    return std::string("http://") + DefaultParsingServiceHost + "/token/" + token + "/url/" +
           Base64(Replace(page, "://", ":##")) + "/hd/" + quality;
}

// Every field is kept as the captured text. Tests convert size with stoull where they compare
// numbers.
struct Segment {
    std::string address, type, size, seconds, display;
};

// The reading side: the three-pass character mapping, then the segment pattern.
std::vector<Segment> Segments(const std::string& answer) {
    // The mapping turns "<![CDATA[x]]>" into "<1<CDATA<x>>>", the form the pattern below expects.
    // Titles are read from the unmapped answer by Title, so the "!" in titles is not altered
    // there.
    std::string mapped = Replace(Replace(Replace(answer, "!", "1"), "[", "<"), "]", ">");
    RE2::Options options;
    options.set_case_sensitive(false);
    RE2 re(
        R"(<furl><1<CDATA<(.*?)>>></furl><ftype>(.*?)</ftype><size>(.*?)</size><seconds>(.*?)</seconds><size>(.*?)</size><time>)",
        options);
    std::vector<Segment> out;
    Segment s;
    re2::StringPiece in(mapped);
    // s is reused for every match, and each push_back stores a copy of the current row.
    while (RE2::FindAndConsume(&in, re, &s.address, &s.type, &s.size, &s.seconds, &s.display))
        out.push_back(s);
    return out;
}

// Returns "<missing>" when left is absent. When right is absent it returns everything after left.
std::string Between(const std::string& text, const std::string& left, const std::string& right) {
    auto a = text.find(left);
    if (a == std::string::npos) return "<missing>";
    a += left.size();
    auto b = text.find(right, a);
    return b == std::string::npos ? text.substr(a) : text.substr(a, b - a);
}

std::string Title(const std::string& answer) {
    // Takes the text of the first title element, then what lies between "CDATA[" and the next "]".
    // A title that contains "]" would be cut there, which is why the bracket test searches the raw
    // answer instead.
    return Between(Between(answer, "<title> ", "</title>"), "CDATA[", "]");
}

// Answers come through the program's own fetcher, routed to this sitesim.
class ServiceTest : public SitesimTest {
  protected:
    // This routes the fetcher to the sitesim as PagesTest does, so answers come through the
    // program's own fetcher.
    void SetUp() override {
        SitesimTest::SetUp();
        SetConnectToList({sim().ConnectTo()});
    }
    std::string Fetch(const std::string& address) { return PageFetcher(address); }
};

TEST_F(ServiceTest, AnswerNamesTheVideoAndGivesOneRunPerSegment) {
    HttpClient client(sim());
    struct Case {
        const char* id;
        const char* quality;
        std::size_t segments;
        const char* title;
    };
    for (const Case& c : {Case{"XNzM0MTI2NDM2", "0", 3, "城市夜景 延时摄影 第一部"},
                          Case{"XNzM0MTI2NDM2", "2", 3, "城市夜景 延时摄影 第一部"},
                          Case{"XNzM3MzY0MjM2", "0", 12, "纪录片《长江》全集 高清版"},
                          Case{"XNzM3MzY0MjM2", "2", 12, "纪录片《长江》全集 高清版"},
                          Case{"XNzQxMjM0NTY4", "0", 1, "一分钟短片"}}) {
        SCOPED_TRACE(std::string(c.id) + " hd " + c.quality);
        const std::string address = ServiceAddress(Sitesim::VideoPageAddress(c.id), c.quality);
        const std::string answer = Fetch(address);
        EXPECT_EQ(Title(answer), c.title);
        // The title's CDATA comes before any segment's.
        EXPECT_LT(answer.find("<![CDATA["), answer.find("<furl>"));
        auto segments = Segments(answer);
        ASSERT_EQ(segments.size(), c.segments);
        for (const auto& s : segments) {
            // rfind with position 0 is a starts-with check: each segment must lie under /f/ on the
            // file host.
            EXPECT_EQ(s.address.rfind("http://" + Sitesim::FileHost() + "/f/", 0), 0u) << s.address;
            EXPECT_EQ(s.type, "flv");
            EXPECT_GT(std::stoull(s.size), 0u);
            // The second size field is a display form, so it must differ from the byte count.
            EXPECT_NE(s.display, s.size);
        }
        // A direct client reads the content type, which the fetcher does not return.
        EXPECT_EQ(client.Get(address).Header("content-type"), "text/xml; charset=utf-8");
    }
}

TEST_F(ServiceTest, QualityDigitChoosesAnotherSetOfSegments) {
    const std::string page = Sitesim::VideoPageAddress("XNzM0MTI2NDM2");
    auto standard = Segments(Fetch(ServiceAddress(page, "0")));
    auto high = Segments(Fetch(ServiceAddress(page, "2")));
    ASSERT_EQ(standard.size(), 3u);
    ASSERT_EQ(high.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // For each segment, quality 2 must point to another file than quality 0, and that file
        // must be larger.
        EXPECT_NE(standard[i].address, high[i].address);
        EXPECT_LT(std::stoull(standard[i].size), std::stoull(high[i].size));
    }
}

TEST_F(ServiceTest, SegmentAddressesServeTheFlvFilesTheAnswerDescribes) {
    HttpClient client(sim());
    for (const char* quality : {"0", "2"}) {
        auto segments =
            Segments(Fetch(ServiceAddress(Sitesim::VideoPageAddress("XNzM0MTI2NDM2"), quality)));
        ASSERT_EQ(segments.size(), 3u);
        std::vector<std::string> bodies;
        for (const auto& s : segments) {
            Reply file = client.Get(s.address);
            ASSERT_EQ(file.status, 200) << s.address;
            // The byte count in the answer must equal the served body's length. Each body must
            // start with the FLV signature, "FLV" followed by version 1.
            EXPECT_EQ(std::to_string(file.body.size()), s.size);
            EXPECT_EQ(file.body.substr(0, 4), std::string("FLV\x01", 4));
            EXPECT_EQ(file.Header("content-type"), "video/x-flv");
            bodies.push_back(file.body);
        }
        // Neighbouring segments must differ, so a segment fetched in the wrong place is caught.
        EXPECT_NE(bodies[0], bodies[1]);
        EXPECT_NE(bodies[1], bodies[2]);
    }
}

TEST_F(ServiceTest, TitleWithBracketsMarksAndWideSpacesComesAsWritten) {
    const std::string answer =
        Fetch(ServiceAddress(Sitesim::VideoPageAddress("XNzQ1Njc4OTEy"), "0"));
    const std::string title = "测试视频! [第2集]  昜乚　全角空格 Special";
    // The whole title element is searched in the raw answer, because Title would stop at the first
    // "]" inside the title.
    EXPECT_NE(answer.find("<title> <![CDATA[" + title + "]]></title>"), std::string::npos);
    EXPECT_EQ(Segments(answer).size(), 2u);
}

TEST_F(ServiceTest, StreamVideoAnswersOneRowNamingItsPlaylistInEveryQuality) {
    HttpClient client(sim());
    struct Case {
        const char* id;
        const char* title;
        const char* stream;
        const char* inPlaylist;
    };
    for (const Case& c :
         {Case{"XNzkxNTM2NDgw", "城市夜景 流媒体版", "master/master.m3u8", "#EXT-X-STREAM-INF:"},
          Case{"XNzk0NzI1ODM2", "加密流 AES-128", "aes/index.m3u8", "METHOD=AES-128"},
          Case{"XNzk3ODE0NjI5", "fmp4 stream", "fmp4/index.m3u8", "#EXT-X-MAP:"}}) {
        for (const char* quality : {"0", "2"}) {
            SCOPED_TRACE(std::string(c.id) + " hd " + quality);
            const std::string answer =
                Fetch(ServiceAddress(Sitesim::VideoPageAddress(c.id), quality));
            EXPECT_EQ(Title(answer), c.title);
            const auto rows = Segments(answer);
            // A stream video gives a single row for both qualities, whatever the digit.
            ASSERT_EQ(rows.size(), 1u) << answer;
            EXPECT_EQ(rows[0].address,
                      "http://" + Sitesim::FileHost() + "/hls/" + std::string(c.stream));
            EXPECT_EQ(rows[0].type, "m3u8");
            EXPECT_EQ(rows[0].seconds, "6");
            Reply playlist = client.Get(rows[0].address);
            ASSERT_EQ(playlist.status, 200);
            // The row's size must equal the playlist's byte length, and the row's address serves
            // that playlist.
            EXPECT_EQ(std::to_string(playlist.body.size()), rows[0].size);
            EXPECT_NE(playlist.body.find(c.inPlaylist), std::string::npos) << playlist.body;
        }
    }
}

// A query after a manifest's stream stays on the row, so its knobs reach the pieces; a stream
// whose playlist is not there stops the start.
TEST(ServiceStreamManifest, KnobsAfterTheStreamStayOnTheRowAndAMissingPlaylistIsRefused) {
    TempDir dir;
    // The default hls fixtures are linked into the temporary directory so the manifest's stream
    // path resolves.
    std::filesystem::create_directory_symlink(Sitesim::DefaultFixtures() / "hls", dir / "hls");
    // The stream path carries the query fail_every=1, which should travel with the row.
    WriteFileBytes(dir / "manifest.json",
                   R"({"videos": [{"id": "XKnob", "title": "t", "seconds": 4,
                                   "stream": "aes/index.m3u8?fail_every=1"}]})");
    Sitesim::Options options;
    options.fixtures = dir.path();
    {
        Sitesim sim(options);
        // The connect-to list is pointed at this sim, since this is not a fixture test.
        SetConnectToList({sim.ConnectTo()});
        const auto rows =
            Segments(PageFetcher(ServiceAddress(Sitesim::VideoPageAddress("XKnob"), "0")));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].address,
                  "http://" + Sitesim::FileHost() + "/hls/aes/index.m3u8?fail_every=1");
        EXPECT_EQ(rows[0].seconds, "4");
        HttpClient client(sim);
        Reply playlist = client.Get(rows[0].address);
        // The playlist's piece lines carry the same query, so the knob reaches the pieces.
        EXPECT_NE(playlist.body.find("\np0.ts?fail_every=1\n"), std::string::npos) << playlist.body;
        // fail_every=1 fails every request that carries it, so the piece gives 500.
        EXPECT_EQ(
            client.Get("http://" + Sitesim::FileHost() + "/hls/aes/p0.ts?fail_every=1").status,
            500);
    }
    // The streams are a missing playlist, a directory rather than a file, and a path that leaves
    // the hls directory. Each must stop the start with runtime_error.
    for (const char* stream : {"nothing/index.m3u8", "aes", "../hls/aes/index.m3u8"}) {
        SCOPED_TRACE(stream);
        // The manifest is rewritten for each case before a new Sitesim reads it.
        WriteFileBytes(dir / "manifest.json", std::string(R"({"videos": [{"id": "X", "title":
                                   "t", "stream": ")") +
                                                  stream + "\"}]}");
        EXPECT_THROW(Sitesim{options}, std::runtime_error);
    }
}

TEST_F(ServiceTest, RequestsItCannotServeGetAnErrorWithoutTitleOrSegments) {
    const std::string page = Sitesim::VideoPageAddress("XNzM0MTI2NDM2");
    // "%%%%" is not valid Base64, so the page address cannot be decoded.
    const std::string bad = std::string("http://") + DefaultParsingServiceHost + "/token/" +
                            DefaultServiceToken + "/url/%%%%/hd/0";
    // Each address must give an error element with neither title nor furl. The cases cover token
    // changes, a paid video, an unknown id, a channel page, an unsupported quality digit, and an
    // undecodable address.
    for (const std::string& url :
         {ServiceAddress(page, "0", "00000000000000000000000000000000"),
          ServiceAddress(page, "0", ""),
          ServiceAddress(Sitesim::VideoPageAddress("XNzQ5ODc2NTQw"), "0"),  // paid
          ServiceAddress(Sitesim::VideoPageAddress("XNoSuchVideo"), "0"),
          ServiceAddress(Sitesim::ChannelPageAddress("u/UMjA0NzE2NjY4"), "0"),
          ServiceAddress(page, "7"), bad}) {
        SCOPED_TRACE(url);
        const std::string answer = Fetch(url);
        EXPECT_NE(answer.find("<error>"), std::string::npos);
        EXPECT_EQ(answer.find("<title>"), std::string::npos);
        EXPECT_EQ(answer.find("<furl>"), std::string::npos);
    }
}

}  // namespace
}  // namespace flvgrab::test
