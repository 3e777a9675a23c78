/*
 * Reads the JSON manifest into a Manifest and looks entries up in it. LoadManifest parses the
 * whole file, then loads files, videos, channels and shows in that order, because each video's
 * segment names are checked against the files already loaded. JSON errors and bad fault values
 * surface as std::runtime_error prefixed with the manifest's path. The Find methods for videos,
 * channels and shows scan their vectors and return the first match or nullptr, while files are
 * looked up by name in their map.
 */
#include "Manifest.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace flvgrab::sim {

namespace fs = std::filesystem;
using nlohmann::json;

const Video* Manifest::FindVideo(const std::string& id) const {
    for (const auto& v : videos)
        if (v.id == id) return &v;
    return nullptr;
}

const Channel* Manifest::FindChannel(const std::string& path) const {
    for (const auto& c : channels)
        if (c.path == path) return &c;
    return nullptr;
}

const Show* Manifest::FindShow(const std::string& id) const {
    for (const auto& s : shows)
        if (s.id == id) return &s;
    return nullptr;
}

const FileEntry* Manifest::FindFile(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
}

namespace {

std::vector<std::string> Strings(const json& j, const char* what) {
    if (!j.is_array()) throw std::runtime_error(std::string(what) + " must be a list");
    std::vector<std::string> out;
    // Each element must be a string; any other element throws a JSON type error, which
    // LoadManifest reports with the manifest's path.
    for (const auto& s : j) out.push_back(s.get<std::string>());
    return out;
}

FileEntry LoadFile(const std::string& name, const json& j, const fs::path& base) {
    FileEntry f;
    f.name = name;
    // The name becomes the last part of the /f/NAME address, so one with a slash, "." or ".." is
    // refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw std::runtime_error("file name must be a plain name: '" + name + "'");
    }
    f.seconds = j.value("seconds", 2.0);
    if (j.contains("generated")) {
        const auto& g = j.at("generated");
        f.generated = true;
        f.size = g.at("size").get<std::uint64_t>();
        // A generated file keeps an empty path, takes its size as stated and gets seed 0 unless
        // one is given.
        f.seed = g.value("seed", std::uint64_t{0});
    } else {
        f.path = j.at("path").get<std::string>();
        // Relative paths are resolved against the manifest's folder, not the working directory.
        if (f.path.is_relative()) f.path = base / f.path;
        std::error_code ec;
        // The error_code form lets a missing file be reported with the entry's name instead of a
        // bare filesystem_error.
        f.size = fs::file_size(f.path, ec);
        if (ec)
            throw std::runtime_error("file " + name + ": " + f.path.string() + ": " + ec.message());
    }
    if (j.contains("faults")) ApplyFaults(f.faults, j.at("faults"));
    return f;
}

}  // namespace

Manifest LoadManifest(const fs::path& manifestFile) {
    std::ifstream in(manifestFile);
    if (!in) throw std::runtime_error("cannot read " + manifestFile.string());
    json j;
    try {
        j = json::parse(in);
    } catch (const json::exception& e) {
        throw std::runtime_error(manifestFile.string() + ": " + e.what());
    }
    const fs::path base = manifestFile.parent_path();
    Manifest m;
    m.folder = base;
    try {
        // The fallbacks are static because member returns a reference; a temporary default would
        // be destroyed before the loop that uses it.
        static const json none = json::object();
        static const json empty = json::array();
        auto member = [&](const json& parent, const char* key,
                          const json& fallback) -> const json& {
            return parent.contains(key) ? parent.at(key) : fallback;
        };
        // Files go first, since the segment check below needs all of them in m.files.
        for (const auto& [name, entry] : member(j, "files", none).items()) {
            m.files.emplace(name, LoadFile(name, entry, base));
        }
        for (const auto& v : member(j, "videos", empty)) {
            Video video;
            video.id = v.at("id").get<std::string>();
            video.title = v.at("title").get<std::string>();
            video.paid = v.value("paid", false);
            for (const auto& [quality, names] : member(v, "segments", none).items()) {
                auto list = Strings(names, "segments");
                for (const auto& n : list) {
                    if (!m.files.count(n)) {
                        throw std::runtime_error("video " + video.id + ": no file named " + n);
                    }
                }
                video.segments[quality] = std::move(list);
            }
            if (v.contains("stream")) {
                video.stream = v.at("stream").get<std::string>();
                video.seconds = v.value("seconds", 6.0);
                // Only the part before any query names the playlist. For example,
                // "master/master.m3u8?latency_ms=100" gives "master/master.m3u8", which must be
                // exactly FOLDER/FILE with a non-empty folder, contain no "..", and be a regular
                // file under hls/.
                const std::string path = video.stream.substr(0, video.stream.find('?'));
                const std::size_t slash = path.find('/');
                std::error_code ec;
                if (slash == std::string::npos || slash == 0 ||
                    path.find('/', slash + 1) != std::string::npos ||
                    path.find("..") != std::string::npos ||
                    !fs::is_regular_file(base / "hls" / path, ec))
                    throw std::runtime_error("video " + video.id + ": no stream playlist hls/" +
                                             path);
            }
            if (v.contains("answer")) {
                fs::path file = v.at("answer").get<std::string>();
                if (file.is_relative()) file = base / file;
                std::ifstream answer(file, std::ios::binary);
                if (!answer)
                    throw std::runtime_error("video " + video.id + ": cannot read " +
                                             file.string());
                // Reads the whole file in binary, so its bytes are kept unchanged for sending.
                video.answer.emplace(std::istreambuf_iterator<char>(answer),
                                     std::istreambuf_iterator<char>());
            }
            m.videos.push_back(std::move(video));
        }
        for (const auto& c : member(j, "channels", empty)) {
            // The video ids are not checked against videos here. A missing owner stays empty, and
            // ChannelPage then shows the path in its place.
            m.channels.push_back({c.at("path").get<std::string>(), c.value("owner", ""),
                                  Strings(c.at("videos"), "videos")});
        }
        for (const auto& s : member(j, "shows", empty)) {
            m.shows.push_back({s.at("id").get<std::string>(), s.value("title", ""),
                               Strings(s.at("videos"), "videos")});
        }
    } catch (const json::exception& e) {
        throw std::runtime_error(manifestFile.string() + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::runtime_error(manifestFile.string() + ": " + e.what());
    }
    return m;
}

}  // namespace flvgrab::sim
