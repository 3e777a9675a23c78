/*
 * Text operations on code page 936 bytes, where CharLength steps over characters of one or two
 * bytes. Searches, splits, trimming and case folding therefore act only at character boundaries,
 * and a trail byte is never taken for an ASCII character. FindAtBoundary is the shared search
 * under TextFind, Split, ReplaceAll, CountLines and LineAt. TextFind and TextBetween use one-based
 * positions, and TextFind answers -1 when there is no match. Conversions to and from UTF-8 and
 * UTF-16 go through ICU converters opened for each call, with characters the code page lacks
 * written as '?'.
 */
#include "text/Text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace flvgrab {

// TextBetween returns this when the left marker is absent, so callers can tell that case from an
// empty stretch between two found markers.
const Text kLeftMarkerMissing =
    "\xD5\xD2\xB2\xBB\xB5\xBD\xD7\xF3\xB1\xDF\xB5\xC4\xCE\xC4\xB1\xBE";  // 找不到左边的文本

namespace {

constexpr std::size_t npos = std::string_view::npos;
// IsBlankAt matches these bytes only where CharLength reports a two-byte character, so the same
// bytes split across two characters do not count as blank.
constexpr std::string_view kFullWidthSpace = "\xA1\xA1";

unsigned char Lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// True when the needle's last byte is a lead byte with nothing after it: such a needle would end
// inside a double-byte character of the text unless it ends the text too.
bool EndsInLoneLead(std::string_view needle) {
    // Walks the needle by characters; a one-byte step on a byte of 0x80 or above counts as a lead
    // without its trail.
    std::size_t i = 0;
    while (i < needle.size()) {
        const std::size_t len = CharLength(needle, i);
        if (len == 1 && static_cast<unsigned char>(needle[i]) >= 0x80) return true;
        i += len;
    }
    return false;
}

// Compares the needle against text at i, character by character; only single-byte letters fold.
bool EqualsIgnoringAsciiCase(std::string_view text, std::size_t i, std::string_view needle) {
    std::size_t j = 0;
    while (j < needle.size()) {
        const std::size_t len = CharLength(needle, j);
        // Two-byte characters compare exactly, because folding their trail byte could make a
        // different character match.
        if (len == 2) {
            if (text[i + j] != needle[j] || text[i + j + 1] != needle[j + 1]) return false;
        } else if (Lower(static_cast<unsigned char>(text[i + j])) !=
                   Lower(static_cast<unsigned char>(needle[j]))) {
            return false;
        }
        j += len;
    }
    return true;
}

// Finds needle at or after `from`, which must be a character boundary. Returns a byte index or
// npos. Candidates are character boundaries only, and a match never ends inside a character.
std::size_t FindAtBoundary(std::string_view text, std::string_view needle, std::size_t from,
                           bool ignoreAsciiCase) {
    if (from > text.size()) return npos;
    // An empty needle matches at `from`, except at the end of the text, where the answer is npos.
    if (needle.empty()) return from < text.size() ? from : npos;
    const bool loneLead = EndsInLoneLead(needle);
    std::size_t boundary = from;
    std::size_t candidate = from;
    while (candidate + needle.size() <= text.size()) {
        std::size_t hit;
        if (ignoreAsciiCase) {
            // std::string_view::find cannot ignore case, so in this mode each boundary is compared
            // in turn.
            hit = candidate;  // every boundary is tried in turn
        } else {
            hit = text.find(needle, candidate);
            if (hit == npos) return npos;
        }
        while (boundary < hit) boundary += CharLength(text, boundary);
        // boundary only moves forward and only by whole characters, so it lands on hit only when
        // hit starts a character. Otherwise hit was a trail byte, and boundary now sits just past
        // that character.
        if (boundary == hit) {
            const bool match = ignoreAsciiCase ? EqualsIgnoringAsciiCase(text, hit, needle) : true;
            // A needle ending in a lone lead would borrow the text's next byte as its trail, so
            // such a needle matches only where it ends the text.
            const bool endsOnBoundary = !loneLead || hit + needle.size() == text.size();
            if (match && endsOnBoundary) return hit;
            // The scan moves on by one whole character rather than one byte, so the next candidate
            // is still a boundary.
            candidate = hit + CharLength(text, hit);
        } else {
            candidate = boundary;  // the hit began on a trail byte; go on from the next character
        }
    }
    return npos;
}

// Cuts text at every separator (scanning from the left, at character boundaries). Each piece
// before a separator counts, even an empty one; the rest after the last one only if not empty.
std::vector<std::string_view> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t hit = FindAtBoundary(text, separator, from, false);
        if (hit == npos) break;
        pieces.push_back(text.substr(from, hit - from));
        // Matches do not overlap, and the search resumes after each separator. For example,
        // splitting "a  b" on " " gives "a", "" and "b".
        from = hit + separator.size();
    }
    // A trailing separator adds no empty last piece, so "a " gives only "a".
    if (from < text.size()) pieces.push_back(text.substr(from));
    return pieces;
}

