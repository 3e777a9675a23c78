/*
 * Builds every path a video's files take from a folder, a name part and a segment index, and turns
 * a join format option or setting into JoinFormats. The path helpers only join names with
 * std::filesystem and never touch the disk. ChooseJoinFormat is the one step that checks input: it
 * reads the settings only when the option is empty, and reports an unreadable value through
 * `problem`.
 */
#include "engine/VideoFiles.h"

#include "files/SafeName.h"
#include "settings/Settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace flvgrab {

namespace fs = std::filesystem;

fs::path VideoFolderFor(const fs::path& parent, const Text& caption) {
    return parent / SafeFileNamePart(RemoveSpaces(caption));
}

fs::path SegmentFileFor(const fs::path& folder, int k) {
    return folder / (std::to_string(k) + kSegmentFileExtension);
}

const char* JoinedFileExtension(JoinFormat format) {
    return format == JoinFormat::Mp4 ? ".mp4" : ".flv";
}

std::optional<JoinFormat> ParseJoinFormat(std::string_view text) {
    std::string lower(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, which a plain char
    // would pass as negative.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "flv") return JoinFormat::Flv;
    if (lower == "mp4") return JoinFormat::Mp4;
    return std::nullopt;
}

std::optional<JoinFormats> ChooseJoinFormat(const std::string& option, std::string& problem) {
    if (!option.empty()) {
        const std::optional<JoinFormat> format = ParseJoinFormat(option);
        if (!format) {
            problem = "--format: \"" + option + "\" is neither flv nor mp4";
            return std::nullopt;
        }
        return JoinFormats(*format);
    }
    const std::string setting = LoadOutputSettings().format;
    // An empty setting asks for nothing: segments join to FLV and streams to MP4, the JoinFormats
    // defaults.
    if (setting.empty()) return JoinFormats();
    const std::optional<JoinFormat> format = ParseJoinFormat(setting);
    if (!format) {
        problem = SettingsFilePath().string() + ": [output] format: \"" + setting +
                  "\" is neither flv nor mp4";
        return std::nullopt;
    }
    return JoinFormats(*format);
}

fs::path JoinedFileFor(const fs::path& folder, const std::string& namePart, JoinFormat format) {
    return folder / (namePart + JoinedFileExtension(format));
}

fs::path VideoRecordFor(const fs::path& folder, const std::string& namePart) {
    return folder / (namePart + kVideoRecordExtension);
}

fs::path BatchDownloadFolder(const fs::path& programFolder) {
    return programFolder / kBatchFolderName;
}

fs::path BatchSegmentFile(const fs::path& downFolder, const std::string& namePart, int k) {
    // No separator goes between name and index: "TITLE" and k = 3 give "TITLE3.flv".
    return downFolder / (namePart + std::to_string(k) + kSegmentFileExtension);
}

fs::path BatchCommandFile(const fs::path& folder, int lineNumber) {
    return folder / (std::to_string(lineNumber) + ".bat");
}

std::int64_t AnnouncedSize(const Text& size) {
    std::int64_t value = -1;
    const char* end = size.data() + size.size();
    auto [at, error] = std::from_chars(size.data(), end, value);
    // Only a whole, non-negative decimal passes. "1234" gives 1234, while "12 " (text left after
    // the digits), "-5", "+5", "" and a value beyond int64 all give -1.
    if (size.empty() || error != std::errc() || at != end || value < 0) return -1;
    return value;
}

}  // namespace flvgrab
