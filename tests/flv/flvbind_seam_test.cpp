// Joins of segments cut from one stream, checked by tools we did not write: ffprobe's packets at
// each join, ffmpeg decoding and seeking, GStreamer decoding the whole file, flvmeta's reading of
// the metadata; and joins that must be refused.
#include "FlvTestTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

ToolResult Join(const fs::path& out, const std::vector<fs::path>& inputs) {
    std::vector<std::string> argv = {FlvbindPath().string(), out.string()};
    for (const fs::path& in : inputs) argv.push_back(in.string());
    return RunTool(argv);
}

// The most common distance between the decoding times of consecutive packets.
double Spacing(const std::vector<Packet>& packets) {
    std::vector<double> distances;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        distances.push_back(packets[i].dts - packets[i - 1].dts);
    }
    if (distances.empty()) return 0;
    std::nth_element(distances.begin(), distances.begin() + distances.size() / 2, distances.end());
    return distances[distances.size() / 2];
}

// Decodes the first video frame after seeking to `seconds`; the frames decoded.
int FramesAfterSeek(const fs::path& file, double seconds) {
    ToolResult r =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-ss", std::to_string(seconds), "-i",
                 file.string(), "-map", "0:v:0", "-frames:v", "1", "-f", "framemd5", "-"});
    std::istringstream lines(r.out);
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') ++frames;
    }
    return frames;
}

// GStreamer's own demuxers and decoders play the file to its end.
ToolResult GstreamerPlays(const fs::path& file) {
    return RunTool({"gst-launch-1.0", "-q", "playbin", "uri=file://" + file.string(),
                    "video-sink=fakesink sync=false", "audio-sink=fakesink sync=false"});
}

struct SeamCase {
    const char* name;
    const char* segments;
    double fps;
    int channels;
    bool keepsTimes;  // the segments' timestamps go on from one to the next
};

void PrintTo(const SeamCase& c, std::ostream* os) {
    *os << c.name;
}

class Seams : public ::testing::TestWithParam<std::tuple<SeamCase, std::string>> {};

