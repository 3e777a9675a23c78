// Joins of FLV files made by ffmpeg, checked by tools we did not write: flvmeta's validity check
// and ffprobe's packets.
#include "FlvTestTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Check {
    int errors = -1;
    std::set<std::string> warnings;
    std::string text;
};

// flvmeta prints one line per message ("0x0000000d: warning W80062: ...") and then
// "N error(s), M warning(s)".
Check FlvmetaCheck(const fs::path& file) {
    ToolResult r = RunTool({"flvmeta", "--check", file.string()});
    Check check;
    check.text = r.out + r.err;
    std::istringstream lines(check.text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string offset, level, code;
        words >> offset >> level >> code;
        if (level == "warning" && code.size() > 1)
            check.warnings.insert(code.substr(0, code.size() - 1));
        if (offset != "" && level == "error(s),") check.errors = std::stoi(offset);
    }
    return check;
}

struct JoinCase {
    const char* name;
    std::vector<std::string> inputs;
    std::set<std::string> allowedWarnings;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
    *os << c.name;
}

class FlvbindValidation : public ::testing::TestWithParam<JoinCase> {};

TEST_P(FlvbindValidation, JoinPassesFlvmetaAndFfprobe) {
    const JoinCase& c = GetParam();
    std::vector<fs::path> inputs;
    for (const std::string& name : c.inputs) inputs.push_back(Fixture(name));
    ASSERT_FALSE(::testing::Test::HasFailure());

    TempDir dir;
    fs::path out = dir / "joined.flv";
    std::vector<std::string> argv = {FlvbindPath().string(), out.string()};
    for (const fs::path& in : inputs) argv.push_back(in.string());
    ToolResult joined = RunTool(argv);
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(joined.err, "");

    // flvmeta: no error, and no warning beyond the ones it gives every such file. Two come from
    // its own reading, not from the file: it takes the channels of AAC from the tag's flag, which
    // says stereo for every AAC stream (W80062, on these mono fixtures), and it counts the kept
    // end-of-sequence tag, whose frame type is "key", among the key frames the index should list
    // (W81071); the index lists pictures only, so that seeks find one.
    Check check = FlvmetaCheck(out);
    EXPECT_EQ(check.errors, 0) << check.text;
    for (const std::string& w : check.warnings) {
        EXPECT_TRUE(c.allowedWarnings.count(w) || w == "W80062" || w == "W81071") << w << "\n"
                                                                                  << check.text;
    }

    // ffprobe: every packet of every input, in order, with its bytes unchanged.
    Probe result = ProbeFile(out);
    std::vector<Probe> parts;
    for (const fs::path& in : inputs) parts.push_back(ProbeFile(in));
    double content = 0;
    for (const Probe& p : parts) content += p.Content();
    std::set<std::string> types;
    for (const Probe& p : parts) {
        for (const auto& [type, packets] : p.streams) types.insert(type);
    }
    ASSERT_EQ(result.streams.size(), types.size());
    for (const std::string& type : types) {
        std::vector<std::string> expected, actual;
        for (const Probe& p : parts) {
            for (const Packet& packet : p.Packets(type)) expected.push_back(packet.hash);
        }
        for (const Packet& packet : result.streams[type]) actual.push_back(packet.hash);
        EXPECT_EQ(actual.size(), expected.size()) << type;
        EXPECT_TRUE(actual == expected) << type << " packets differ from the inputs'";

        // Decoding times strictly increase.
        const std::vector<Packet>& packets = result.streams[type];
        for (std::size_t i = 1; i < packets.size(); ++i) {
            EXPECT_GT(packets[i].dts, packets[i - 1].dts) << type << " packet " << i;
        }
    }

    // Each part starts where the one before ends, by decoding time: in every stream the next
    // frame comes no earlier than one frame after the last, and no more than two frames late
    // (the video waits whole frames when the audio decides).
    std::map<std::string, double> frames = {{"video", 0.040}, {"audio", 1024.0 / 44100}};
    std::map<std::string, std::size_t> at;
    for (std::size_t k = 1; k < parts.size(); ++k) {
        for (const auto& [type, packets] : parts[k - 1].streams) {
            at[type] += packets.size();
            const auto& all = result.streams[type];
            ASSERT_LT(at[type], all.size());
            double step = all[at[type]].dts - all[at[type] - 1].dts;
            EXPECT_GE(step, frames[type] - 0.0015) << type << ", join " << k;
            EXPECT_LE(step, 3 * frames[type] + 0.0015) << type << ", join " << k;
        }
    }

    // The joined file lasts as long as its parts, within one frame per join, and its
    // onMetaData says so.
    double frame = types.count("video") ? 0.040 : 1024.0 / 44100;
    double joins = static_cast<double>(inputs.size() - 1);
    EXPECT_NEAR(result.Content(), content, joins * frame + 0.002);
    EXPECT_NEAR(result.duration, result.LastEnds(), frame);

    // Audio and video keep, within each part, the offset they had in its input: no drift.
    if (types.size() == 2) {
        std::size_t audioAt = 0, videoAt = 0;
        for (std::size_t k = 0; k < parts.size(); ++k) {
            const auto& a = parts[k].Packets("audio");
            const auto& v = parts[k].Packets("video");
            ASSERT_FALSE(a.empty() || v.empty());
            double before = v.front().pts - a.front().pts;
            double after =
                result.streams["video"][videoAt].pts - result.streams["audio"][audioAt].pts;
            EXPECT_NEAR(after, before, 0.0005) << "input " << k;
            audioAt += a.size();
            videoAt += v.size();
        }
    }
}

std::vector<std::string> TwelveLengths() {
    std::vector<std::string> names;
    for (int k = 0; k < 12; ++k) names.push_back("av-" + std::to_string(2000 + k * 237));
    return names;
}

INSTANTIATE_TEST_SUITE_P(
    Joins, FlvbindValidation,
    ::testing::Values(JoinCase{"h264_aac_different_lengths", {"av-2300", "av-3700", "av-2900"}, {}},
                      JoinCase{"h264_aac_without_b_frames", {"avnob-2500", "avnob-3100"}, {}},
                      JoinCase{"audio_only", {"a-2200", "a-3300", "a-2700"}, {"W11006", "W60079"}},
                      JoinCase{"video_only", {"v-2600", "v-3400"}, {}},
                      JoinCase{"single_input", {"av-3700"}, {}},
                      JoinCase{"twelve_inputs", TwelveLengths(), {}},
                      JoinCase{
                          "picture_size_from_sps_without_metadata", {"odd-2500", "odd-2000"}, {}}),
    [](const ::testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST(FlvbindValidation, PictureSizeComesFromTheSequenceHeader) {
    // The inputs carry no onMetaData, and 170x98 is not a whole number of macroblocks.
    TempDir dir;
    fs::path out = dir / "joined.flv";
    ToolResult joined = RunTool({FlvbindPath().string(), out.string(), Fixture("odd-2500").string(),
                                 Fixture("odd-2000").string()});
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    ToolResult dump = RunTool({"flvmeta", "-j", "-D", out.string()});
    json metadata = json::parse(dump.out);
    EXPECT_EQ(metadata["width"], 170);
    EXPECT_EQ(metadata["height"], 98);
    EXPECT_EQ(metadata["videocodecid"], 7);
    EXPECT_EQ(metadata["audiocodecid"], 10);
    EXPECT_EQ(metadata["filesize"].get<double>(), static_cast<double>(fs::file_size(out)));
}

}  // namespace
}  // namespace flvgrab::test
