// The record of one video, beside its files: which video they belong to (the page and quality
// it was resolved from, and its segment addresses) and whether its join has produced the joined
// file. A later run reads it to tell this video's own earlier work from another video's files
// of the same name: only then are whole files taken as they are and partial ones continued.
//
// It is written as a new copy that is then renamed over the old one, so a kill at any instant
// leaves either the old record or the new one. Anything that cannot be read as a record (cut,
// garbage, another version) is no record: the files beside it are not taken for this video's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

// Which video a set of files belongs to. Texts are UTF-8.
struct VideoIdentity {
    std::string page;                    // the page address it was resolved from; "" unknown
    std::string quality;                 // the quality digit asked for; "" unknown
    std::vector<std::string> addresses;  // its segment addresses, in order

    bool operator==(const VideoIdentity&) const = default;
};

// With a page on both sides: the same page, quality and number of segments (segment addresses
// may carry a fresh token each time the service is asked). Otherwise: the same addresses.
bool SameVideo(const VideoIdentity& a, const VideoIdentity& b);

struct VideoRecord {
    VideoIdentity identity;
    bool joined = false;  // the join produced the joined file; the segments may be gone

    bool operator==(const VideoRecord&) const = default;
};

std::string FormatVideoRecord(const VideoRecord& record);
std::optional<VideoRecord> ParseVideoRecord(std::string_view text);

// False when it could not be written; the old record, if any, is then left as it was.
bool WriteVideoRecord(const std::filesystem::path& file, const VideoRecord& record);
// nullopt when the file is missing or is not a record.
std::optional<VideoRecord> ReadVideoRecord(const std::filesystem::path& file);

}  // namespace flvgrab
