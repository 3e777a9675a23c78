// The fixtures that sitesim serves, described by one JSON manifest:
//
// {
//   "files":    { "NAME": {"path": "media/x.flv", "seconds": 2, "faults": {...}}
//                 "NAME": {"generated": {"size": 3221225472, "seed": 7}, "faults": {...}} },
//   "videos":   [ {"id": "XNzM0MTI2NDM2", "title": "...", "paid": false,
//                  "segments": {"0": ["NAME", ...], "2": ["NAME", ...]},
//                  "answer": "answers/x.xml"},
//                 {"id": "XNzkx...", "title": "...", "stream": "master/master.m3u8", "seconds": 6}
//                 ],
//   "channels": [ {"path": "u/UMTIz", "owner": "...", "videos": ["ID", ...]} ],
//   "shows":    [ {"id": "z1a2b3", "title": "...", "videos": ["ID", ...]} ]
// }
//
// A relative "path" is taken from the manifest's folder. "segments" maps a quality digit to the
// video's segment files in order. Files are served at http://FILE_HOST/f/NAME. "answer", when
// given, is a file whose bytes the parsing service sends as they are, for every quality, in place
// of the answer it would make: for answers of a form the generated one never takes. "stream",
// in place of "segments", makes the answer one row naming the HLS playlist
// http://FILE_HOST/hls/STREAM (in every quality: the playlist holds the variants); a query after
// it ("master/master.m3u8?latency_ms=100") is kept, so its fault knobs reach the whole stream.
#pragma once

#include "Faults.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::sim {

struct FileEntry {
    std::string name;
    std::filesystem::path path;  // empty for a generated file
    bool generated = false;
    std::uint64_t seed = 0;
    std::uint64_t size = 0;  // of the file on disk, taken when the manifest is loaded
    double seconds = 0;
    Faults faults;
};

struct Video {
    std::string id;
    std::string title;
    bool paid = false;
    std::map<std::string, std::vector<std::string>> segments;  // quality digit -> file names
    std::optional<std::string> answer;  // the bytes of "answer", sent as they are
    std::string stream;                 // "STREAM/FILE[?QUERY]" under hls/; empty: segments
    double seconds = 0;                 // a stream's length, for its row
};

struct Channel {
    std::string path;  // without the leading "/"
    std::string owner;
    std::vector<std::string> videos;
};

struct Show {
    std::string id;
    std::string title;
    std::vector<std::string> videos;
};

struct Manifest {
    std::filesystem::path folder;  // the manifest's own; HLS streams are under its hls/
    std::map<std::string, FileEntry> files;
    std::vector<Video> videos;
    std::vector<Channel> channels;
    std::vector<Show> shows;

    const Video* FindVideo(const std::string& id) const;
    const Channel* FindChannel(const std::string& path) const;
    const Show* FindShow(const std::string& id) const;
    const FileEntry* FindFile(const std::string& name) const;
};

// Throws std::runtime_error naming the problem (unreadable file, bad JSON, a segment that names
// no file, a missing media file, a stream whose playlist is not there).
Manifest LoadManifest(const std::filesystem::path& manifestFile);

}  // namespace flvgrab::sim