bool IsBlankAt(std::string_view text, std::size_t i, std::size_t len) {
    return (len == 1 && text[i] == ' ') || (len == 2 && text.substr(i, 2) == kFullWidthSpace);
}

// Removes ASCII and full-width spaces from both ends.
std::string_view TrimBlanks(std::string_view piece) {
    // end follows the end of the last non-blank character, so blanks inside the piece are kept. An
    // empty or all-blank piece gives an empty view.
    std::size_t first = npos;
    std::size_t end = 0;
    for (std::size_t i = 0; i < piece.size();) {
        const std::size_t len = CharLength(piece, i);
        if (!IsBlankAt(piece, i, len)) {
            if (first == npos) first = i;
            end = i + len;
        }
        i += len;
    }
    if (first == npos) return {};
    return piece.substr(first, end - first);
}

Text ReplaceAll(std::string_view text, std::string_view needle, std::string_view replacement) {
    Text out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t hit = FindAtBoundary(text, needle, from, false);
        if (hit == npos) break;
        // Space is reserved only once a match is found; text with no match is copied by the single
        // append after the loop.
        if (out.empty()) out.reserve(text.size());
        out.append(text.substr(from, hit - from));
        out.append(replacement);
        from = hit + needle.size();
    }
    out.append(text.substr(from));
    return out;
}

// ICU converter owned for the length of one conversion.
class Converter {
  public:
    explicit Converter(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        cnv_ = ucnv_open(name, &status);
        // When the open fails, cnv_ stays null; ConvertBytes and the conversion functions check
        // get() before using it.
        if (U_FAILURE(status)) cnv_ = nullptr;
    }
    ~Converter() {
        if (cnv_) ucnv_close(cnv_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    UConverter* get() const { return cnv_; }

  private:
    UConverter* cnv_ = nullptr;
};

constexpr const char* kCodePage = "windows-936-2000";

// Every character the code page lacks becomes one '?', the platform's default character. ICU's
// own substitution would silently drop default-ignorable ones such as a byte-order mark.
void WriteQuestionMark(const void*, UConverterFromUnicodeArgs* args, const UChar*, int32_t, UChar32,
                       UConverterCallbackReason reason, UErrorCode* status) {
    // Other reasons, such as reset and close, also reach the callback; they must leave the status
    // and the output alone.
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    *status = U_ZERO_ERROR;
    // status was cleared just before this call, so the substitution counts as success and
    // conversion goes on after the character.
    ucnv_cbFromUWriteBytes(args, "?", 1, 0, status);
}

void UseQuestionMark(UConverter* cnv) {
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setFromUCallBack(cnv, WriteQuestionMark, nullptr, nullptr, nullptr, &status);
}

// Everything from the first NUL on is dropped, as a C string would end there.
std::string_view UpToZero(std::string_view bytes) {
    const std::size_t zero = bytes.find('\0');
    return zero == npos ? bytes : bytes.substr(0, zero);
}

// Converts between two byte encodings through ICU's UTF-16 pivot, in bounded steps.
std::string ConvertBytes(UConverter* to, UConverter* from, std::string_view input,
                         std::size_t firstGuess) {
    std::string out;
    if (input.empty() || !to || !from) return out;
    // The buffer starts at the caller's guess, at least 16 bytes. On each overflow it grows by
    // half plus 16, for example 16, 40, 76.
    out.resize(std::max<std::size_t>(firstGuess, 16));
    UChar pivot[4096];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* source = input.data();
    const char* sourceLimit = input.data() + input.size();
    std::size_t written = 0;
    // reset is true only for the first call. Later calls keep the converters' state and the pivot
    // pointers, which persist across iterations.
    bool reset = true;
    for (;;) {
        // target is rebuilt from written on each pass, because resize may move the string's
        // buffer.
        char* target = out.data() + written;
        UErrorCode status = U_ZERO_ERROR;
        // flush is always true because all the input is passed at once. source, target and the
        // pivot pointers advance in place, so after an overflow the next call resumes where this
        // one stopped.
        ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, sourceLimit, pivot,
                       &pivotSource, &pivotTarget, pivot + std::size(pivot), reset, true, &status);
        reset = false;
        written = static_cast<std::size_t>(target - out.data());
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() + out.size() / 2 + 16);
            continue;
        }
        // Any failure other than overflow discards the partial output, and the result is empty.
        if (U_FAILURE(status)) written = 0;
        break;
    }
    out.resize(written);
    return out;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// start is one-based, and values below 1 mean the beginning. A byte offset that falls inside a
