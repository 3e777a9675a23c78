#include "files/SafeName.h"

#include <string_view>

namespace flvgrab {

Text RemoveSpaces(const Text& text) {
    Text kept;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x81 && c <= 0xFE && i + 1 < text.size()) {
            // A double-byte character: the full-width space goes, anything else stays whole.
            if (!(c == 0xA1 && static_cast<unsigned char>(text[i + 1]) == 0xA1)) {
                kept += text.substr(i, 2);
            }
            ++i;
            continue;
        }
        if (c != ' ') kept += text[i];
    }
    return kept;
}

namespace {

// Length of the UTF-8 sequence that starts with this byte (1 for a stray continuation byte).
std::size_t SequenceLength(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

std::string SafeFileNamePart(const Text& text) {
    const std::string utf8 = AnsiToUtf8(text);
    std::string name;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::size_t length = SequenceLength(c);
        if (i + length > utf8.size()) length = utf8.size() - i;
        const bool replaced =
            (length == 1 && (c < 0x20 || c == 0x7F || c == '/' || c == '\\')) ||
            // C1 controls, U+0080 to U+009F.
            (length == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0);
        // A view, not a string assigned "_": GCC 12 at -O3 warns falsely (-Wrestrict) about
        // the assignment's copy.
        const std::string_view piece =
            replaced ? std::string_view("_") : std::string_view(utf8).substr(i, length);
        if (name.size() + piece.size() > kMaxNamePartBytes) break;
        name += piece;
        i += length;
    }
    if (name.empty()) return "_";
    if (name == ".") return "_";
    if (name == "..") return "__";
    return name;
}

std::string NumberedNamePart(const std::string& name, int n) {
    return n <= 1 ? name : name + "(" + std::to_string(n) + ")";
}

}  // namespace flvgrab
