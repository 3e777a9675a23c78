// The target file of a download on disk: made or opened at the start (sized at once, so blocks
// can land in any order), written at any offset, cut to its length, read back for a check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace flvgrab {

// How a download's target is opened.
struct TargetOpening {
    // The server gives no length: the file grows as the stream arrives.
    bool streaming = false;
    // Continue what is there: a file of `length` bytes (kept as it is), or, streaming, its first
    // `keptBytes` (the rest is cut off). Otherwise a new file: an existing one is replaced.
    bool keep = false;
    std::int64_t length = 0;
    std::int64_t keptBytes = 0;
};

// The target's descriptor, or -1 with `why` set. A new file of known length is made that long
// and its space reserved, so a full disk fails the start rather than the transfer half-way; when
// that fails, the file is removed again (or emptied, when it was there before).
int OpenTarget(const std::filesystem::path& target, const TargetOpening& how, std::string& why);

// All of `size` bytes at `offset`; false (errno set) on failure.
bool WriteAll(int fd, const char* data, std::int64_t size, std::int64_t offset);

// `count` bytes of `file` from `first`; nullopt when they cannot all be read.
std::optional<std::string> ReadAt(const std::filesystem::path& file, std::int64_t first,
                                  std::int64_t count);

}  // namespace flvgrab
