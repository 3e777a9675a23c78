// The join as flvbind does it on files: FLV or MP4 by the output's name, checked inputs, and an
// output that appears only when complete.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab::flvbind {

enum class OutputFormat { kFlv, kMp4 };

// MP4 for a name ending in ".mp4" (in any case), FLV for every other name.
OutputFormat FormatOf(const std::filesystem::path& output);

struct JoinResult {
    bool ok = false;
    bool notForMp4 = false;  // MP4 was asked for, but the inputs cannot go into MP4 unchanged
    std::string message;     // why it failed, naming the file (and byte offset for bad input)
};

// Refuses an output that is one of the inputs; checks every input before anything is created;
// writes a temporary file in the output's folder and renames it to `output` only when complete,
// replacing an existing file then. On failure nothing is left behind and an existing output is
// untouched. `inputNames` (same order as `inputs`) are used in messages; empty: the paths.
JoinResult JoinFiles(const std::filesystem::path& output,
                     const std::vector<std::filesystem::path>& inputs,
                     const std::vector<std::string>& inputNames = {});

}  // namespace flvgrab::flvbind
