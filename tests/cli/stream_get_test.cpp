// get with HLS playlist addresses from sitesim: a run killed with -9 halfway and run again
// continues from its kept playlists into the same bytes; --name, --list-variants, refusals; a
// video page whose service answer names a playlist.
#include "flv/FlvTestTools.h"
#include "support/RunProgram.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <httplib.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string StreamAddress(const std::string& path) {
    return "http://" + Sitesim::FileHost() + "/hls/" + path;
}

class StreamGetTest : public SitesimTest {
  protected:
    std::map<std::string, std::string> Env() const {
        return {{"no_proxy", "*"},
                {"NO_PROXY", "*"},
                {"HOME", tmp_.path().string()},
                {"XDG_CONFIG_HOME", (tmp_ / ".config").string()}};
    }
    std::vector<std::string> Argv(std::vector<std::string> args) {
        args.insert(args.begin(), {FLVGRAB_CLI, "--connect-to", sim().ConnectTo()});
        return args;
    }
    ProgramResult Run(std::vector<std::string> args) {
        return ChildProgram(Argv(std::move(args)), Env(), "/dev/null", tmp_.path()).Wait();
    }

    TempDir tmp_;
};

TEST_F(StreamGetTest, KilledHalfwayThenRunAgainJoinsTheSameBytes) {
    const fs::path reference = tmp_ / "reference";
    ProgramResult clean = Run({"get", "--quality", "hd", "--dir", reference.string(),
                               StreamAddress("master/master.m3u8")});
    ASSERT_EQ(clean.exitCode, 0) << clean.err;

    const fs::path out = tmp_ / "out";
    const std::string slow = StreamAddress("master/master.m3u8?rate=150000");
    const fs::path folder = out / "master";
    {
        ChildProgram first(Argv({"get", "-j", "1", "--quality", "hd", "--dir", out.string(), slow}),
                           Env(), "/dev/null", tmp_.path());
        bool pieceWhole = false;
        for (int i = 0; i < 600 && !pieceWhole; ++i) {
            pieceWhole = fs::exists(folder / "0.ts");
            if (!pieceWhole) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(pieceWhole) << first.ErrSoFar();
        first.Signal(SIGKILL);
        first.Wait();
    }
    ASSERT_FALSE(fs::exists(folder / "2.ts")) << "killed too late to show anything";
    EXPECT_FALSE(fs::exists(folder / "master.mp4"));
    const std::size_t playlists = sim().RequestsFor("/hls/master/master.m3u8").size();
    const std::size_t firstPieces = sim().RequestsFor("/hls/master/v1-0.ts").size();

    ProgramResult again = Run({"get", "-j", "3", "--quality", "hd", "--dir", out.string(), slow});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_THAT(again.err, HasSubstr("continuing an earlier run"));
    // The kept playlists are read, and the whole piece is not fetched again.
    EXPECT_EQ(sim().RequestsFor("/hls/master/master.m3u8").size(), playlists);
    EXPECT_EQ(sim().RequestsFor("/hls/master/v1-0.ts").size(), firstPieces);
    EXPECT_EQ(ReadFileBytes(folder / "master.mp4"),
              ReadFileBytes(reference / "master" / "master.mp4"));
    EXPECT_THAT(again.out, HasSubstr("done\t" + (folder / "master.mp4").string()));
}

TEST_F(StreamGetTest, NamesVariantsAndRefusals) {
    const fs::path out = tmp_ / "out";
    ProgramResult named =
        Run({"get", "--name", "A film/2", "--dir", out.string(), StreamAddress("aes/index.m3u8")});
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_TRUE(fs::exists(out / "Afilm_2" / "Afilm_2.mp4"));
    // FLV asked for reaches a stream's join; a stream is MP4 only by default.
    ProgramResult flv = Run({"get", "--format", "flv", "--name", "A film/3", "--dir", out.string(),
                             StreamAddress("aes/index.m3u8")});
    ASSERT_EQ(flv.exitCode, 0) << flv.err;
    EXPECT_TRUE(fs::exists(out / "Afilm_3" / "Afilm_3.flv"));
    EXPECT_FALSE(fs::exists(out / "Afilm_3" / "Afilm_3.mp4"));

    ProgramResult listed =
        Run({"get", "--list-variants", "--quality", "sd", StreamAddress("master/master.m3u8"),
             StreamAddress("audio/master.m3u8")});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("  variant\t217800\t160x90\t"));
    EXPECT_THAT(listed.out, HasSubstr("* variant\t492800\t320x180\t"));
    EXPECT_THAT(listed.out, HasSubstr("audio\tgroup_aud\taudio_1\t-\tdefault\t" +
                                      StreamAddress("audio/smain.m3u8")));

    const fs::path refused = tmp_ / "refused";
    ProgramResult live = Run({"get", "--dir", refused.string(), StreamAddress("live/index.m3u8")});
    EXPECT_EQ(live.exitCode, 2);
    EXPECT_THAT(live.out, HasSubstr("live stream"));
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(refused, error)) << "a refused stream left something";
}

