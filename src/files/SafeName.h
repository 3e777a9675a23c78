// Turning web text (a video title) into one file or folder name that cannot choose where a
// file is written.
#pragma once

#include "text/Text.h"

#include <cstddef>
#include <string>

namespace flvgrab {

// Every ASCII space and every full-width space (A1 A1 in code page 936) removed; the bytes of
// double-byte characters are never split.
Text RemoveSpaces(const Text& text);

// Longest name part made, in bytes of UTF-8; leaves room for an ending such as ".flv" within
// the usual 255-byte limit.
inline constexpr std::size_t kMaxNamePartBytes = 200;

// The text as one UTF-8 file name part: path separators ('/' and '\') and control characters
// become '_', "." and ".." become underscores, an empty text becomes "_", and the length is cut
// to kMaxNamePartBytes on a character boundary.
std::string SafeFileNamePart(const Text& text);

// The n-th choice of a name part when earlier ones are taken: the name itself for 1, then
// "name(2)", "name(3)" ... Used wherever two videos would otherwise share files.
std::string NumberedNamePart(const std::string& name, int n);

}  // namespace flvgrab
