#include "engine/VideoFiles.h"

#include "tools/SafeName.h"

#include <charconv>

namespace flvgrab {

namespace fs = std::filesystem;

fs::path VideoFolderFor(const fs::path& parent, const Text& caption) {
    return parent / SafeFileNamePart(RemoveSpaces(caption));
}

fs::path SegmentFileFor(const fs::path& folder, int k) {
    return folder / (std::to_string(k) + kSegmentFileExtension);
}

fs::path JoinedFileFor(const fs::path& folder, const std::string& namePart) {
    return folder / (namePart + kJoinedFileExtension);
}

fs::path VideoRecordFor(const fs::path& folder, const std::string& namePart) {
    return folder / (namePart + kVideoRecordExtension);
}

fs::path BatchDownloadFolder(const fs::path& programFolder) {
    return programFolder / kBatchFolderName;
}

fs::path BatchSegmentFile(const fs::path& downFolder, const std::string& namePart, int k) {
    return downFolder / (namePart + std::to_string(k) + kSegmentFileExtension);
}

fs::path BatchCommandFile(const fs::path& folder, int lineNumber) {
    return folder / (std::to_string(lineNumber) + ".bat");
}

std::int64_t AnnouncedSize(const Text& size) {
    std::int64_t value = -1;
    const char* end = size.data() + size.size();
    auto [at, error] = std::from_chars(size.data(), end, value);
    if (size.empty() || error != std::errc() || at != end || value < 0) return -1;
    return value;
}

}  // namespace flvgrab