// character moves forward to the next boundary. For example, start 2 on text whose first character
// is two bytes searches from byte 2, and a match there answers 3.
int TextFind(std::string_view text, std::string_view needle, int start, bool ignoreAsciiCase) {
    if (text.empty()) return -1;
    const std::size_t from = start < 1 ? 0 : static_cast<std::size_t>(start) - 1;
    // Empty text, or a start past the end, answers -1 even for an empty needle.
    if (from >= text.size()) return -1;
    std::size_t boundary = 0;
    while (boundary < from) boundary += CharLength(text, boundary);
    const std::size_t hit = FindAtBoundary(text, needle, boundary, ignoreAsciiCase);
    return hit == npos ? -1 : static_cast<int>(hit) + 1;
}

bool IsBlank(std::string_view text) {
    return text.find_first_not_of(" \t") == std::string_view::npos;
}

// Only one-byte characters fold, so a trail byte in the range 'A' to 'Z' keeps its value.
Text AsciiLower(std::string_view text) {
    Text out(text);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t len = CharLength(out, i);
        if (len == 1) out[i] = static_cast<char>(Lower(static_cast<unsigned char>(out[i])));
        i += len;
    }
    return out;
}

Text TextBetween(const Text& text, const Text& left, const Text& right, int start) {
    const int leftAt = TextFind(text, left, start, true);
    if (leftAt < 0) return kLeftMarkerMissing;
    // begin is the one-based position just after the left marker, and rightAt - begin is the byte
    // count between the markers. With "<a>x</a>", "<a>" and "</a>": leftAt is 1, begin 4, rightAt
    // 5, and the result is "x".
    const int begin = leftAt + static_cast<int>(left.size());
    const int rightAt = TextFind(text, right, begin, true);
    // A missing right marker gives empty text, unlike a missing left marker.
    if (rightAt < 0) return {};
    return text.substr(static_cast<std::size_t>(begin) - 1,
                       static_cast<std::size_t>(rightAt - begin));
}

// Counts lines separated by CRLF; a lone LF does not count. A final line without CRLF counts only
// when it is non-empty: "a\r\nb" gives 2, "a\r\n" gives 1 and empty text gives 0.
int CountLines(const Text& text) {
    int count = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t hit = FindAtBoundary(text, "\r\n", from, false);
        if (hit == npos) break;
        ++count;
        from = hit + 2;
    }
    return from < text.size() ? count + 1 : count;
}

