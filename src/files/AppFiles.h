// The two small text files that the desktop windows write for the user, in code page 936.
#pragma once

#include "text/Text.h"

#include <filesystem>
#include <vector>

namespace flvgrab {

inline constexpr const char* kExplanationFileName = "解析格式说明.txt";  // UTF-8 on disk
inline constexpr const char* kExportedAddressFileName = "导出的地址.txt";

// The explanation of the accepted address forms: CR LF between lines, none after the last.
Text ExplanationFileText();

// Every address followed by a blank line ("\r\n\r\n"), the last one included.
Text ExportedAddressText(const std::vector<Text>& addresses);

// Writes the bytes, replacing an existing file. False when the file could not be written.
bool WriteTextFile(const std::filesystem::path& file, const Text& bytes);

}  // namespace flvgrab