TEST_F(StreamGetTest, AnAnswerTypedAsAPlaylistIsAStream) {
    // A page address without ".m3u8" whose server answers with a playlist's type.
    httplib::Server server;
    const std::string playlist = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=217800,RESOLUTION=160x90\n" +
                                 StreamAddress("master/v0.m3u8") + "\n";
    server.Get("/watch", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(playlist, "audio/mpegurl");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    const fs::path out = tmp_ / "out";
    std::vector<std::string> args = {
        FLVGRAB_CLI,    "--connect-to",    "play.example:80:127.0.0.1:" + std::to_string(port),
        "--connect-to", sim().ConnectTo(), "get",
        "--dir",        out.string(),      "http://play.example/watch?v=1"};
    ProgramResult result = ChildProgram(args, Env(), "/dev/null", tmp_.path()).Wait();
    server.stop();
    serving.join();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(fs::exists(out / "watch" / "watch.mp4")) << result.out;
    EXPECT_EQ(sim().RequestsFor("/hls/master/v0-2.ts").size(), 1u);
}

TEST_F(StreamGetTest, AVideoPageWhoseServiceRowIsAPlaylistDownloadsIntoOneMp4) {
    const fs::path out = tmp_ / "out";
    ProgramResult result =
        Run({"get", "--dir", out.string(), Sitesim::VideoPageAddress("XNzkxNTM2NDgw")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const fs::path folder = out / "城市夜景流媒体版";
    const fs::path mp4 = folder / "城市夜景流媒体版.mp4";
    ASSERT_TRUE(fs::exists(mp4)) << result.err;
    EXPECT_TRUE(fs::exists(folder / "城市夜景流媒体版.flvgrab-video"));
    EXPECT_FALSE(fs::exists(folder / "0.ts"));
    EXPECT_THAT(result.err, HasSubstr("城市夜景流媒体版 (stream, 3 files) -> "));
    EXPECT_THAT(result.err, ::testing::Not(HasSubstr("segment")));
    EXPECT_THAT(result.out, HasSubstr("done\t" + mp4.string()));
    // Standard quality: the best variant at most 480 lines high, the 320x180 one.
    const ToolResult copied = RunTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i",
                                       (Sitesim::DefaultFixtures() / "hls/master/v1.m3u8").string(),
                                       "-c", "copy", (tmp_ / "copy.mp4").string()});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(PacketCounts({mp4}), PacketCounts({tmp_ / "copy.mp4"}));
    const ToolResult decode =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", mp4.string(), "-f", "null", "-"});
    EXPECT_EQ(decode.exitCode, 0);
    EXPECT_EQ(decode.err, "");
}

}  // namespace
}  // namespace flvgrab::test
