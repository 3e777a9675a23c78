// ASCII letters in protocol words and UTF-8 text (header names, URL schemes, settings keys).
// There every byte below 0x80 is a character of its own, so letters fold byte by byte. Code
// page 936 Text folds with AsciiLower (Text.h) instead: a double-byte character's trail byte
// may look like an ASCII capital and stays as it is.
#pragma once

#include <string>
#include <string_view>

namespace flvgrab {

// `text` with A-Z lowered; every other byte as it is.
std::string AsciiLowerUtf8(std::string_view text);

// Whether a and b are the same once A-Z count as a-z; no other byte folds, whatever the locale.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace flvgrab
