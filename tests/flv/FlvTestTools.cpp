/*
 * Runs outside tools (ffmpeg, ffprobe, GStreamer) without a shell and collects what they print,
 * and uses them to make FLV fixtures and segment sets once, caching them in the build tree.
 * Fixture and Segments each build into a name carrying the process id and rename it into place at
 * the end, so parallel test processes never write into the same file or folder. ProbeFile turns
 * ffprobe's JSON into a Probe whose packets are grouped by codec type. FlvBuilder gathers tags
 * into tags_ and only Bytes puts the file header in front. ListTags reads the result back without
 * the code under test.
 */
#include "FlvTestTools.h"

#include "support/Sitesim.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <stdexcept>

// posix_spawnp needs the environment handed over explicitly; passing this one keeps PATH, so tools
// are found as from a shell.
extern char** environ;

namespace flvgrab::test {

namespace fs = std::filesystem;

// exitCode stays -1 when a pipe or the spawn fails, or when the tool did not exit normally, e.g.
// was killed by a signal.
ToolResult RunTool(const std::vector<std::string>& argv) {
    ToolResult result;
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 copies onto 1 and 2 do not carry
    // the flag, so only those survive the exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a tool that reads input gets end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    // The argument vector needs writable char pointers, so the strings are copied and their data()
    // taken.
    std::vector<std::string> copies(argv);
    for (std::string& a : copies) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent must close its write ends after the spawn; while it holds them, read never
    // returns 0 and the loop below never ends.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned == 0) {
        // Both pipes are drained together so neither can fill up and stall the tool.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.out, &result.err};
        int open = 2;
        while (open > 0) {
            // A timeout of -1 waits without limit; a poll error ends the draining early.
            if (::poll(fds, 2, -1) < 0) break;
            for (int i = 0; i < 2; ++i) {
                // A negative fd is ignored by poll, so -1 marks a pipe that has ended.
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[65536];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(n));
                } else {
                    // A read of 0 (end of file) or an error closes that pipe for good; the loop
                    // ends once both are closed.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A tool that exited normally returns its status here; if it was killed, exitCode keeps
        // -1.
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    }
    ::close(out[0]);
    ::close(err[0]);
    return result;
}

fs::path FlvbindPath() {
    return BuildDir() / "src" / "flv" / "flvbind";
}

fs::path Fixture(const std::string& name) {
    fs::path folder = BuildDir() / "tests" / "flv" / "fixtures";
    fs::path file = folder / (name + ".flv");
    if (fs::exists(file)) return file;
    fs::create_directories(folder);

    // Names are "<kind>-<milliseconds>": "av-2500" gives kind "av" and seconds "2.500000".
    std::size_t dash = name.rfind('-');
    std::string kind = name.substr(0, dash);
    std::string seconds = std::to_string(std::stoi(name.substr(dash + 1)) / 1000.0);
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    // Every kind has video except "a", and audio except "v".
    bool video = kind != "a";
    bool audio = kind != "v";
    std::string size = kind == "odd"    ? "170x98"
                       : kind == "big"  ? "320x240"
                       : kind == "wide" ? "320x180"
                                        : "160x120";
    std::string rate = kind == "big" ? "48000" : "44100";
    if (video) {
        std::string filter = "testsrc=size=" + size + ":rate=25";
        if (kind == "sar43") filter += ",setsar=4/3";
        args.insert(args.end(), {"-f", "lavfi", "-i", filter});
    }
    if (audio) {
        args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + rate});
    }
    args.insert(args.end(), {"-t", seconds});
    // ffmpeg's "flv" encoder writes Sorenson H.263.
    if (kind == "h263") {
        args.insert(args.end(), {"-c:v", "flv", "-c:a", "nellymoser"});
    } else if (kind == "h263v") {
        args.insert(args.end(), {"-c:v", "flv", "-c:a", "aac", "-b:a", "64k"});
    } else {
        if (video) {
            // A GOP of 25 at 25 fps puts one key frame each second; libx264 uses B-frames unless
            // "-bf 0" is given, as avnob does.
            args.insert(args.end(), {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p"});
            if (kind == "avnob") args.insert(args.end(), {"-bf", "0"});
        }
        if (audio && kind == "mp3") {
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
        } else if (audio && kind == "adpcm") {
            args.insert(args.end(), {"-c:a", "adpcm_swf"});
        } else if (audio) {
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
            if (kind == "big") args.insert(args.end(), {"-ac", "2"});
        }
    }
    // no_metadata leaves out the onMetaData script tag.
    if (kind == "odd") args.insert(args.end(), {"-flvflags", "no_metadata"});
    // Parallel test processes may make the same fixture: each writes its own file, then renames.
    fs::path temporary = folder / (name + "." + std::to_string(::getpid()) + ".tmp.flv");
    args.insert(args.end(), {"-f", "flv", "-y", temporary.string()});
    ToolResult made = RunTool(args);
    // On failure the test is marked failed and the path of the never-made file is returned.
    if (made.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << name << ": " << made.err;
        return file;
    }
    // rename replaces any file another process has already put there, so the winner does not
    // matter.
    fs::rename(temporary, file);
    return file;
}

bool HasGstreamer() {
    return RunTool({"gst-inspect-1.0", "flvmux"}).exitCode == 0;
}

std::vector<fs::path> Segments(const std::string& name) {
    fs::path folder = BuildDir() / "tests" / "flv" / "fixtures" / ("segments-" + name);
    // Lists 0.flv, 1.flv and so on, stopping at the first missing number.
    auto list = [&] {
        std::vector<fs::path> files;
        for (int i = 0;; ++i) {
            fs::path file = folder / (std::to_string(i) + ".flv");
            if (!fs::exists(file)) return files;
            files.push_back(file);
        }
    };
    if (fs::exists(folder)) return list();
    // Without GStreamer, "gst" returns an empty list and makes no folder.
    if (name == "gst" && !HasGstreamer()) return {};

    // Parallel test processes may make the same segments: each in its own folder, then renamed.
    fs::path temporary = folder;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    // Clears leftovers from an earlier run that had the same process id.
    fs::remove_all(temporary);
    fs::create_directories(temporary);
    if (name == "gst") {
        // Each reset30 segment is remuxed under its own file name, so list() finds them in order.
        for (const fs::path& in : Segments("reset30")) {
            // flvdemux, then flvmux writing a file of its own making.
            ToolResult made = RunTool({"gst-launch-1.0",
                                       "-q",
                                       "filesrc",
                                       "location=" + in.string(),
                                       "!",
                                       "flvdemux",
                                       "name=d",
                                       "flvmux",
                                       "name=m",
                                       "streamable=false",
                                       "!",
                                       "filesink",
                                       "location=" + (temporary / in.filename()).string(),
                                       "d.video",
                                       "!",
                                       "queue",
                                       "!",
                                       "m.video",
                                       "d.audio",
                                       "!",
                                       "queue",
                                       "!",
                                       "aacparse",
                                       "!",
                                       "m.audio"});
            if (made.exitCode != 0) {
                ADD_FAILURE() << "GStreamer could not remux " << in << ": " << made.err;
                return {};
            }
        }
    } else {
        // Key frames come once a second (GOP equal to the frame rate), and two-second segments of
        // six seconds give three files, 0.flv to 2.flv.
        bool bframes = name == "bframes";
        std::vector<std::string> args = {
            "ffmpeg",
            "-nostdin",
            "-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "lavfi",
            "-i",
            std::string("testsrc=size=160x120:rate=") + (bframes ? "25" : "30"),
            "-f",
            "lavfi",
            "-i",
            std::string("sine=frequency=440:sample_rate=") + (bframes ? "44100" : "48000"),
            "-t",
            "6",
            "-c:v",
            "libx264",
            "-g",
            bframes ? "25" : "30",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            "-b:a",
            "64k",
            "-ac",
            name == "mono" ? "1" : "2"};
        if (!bframes) args.insert(args.end(), {"-bf", "0"});
        args.insert(args.end(), {"-f", "segment", "-segment_time", "2", "-segment_format", "flv"});
        // Only cont30 keeps timestamps running across segments.
        if (name != "cont30") args.insert(args.end(), {"-reset_timestamps", "1"});
        args.push_back((temporary / "%d.flv").string());
        ToolResult made = RunTool(args);
        if (made.exitCode != 0) {
            ADD_FAILURE() << "ffmpeg could not cut " << name << ": " << made.err;
            return {};
        }
    }
    std::error_code ignored;
    // If another process renamed its folder first, this rename fails and the error is ignored;
    // remove_all then drops this process's temporary copy, which after a successful rename no
    // longer exists.
    fs::rename(temporary, folder, ignored);
    fs::remove_all(temporary, ignored);
    return list();
}

double Probe::Extreme(bool first) const {
    // With no packets at all, the result is 1e300 for first and -1e300 for last.
    double value = first ? 1e300 : -1e300;
    for (const auto& [type, packets] : streams) {
        for (const Packet& p : packets) {
            value = first ? std::min(value, p.pts) : std::max(value, p.pts + p.duration);
        }
    }
    return value;
}

const std::vector<Packet>& Probe::Packets(const std::string& type) const {
    // A static empty vector lets a reference be returned for a codec type the file lacks.
    static const std::vector<Packet> none;
    auto it = streams.find(type);
    return it == streams.end() ? none : it->second;
}

Probe ProbeFile(const fs::path& file) {
    using nlohmann::json;
    ToolResult r =
        RunTool({"ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
                 "-show_packets", "-show_data_hash", "MD5", file.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Probe probe;
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    json j = json::parse(r.out, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "ffprobe gave no JSON for " << file;
        return probe;
    }
    // Each value is read as a JSON string and converted; a missing key gives 0.
    auto number = [](const json& o, const char* key) {
        return o.contains(key) ? std::stod(o[key].get<std::string>()) : 0.0;
    };
    probe.format = j["format"].value("format_name", "");
    probe.duration = number(j["format"], "duration");
    probe.start = number(j["format"], "start_time");
    // Packets carry only a stream index, so indexes are mapped to codec types to group them.
    std::map<int, std::string> types;
    for (const json& s : j["streams"]) {
        types[s["index"].get<int>()] = s["codec_type"];
        probe.codecs[s["codec_type"]] = s.value("codec_name", "");
    }
    for (const json& p : j["packets"]) {
        Packet packet;
        packet.dts = number(p, "dts_time");
        packet.pts = number(p, "pts_time");
        packet.duration = number(p, "duration_time");
        packet.hash = p["data_hash"];
        packet.pos = static_cast<std::uint64_t>(number(p, "pos"));
        // ffprobe writes key frames with a 'K' in their flags, e.g. "K__".
        packet.key = p.value("flags", "").find('K') != std::string::npos;
        if (p.contains("side_data_list")) {
            for (const json& side : p["side_data_list"]) {
                if (side.value("side_data_type", "") == "New Extradata") packet.newConfig = true;
            }
        }
        probe.streams[types[p["stream_index"].get<int>()]].push_back(packet);
    }
    return probe;
}

std::map<std::string, std::size_t> PacketCounts(const std::vector<fs::path>& files) {
    std::map<std::string, std::size_t> counts;
    for (const fs::path& file : files) {
        for (const auto& [type, packets] : ProbeFile(file).streams) counts[type] += packets.size();
    }
    return counts;
}

namespace {

// Writes big-endian, as FLV stores its numbers.
void Put24(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
void Put32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    Put24(out, v);
}
std::uint32_t Get(const std::string& bytes, std::size_t at, int count) {
    std::uint32_t v = 0;
    // Reads count bytes big-endian; at() throws std::out_of_range past the end.
    for (int i = 0; i < count; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(at + i));
    return v;
}

}  // namespace

FlvBuilder& FlvBuilder::Flags(std::uint8_t flags) {
    flags_ = flags;
    return *this;
}

// Tag layout: type, 24-bit data size, low 24 bits of the timestamp, its high byte, a zero 24-bit
// stream id, the data, then the 32-bit previous-tag size; 9 bytes of data end with 20.
FlvBuilder& FlvBuilder::Tag(std::uint8_t type, std::int64_t ts, const std::string& data) {
    tags_.push_back(static_cast<char>(type));
    Put24(tags_, static_cast<std::uint32_t>(data.size()));
    Put24(tags_, static_cast<std::uint32_t>(ts) & 0xFFFFFF);
    tags_.push_back(static_cast<char>(static_cast<std::uint32_t>(ts) >> 24));
    Put24(tags_, 0);
    tags_ += data;
    Put32(tags_, static_cast<std::uint32_t>(11 + data.size()));
    return *this;
}

FlvBuilder& FlvBuilder::AacConfig(std::int64_t ts, const std::string& config) {
    // 0xAF is AAC, 44 kHz, 16-bit stereo; the next byte is 0 for the sequence header and 1 for a
    // raw frame.
    return Tag(8, ts, std::string("\xAF\x00", 2) + config);
}
FlvBuilder& FlvBuilder::AacFrame(std::int64_t ts, const std::string& payload) {
    return Tag(8, ts, std::string("\xAF\x01", 2) + payload);
}
FlvBuilder& FlvBuilder::Mp3Frame(std::int64_t ts) {
    return Tag(8, ts,
               "\x2F"
               "mp3-frame");
}
FlvBuilder& FlvBuilder::AvcConfig(std::int64_t ts, const std::string& record) {
    // 0x17 is a key frame of AVC; packet type 0 is the sequence header, followed by a zero
    // composition time.
    return Tag(9, ts, std::string("\x17\x00\x00\x00\x00", 5) + record);
}
FlvBuilder& FlvBuilder::AvcFrame(std::int64_t ts, bool key, std::int32_t cts,
                                 const std::string& payload) {
    // 0x17 marks a key frame and 0x27 an inter frame, both AVC; packet type 1 is a NAL unit.
    std::string data(1, static_cast<char>(key ? 0x17 : 0x27));
    data.push_back(1);
    // A negative composition time keeps its low 24 bits, which is its two's-complement form in 24
    // bits.
    Put24(data, static_cast<std::uint32_t>(cts) & 0xFFFFFF);
    return Tag(9, ts, data + payload);
}
FlvBuilder& FlvBuilder::AvcEnd(std::int64_t ts) {
    // Packet type 2 is AVC end of sequence.
    return Tag(9, ts, std::string("\x17\x02\x00\x00\x00", 5));
}
FlvBuilder& FlvBuilder::Script(std::int64_t ts, const std::string& name) {
    // AMF0: the name, then an empty ECMA array.
    std::string data(1, '\x02');
    // An AMF0 string is marker 0x02, a 16-bit length, then the bytes; the array that follows has
    // count 0 and the end marker 00 00 09.
    data.push_back(static_cast<char>(name.size() >> 8));
    data.push_back(static_cast<char>(name.size()));
    data += name;
    data += std::string("\x08\x00\x00\x00\x00\x00\x00\x09", 8);
    return Tag(18, ts, data);
}

std::string FlvBuilder::Bytes() const {
    // Header: "FLV", version 1, the flags (default 0x05, audio and video), header size 9, then the
    // first previous-tag size 0.
    std::string out("FLV\x01", 4);
    out.push_back(static_cast<char>(flags_));
    Put32(out, 9);
    Put32(out, 0);
    return out + tags_;
}

ListedFile ListTags(const std::string& bytes) {
    ListedFile file;
    // 13 bytes is the 9-byte header plus the first previous-tag size.
    if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) {
        throw std::runtime_error("not an FLV file");
    }
    file.flags = static_cast<std::uint8_t>(bytes[4]);
    // Starts after the header size read from the file plus that first 4-byte size: 9 + 4 = 13.
    std::size_t at = Get(bytes, 5, 4) + 4;
    while (at < bytes.size()) {
        ListedTag tag;
        tag.offset = at;
        // Only the low five bits name the tag type; the bits above are dropped.
        tag.type = static_cast<std::uint8_t>(bytes.at(at)) & 0x1F;
        std::uint32_t size = Get(bytes, at + 1, 3);
        tag.timestamp = Get(bytes, at + 4, 3) | (Get(bytes, at + 7, 1) << 24);
        tag.data = bytes.substr(at + 11, size);
        // A tag is broken when its data runs past the end or its trailing size is not 11 plus the
        // data size; a missing trailing size throws from Get.
        if (tag.data.size() != size || Get(bytes, at + 11 + size, 4) != 11 + size) {
            throw std::runtime_error("broken tag at " + std::to_string(at));
        }
        file.tags.push_back(std::move(tag));
        at += 11 + size + 4;
    }
    return file;
}

}  // namespace flvgrab::test
