#include "text/TerminalSafe.h"

#include <cstdint>
#include <cstdio>

namespace flvgrab {

namespace {

// Length of the valid UTF-8 sequence at `at` (1 to 4) and its code point; 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and code points past U+10FFFF count as
// invalid).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads of 0x80 to 0xC1 and 0xF5 to 0xFF never start a valid sequence; they fall to the final
    // branch and return 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Narrower ranges for the second byte reject overlong forms (after E0 or F0), surrogates
        // (after ED) and code points past U+10FFFF (after F4). For example, E0 80 80 fails because
        // 0x80 is below 0xA0.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The length is checked before any continuation byte is read. A sequence cut off by the end of
    // the text is therefore invalid, and nothing past the end is touched.
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    // The mask keeps the lead's payload bits: for length 3 it is 0xFF >> 4 = 0x0F. E2 82 AC gives
    // 0x2, then 0x82, then (0x82 << 6) | 0x2C = U+20AC.
    code = lead & (0xFF >> (length + 1));
    code = (code << 6) | (byte(at + 1) & 0x3F);
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    return length;
}

bool IsControl(char32_t code) {
    return code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
}

void AppendEscape(std::string& out, const char* format, unsigned value) {
    char escape[8];
    std::snprintf(escape, sizeof escape, format, value);
    out += escape;
}

}  // namespace

std::string TerminalSafe(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(utf8, i, code);
        if (length == 0) {
            AppendEscape(out, "\\x%02x", static_cast<unsigned char>(utf8[i]));
            ++i;
            continue;
        }
        if (IsControl(code)) {
            AppendEscape(out, code < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(code));
        } else {
            out.append(utf8, i, length);
        }
        i += length;
    }
    return out;
}

std::string TerminalSafeJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size();) {
        char32_t code = 0;
        const std::size_t length = DecodeUtf8(json, i, code);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // Tab and line ends are the layout of an indented document; a writer never leaves one
        // raw inside a string.
        const bool layout = code == '\t' || code == '\n' || code == '\r';
        if (IsControl(code) && !layout) {
            AppendEscape(out, "\\u%04x", static_cast<unsigned>(code));
        } else {
            out.append(json, i, length);
        }
        i += length;
    }
    return out;
}

}  // namespace flvgrab
