// The merge command file: the one line that names the joiner, the joined output and the inputs
// in joining order, written in code page 936 to a command file in the current directory
// ("data.bat", or "L.bat" for the batch window), and read back when it is run. How the joiner
// is then started and how it ended is join/JoinerProcess.h.
#pragma once

#include "text/Text.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab {

// The bare command word of the joiner and the command file of the merge and one-key windows.
inline constexpr char kMergeToolName[] = "flvbind";
inline constexpr char kMergeCommandFileName[] = "data.bat";

// "flvbind ", the quoted output, one space, then each input quoted and followed by one space.
// Paths are copied byte for byte; nothing is escaped. No line end, no terminating zero.
Text BuildMergeCommand(const Text& outputPath, const std::vector<Text>& inputPaths);

// Creates `fileName` (no folder: the current directory) or empties it, and writes exactly the
// bytes of `command`. Returns false when it could not be written; the windows may ignore that.
bool WriteCommandFile(const Text& fileName, const Text& command);

// The arguments (output first, then inputs) that a merge command names, converted to UTF-8;
// nullopt when the text is not a merge command.
std::optional<std::vector<std::string>> ParseMergeCommand(const Text& command);

// One join as a caller holds it. Paths are native (UTF-8); the command file gets their code
// page 936 form, while the joiner gets the paths themselves, so names that code page 936 cannot
// hold still join.
struct JoinJob {
    std::filesystem::path commandFile = kMergeCommandFileName;
    std::filesystem::path output;
    std::vector<std::filesystem::path> inputs;
};

// The job's merge command in code page 936.
Text BuildMergeCommand(const JoinJob& job);
// Writes the job's command file (see WriteCommandFile).
bool WriteMergeCommandFile(const JoinJob& job);

}  // namespace flvgrab
