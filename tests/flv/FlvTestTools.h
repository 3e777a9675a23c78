// Helpers for the FLV tests: running outside tools, FLV fixtures made by ffmpeg (cached in the
// build tree), hand-built FLV files, and an independent little tag lister to check outputs.
#pragma once

#include <cstdint>
#include <filesystem>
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
std::filesystem::path Fixture(const std::string& name);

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
