/*
 * Reads the status and header lines that curl hands over one by one, plus the values they carry. A
 * status line resets the whole HttpHead, so only the last response of an exchange remains. Other
 * lines are appended to raw and, for a few known names matched regardless of case, stored in a
 * field after trimming. ParseByteCount and ParseContentRange turn field text into numbers,
 * rejecting anything malformed.
 */
#include "net/HttpHead.h"

#include "text/Ascii.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace flvgrab {

namespace {

// At the back CR and LF go too, so a header value loses its line ending along with its trailing
// blanks.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::int64_t> ParseByteCount(std::string_view text) {
    text = Trim(text);
    // A digit must come first: from_chars alone would take a leading minus sign.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow and trailing text such as "12x" both give no value.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ContentRange> ParseContentRange(std::string_view value) {
    value = Trim(value);
    if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes ")) return std::nullopt;
    value.remove_prefix(6);
    const std::size_t dash = value.find('-');
    const std::size_t slash = value.find('/');
    // "bytes 0-499/1234" leaves "0-499/1234": dash at 1, slash at 5.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = ParseByteCount(value.substr(0, dash));
    const auto last = ParseByteCount(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    const std::string_view total = Trim(value.substr(slash + 1));
    if (total != "*") {
        range.total = ParseByteCount(total);
        // The total must exceed last: "0-499/500" is accepted, "0-499/499" is not.
        if (!range.total || *range.total <= *last) return std::nullopt;
    }
    return range;
}

bool IsStrongETag(std::string_view etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"';
}

void HttpHead::Line(std::string_view line) {
    // Resetting on every status line drops the fields of redirects and interim answers.
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        *this = HttpHead();
        raw = line;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view rest = line.substr(space + 1);
            long code = 0;
            // Up to three digits after the first space: "HTTP/1.1 206 Partial Content" gives 206;
            // unparsable text leaves 0.
            std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
            status = code;
        }
        return;
    }
    if (line == "\r\n" || line == "\n") return;  // the end of the head
    raw += line;
    const std::size_t colon = line.find(':');
    // A line without a colon stays in raw but sets no field.
    if (colon == std::string_view::npos) return;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
        contentLength = ParseByteCount(value);
    } else if (EqualsNoCase(name, "Content-Range")) {
        contentRange = value;
    } else if (EqualsNoCase(name, "Content-Encoding")) {
        contentEncoding = value;
    } else if (EqualsNoCase(name, "ETag")) {
        etag = value;
    } else if (EqualsNoCase(name, "Last-Modified")) {
        lastModified = value;
    } else if (EqualsNoCase(name, "Accept-Ranges")) {
        acceptRanges = value;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
        transferEncoding = value;
    }
}

size_t HttpHeadCallback(char* data, size_t size, size_t count, void* head) {
    // Returning the full count tells curl the line was taken; any other count makes curl abort the
    // transfer.
    static_cast<HttpHead*>(head)->Line(std::string_view(data, size * count));
    return size * count;
}

bool BodyEncoded(const HttpHead& head) {
    return !head.contentEncoding.empty() && !EqualsNoCase(head.contentEncoding, "identity");
}

bool TransientStatus(long status) {
    return status >= 500 || status == 408 || status == 429;
}

}  // namespace flvgrab
