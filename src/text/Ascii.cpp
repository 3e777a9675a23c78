/*
 * Folds only the bytes 'A' to 'Z' by arithmetic, whatever the locale. Bytes of 0x80 and above, and
 * so every byte of a UTF-8 multibyte sequence, pass unchanged.
 */
#include "text/Ascii.h"

#include <algorithm>

namespace flvgrab {

namespace {

char LowerLetter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string AsciiLowerUtf8(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = LowerLetter(c);
    return lower;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return LowerLetter(x) == LowerLetter(y);
           });
}

}  // namespace flvgrab