// n is one-based and agrees with CountLines: the stretch after the last CRLF is a line only when
// it is non-empty. An n out of range gives empty text.
Text LineAt(const Text& text, int n) {
    if (n < 1) return {};
    std::size_t from = 0;
    for (int line = 1;; ++line) {
        const std::size_t hit = FindAtBoundary(text, "\r\n", from, false);
        if (hit == npos) return line == n && from < text.size() ? text.substr(from) : Text();
        if (line == n) return text.substr(from, hit - from);
        from = hit + 2;
    }
}

Text ReplaceEach(const Text& text, const Text& items, const Text& replacement) {
    Text current = text;
    // Items are separated by ASCII spaces, and each item is trimmed before use. They are replaced
    // in order, so later items also see the replacements made for earlier ones.
    for (std::string_view piece : Split(items, " ")) {
        piece = TrimBlanks(piece);
        // Once current is empty nothing can match, so the remaining items are skipped.
        if (piece.empty() || current.empty()) continue;
        current = ReplaceAll(current, piece, replacement);
    }
    return current;
}

Text Base64Encode(std::string_view bytes) {
    Text out;
    // Reserves four output characters for each started group of three bytes; for example, 5 bytes
    // reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned a = static_cast<unsigned char>(bytes[i]);
        const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
        const unsigned c = static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64Alphabet[a >> 2];
        out += kBase64Alphabet[((a & 0x03) << 4) | (b >> 4)];
        out += kBase64Alphabet[((b & 0x0F) << 2) | (c >> 6)];
        out += kBase64Alphabet[c & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        const unsigned a = static_cast<unsigned char>(bytes[i]);
        // A tail of one byte yields two characters plus "==", and a tail of two bytes yields three
        // plus "="; the missing byte counts as 0.
        const unsigned b = rest == 2 ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        out += kBase64Alphabet[a >> 2];
        out += kBase64Alphabet[((a & 0x03) << 4) | (b >> 4)];
        out += rest == 2 ? kBase64Alphabet[(b & 0x0F) << 2] : '=';
        out += '=';
    }
    return out;
}

Text Utf8ToAnsi(std::string_view utf8) {
    utf8 = UpToZero(utf8);
    Converter from("UTF-8");
    Converter to(kCodePage);
    // Returns empty when the code page converter cannot be opened; ConvertBytes checks the UTF-8
    // converter itself.
    if (!to.get()) return {};
    UseQuestionMark(to.get());
    // Each UTF-8 sequence (or malformed byte) gives at most as many code page bytes.
    return ConvertBytes(to.get(), from.get(), utf8, utf8.size());
}

Text WideToAnsi(std::u16string_view utf16) {
    const std::size_t zero = utf16.find(u'\0');
    if (zero != std::u16string_view::npos) utf16 = utf16.substr(0, zero);
    Converter to(kCodePage);
    if (utf16.empty() || !to.get()) return {};
    UseQuestionMark(to.get());
    // The buffer is sized once, at two bytes per UTF-16 unit plus 16. There is no retry, so an
    // overflow status ends in empty text.
    Text out(utf16.size() * 2 + 16, '\0');
    const UChar* source = utf16.data();
    char* target = out.data();
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(to.get(), &target, out.data() + out.size(), &source, source + utf16.size(),
                     nullptr, true, &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

std::string AnsiToUtf8(std::string_view text) {
    text = UpToZero(text);
    Converter from(kCodePage);
    Converter to("UTF-8");
    // The first guess allows one and a half bytes of UTF-8 per input byte; ConvertBytes grows the
    // buffer if that is not enough.
    return ConvertBytes(to.get(), from.get(), text, text.size() + text.size() / 2);
}

std::string Utf8OrAnsiToUtf8(std::string_view bytes) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::string_view rest = bytes;
    // The byte-order mark is skipped when checking and dropped from a UTF-8 result, but the code
    // page fallback converts the full bytes, mark included.
    if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
    const auto* data = reinterpret_cast<const uint8_t*>(rest.data());
    const int64_t length = static_cast<int64_t>(rest.size());
    for (int64_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        // A single ill-formed sequence anywhere, for which U8_NEXT gives a negative code point,
        // sends the whole input through the code page conversion.
        if (c < 0) return AnsiToUtf8(bytes);
    }
    return std::string(rest);
}

}  // namespace flvgrab
