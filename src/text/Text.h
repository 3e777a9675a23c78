// Text in code page 936 and the small helpers that resolution and the windows share.
// A Text is a byte string in code page 936 that holds no zero byte; positions count from 1.
// Searches, splits and replacements never match inside a double-byte character.
#pragma once

#include <string>
#include <string_view>

namespace flvgrab {

using Text = std::string;   // code page 936, no zero byte
using Bytes = std::string;  // counted bytes, zeros allowed

// The result of TextBetween when the left marker is missing.
extern const Text kLeftMarkerMissing;  // "找不到左边的文本" in code page 936

Text TextBetween(const Text& text, const Text& left, const Text& right, int start = 1);
int CountLines(const Text& text);
Text LineAt(const Text& text, int n);
Text ReplaceEach(const Text& text, const Text& items, const Text& replacement);
Text Base64Encode(std::string_view bytes);

// The conversions at the edges, one name each. Into Text: UTF-8 (a fetched body, the command
// line, a widget's text) through Utf8ToAnsi, UTF-16 through WideToAnsi; characters the code
// page lacks become "?". Out of Text: AnsiToUtf8, for widgets, the terminal and file names;
// bytes the code page cannot read become U+FFFD. Each conversion ends at a zero byte.
Text Utf8ToAnsi(std::string_view utf8);
Text WideToAnsi(std::u16string_view utf16);
std::string AnsiToUtf8(std::string_view text);

// Text a user saved in either encoding (a list of addresses), as UTF-8: bytes that are valid
// UTF-8 are UTF-8 (a leading byte-order mark dropped), anything else is code page 936, whose
// unreadable bytes become U+FFFD. Line endings stay as they are.
std::string Utf8OrAnsiToUtf8(std::string_view bytes);

// Position (from 1) of the first occurrence of needle that starts at or after start and on a
// character boundary, or -1. ignoreAsciiCase folds only single-byte ASCII letters, never the
// trail byte of a double-byte character. An empty needle is found at start (if start lies in a
// non-empty text).
int TextFind(std::string_view text, std::string_view needle, int start = 1,
             bool ignoreAsciiCase = false);

// Nothing but spaces and tabs, or nothing at all: a blank line of a list.
bool IsBlank(std::string_view text);

// Lower-cases the single-byte ASCII letters; double-byte characters are left whole.
Text AsciiLower(std::string_view text);

// Length in bytes of the character that starts at byte index i (1, or 2 for a lead byte that
// has a byte after it).
inline std::size_t CharLength(std::string_view text, std::size_t i) {
    return static_cast<unsigned char>(text[i]) >= 0x80 && i + 1 < text.size() ? 2 : 1;
}

}  // namespace flvgrab
