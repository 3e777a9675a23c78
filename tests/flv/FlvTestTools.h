// Helpers for the FLV tests: running outside tools, FLV fixtures made by ffmpeg (cached in the
// build tree), hand-built FLV files, and an independent little tag lister to check outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace flvgrab::test {

struct ToolResult {
    int exitCode = -1;  // -1: could not start, or killed
    std::string out;
    std::string err;
};

// Runs a program found on PATH with these arguments (no shell) and collects its output.
ToolResult RunTool(const std::vector<std::string>& argv);

std::filesystem::path FlvbindPath();

// An FLV file made by ffmpeg, generated on first use into the build tree.
//   av-<ms>       H.264 (with B-frames) + AAC, 160x120, 25 fps, 44.1 kHz
//   avnob-<ms>    the same without B-frames
//   a-<ms>        AAC only
//   v-<ms>        H.264 only
//   odd-<ms>      H.264 + AAC at 170x98 (cropped picture), no onMetaData
//   big-<ms>      like av, but 320x240 and AAC at 48 kHz in stereo: other SPS/PPS and
//                 AudioSpecificConfig
//   mp3-<ms>      H.264 + MP3, 44.1 kHz
//   h263-<ms>     Sorenson H.263 + Nellymoser, which MP4 cannot carry
//   wide-<ms>     like av, but 320x180 (16:9 where av is 4:3)
//   h263v-<ms>    Sorenson H.263 + AAC
//   adpcm-<ms>    H.264 + ADPCM, 44.1 kHz
//   sar43-<ms>    like av, with pixels 4:3 wide stated in the SPS
std::filesystem::path Fixture(const std::string& name);

// Segments cut from one stream by ffmpeg's segment muxer (one key frame a second, two-second
// segments of a six-second stream), made on first use into the build tree:
//   cont30    H.264 30 fps without B-frames + stereo AAC at 48 kHz, timestamps going on
//   reset30   the same, each segment's timestamps starting again at 0
//   bframes   H.264 25 fps with B-frames + AAC at 44.1 kHz, timestamps starting again
//   mono      like reset30 with mono AAC
//   gst       the reset30 segments written again by GStreamer's flvmux (empty when GStreamer
//             is not installed)
std::vector<std::filesystem::path> Segments(const std::string& name);
bool HasGstreamer();

// What ffprobe lists of a file.
struct Packet {
    double dts = 0;
    double pts = 0;
    double duration = 0;
    std::string hash;  // MD5 of the packet's data
    std::uint64_t pos = 0;
    bool key = false;
    bool newConfig = false;  // the demuxer hands the decoder a new configuration with it
};

struct Probe {
    std::string format;  // ffprobe's format name: "flv", "mov,mp4,m4a,3gp,3g2,mj2" ...
    double duration = 0;
    double start = 0;
    std::map<std::string, std::vector<Packet>> streams;  // by codec type
    std::map<std::string, std::string> codecs;           // codec name by codec type

    // From the first packet shown to the end of the last one, whatever the metadata says.
    double FirstShown() const { return Extreme(true); }
    double LastEnds() const { return Extreme(false); }
    double Content() const { return LastEnds() - FirstShown(); }
    double Extreme(bool first) const;
    const std::vector<Packet>& Packets(const std::string& type) const;
};

// ffprobe's format, streams and packets (with their MD5) of a file.
Probe ProbeFile(const std::filesystem::path& file);
// The packets of each codec type that ffprobe lists in these files together.
std::map<std::string, std::size_t> PacketCounts(const std::vector<std::filesystem::path>& files);

// Builds FLV files tag by tag.
class FlvBuilder {
  public:
    FlvBuilder& Flags(std::uint8_t flags);
    FlvBuilder& Tag(std::uint8_t type, std::int64_t ts, const std::string& data);
    FlvBuilder& AacConfig(std::int64_t ts, const std::string& config = "\x12\x10");
    FlvBuilder& AacFrame(std::int64_t ts, const std::string& payload = "aac-frame");
    FlvBuilder& Mp3Frame(std::int64_t ts);
    FlvBuilder& AvcConfig(std::int64_t ts, const std::string& record = "avc-config-A");
    FlvBuilder& AvcFrame(std::int64_t ts, bool key, std::int32_t cts = 0,
                         const std::string& payload = "avc-frame");
    FlvBuilder& AvcEnd(std::int64_t ts);
    FlvBuilder& Script(std::int64_t ts, const std::string& name);
    std::string Bytes() const;

  private:
    std::uint8_t flags_ = 0x05;
    std::string tags_;
};

// A tag as listed by ListTags, which reads FLV without the code under test.
struct ListedTag {
    std::uint64_t offset = 0;
    int type = 0;
    std::int64_t timestamp = 0;
    std::string data;
};
struct ListedFile {
    std::uint8_t flags = 0;
    std::vector<ListedTag> tags;
};
ListedFile ListTags(const std::string& bytes);

}  // namespace flvgrab::test