TEST_P(Seams, EachInputStartsWhereThePreviousEnds) {
    const auto& [c, format] = GetParam();
    std::vector<fs::path> inputs = Segments(c.segments);
    if (inputs.empty() && std::string(c.segments) == "gst" && !HasGstreamer()) {
        GTEST_SKIP() << "GStreamer is not installed";
    }
    ASSERT_EQ(inputs.size(), 3u);
    TempDir dir;
    fs::path out = dir / ("joined." + format);
    ToolResult joined = Join(out, inputs);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;

    std::vector<Probe> parts;
    for (const fs::path& in : inputs) parts.push_back(ProbeFile(in));
    Probe result = ProbeFile(out);
    for (const std::string type : {"audio", "video"}) {
        const std::vector<Packet>& packets = result.Packets(type);
        std::size_t total = 0;
        for (const Probe& p : parts) total += p.Packets(type).size();
        ASSERT_EQ(packets.size(), total) << type;
        for (std::size_t i = 1; i < packets.size(); ++i) {
            ASSERT_GT(packets[i].dts, packets[i - 1].dts) << type << " packet " << i;
        }
        // The segments come from one stream: at each join the next frame follows the last one
        // by one frame's spacing, in both streams.
        double frame = Spacing(parts[0].Packets(type));
        std::size_t at = 0;
        for (std::size_t k = 1; k < parts.size(); ++k) {
            at += parts[k - 1].Packets(type).size();
            EXPECT_NEAR(packets[at].dts - packets[at - 1].dts, frame, 0.0015)
                << type << ", join " << k;
        }
        if (c.keepsTimes && format == "flv") {
            // Timestamps that already go on are kept as they are.
            std::size_t i = 0;
            for (const Probe& p : parts) {
                for (const Packet& packet : p.Packets(type)) {
                    EXPECT_NEAR(packets[i++].dts, packet.dts, 0.0005) << type << " " << i;
                }
            }
        }
    }

    ToolResult decoded =
        RunTool({"ffmpeg", "-nostdin", "-v", "error", "-i", out.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.err, "");

    // ffmpeg seeks from the file's start time.
    double lastPicture = 0;
    for (const Packet& p : result.Packets("video")) lastPicture = std::max(lastPicture, p.pts);
    for (double back : {0.5, 0.01}) {
        double to = lastPicture - result.start - back;
        EXPECT_EQ(FramesAfterSeek(out, to), 1) << "seek to " << to << " of " << result.duration;
    }

    if (HasGstreamer()) {
        ToolResult played = GstreamerPlays(out);
        EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
    }

    if (format == "mp4") {
        // Audio in samples: the time scale is the sample rate, every AAC frame 1024 samples,
        // one run in the time-to-sample table.
        ToolResult probe = RunTool(
            {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
             "stream=index,time_base,sample_rate:packet=duration", "-of", "json", out.string()});
        json j = json::parse(probe.out);
        ASSERT_EQ(j["streams"].size(), 1u);
        const json& audio = j["streams"][0];
        EXPECT_EQ(audio["time_base"], "1/" + audio["sample_rate"].get<std::string>());
        ASSERT_FALSE(j["packets"].empty());
        for (const json& p : j["packets"]) ASSERT_EQ(p["duration"], 1024) << p.dump();
        ToolResult trace = RunTool({"ffprobe", "-v", "trace", out.string()});
        std::string entries =
            "track[" + std::to_string(audio["index"].get<int>()) + "].stts.entries = ";
        std::size_t at = trace.err.find(entries);
        ASSERT_NE(at, std::string::npos) << "ffprobe's trace names no stts of the audio";
        EXPECT_LE(std::stoi(trace.err.substr(at + entries.size())), 2);
    } else {
        // The metadata tells what the streams hold.
        json metadata = json::parse(RunTool({"flvmeta", "-j", "-D", out.string()}).out);
        EXPECT_EQ(metadata["stereo"], c.channels == 2);
        EXPECT_NEAR(metadata["framerate"].get<double>(), c.fps, 0.05);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Segments, Seams,
    ::testing::Combine(::testing::Values(SeamCase{"timestamps_going_on", "cont30", 30, 2, true},
                                         SeamCase{"timestamps_reset", "reset30", 30, 2, false},
                                         SeamCase{"b_frames", "bframes", 25, 2, false},
                                         SeamCase{"mono", "mono", 30, 1, false},
                                         SeamCase{"gstreamer_flvmux", "gst", 30, 2, false}),
                       ::testing::Values("flv", "mp4")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

// The second input has a larger picture; pixels stay square unless the stream says otherwise.
TEST(Mp4AspectRatio, EveryDescriptionStatesThePixelShape) {
    struct Case {
        std::vector<std::string> inputs;
        std::string shape;
    };
    for (const Case& c :
         {Case{{"av-2000", "wide-2000"}, "1:1"}, Case{{"wide-2000", "av-2000"}, "1:1"},
          Case{{"sar43-2000", "sar43-2000"}, "4:3"}}) {
        SCOPED_TRACE(c.inputs[0] + " + " + c.inputs[1]);
        TempDir dir;
        fs::path out = dir / "joined.mp4";
        ToolResult joined = Join(out, {Fixture(c.inputs[0]), Fixture(c.inputs[1])});
        ASSERT_EQ(joined.exitCode, 0) << joined.err;
        ToolResult probe =
            RunTool({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                     "stream=sample_aspect_ratio:frame=width,sample_aspect_ratio", "-show_frames",
                     "-of", "json", out.string()});
        json j = json::parse(probe.out);
        EXPECT_EQ(j["streams"][0]["sample_aspect_ratio"], c.shape);
        std::set<int> widths;
        for (const json& f : j["frames"]) {
            widths.insert(f["width"].get<int>());
            ASSERT_EQ(f["sample_aspect_ratio"], c.shape) << f.dump();
        }
        EXPECT_EQ(widths.size(), c.inputs[0] == c.inputs[1] ? 1u : 2u);
        if (HasGstreamer()) {
            ToolResult played = GstreamerPlays(out);
            EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
        }
    }
}

struct CodecChange {
    const char* name;
    const char* first;
    const char* second;
    const char* before;
    const char* after;
};

void PrintTo(const CodecChange& c, std::ostream* os) {
    *os << c.name;
}

class CodecChanges : public ::testing::TestWithParam<std::tuple<CodecChange, std::string>> {};

// One stream cannot change codec: the join is refused, naming the file and both codecs, and
// nothing is left behind.
TEST_P(CodecChanges, AreRefusedWithBothCodecsNamed) {
    const auto& [c, format] = GetParam();
    TempDir dir;
    fs::path first = dir / "first.flv", second = dir / "second.flv";
    fs::copy_file(Fixture(c.first), first);
    fs::copy_file(Fixture(c.second), second);
    fs::path out = dir / ("joined." + format);
    ToolResult r = Join(out, {first, first, second});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(second.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.before), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.after), std::string::npos) << r.err;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 2u) << "something was left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CodecChanges,
    ::testing::Combine(::testing::Values(CodecChange{"aac_then_adpcm", "av-2000", "adpcm-2000",
                                                     "AAC audio", "ADPCM audio"},
                                         CodecChange{"h264_then_sorenson", "av-2000", "h263v-2000",
                                                     "H.264 video", "Sorenson H.263 video"}),
                       ::testing::Values("flv", "mp4")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });

}  // namespace
}  // namespace flvgrab::test
