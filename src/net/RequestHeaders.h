// The header lines every request of the downloader carries, byte for byte, and the range and
// If-Range lines that ranged requests add to them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

namespace flvgrab {

// The header lines sent with every request of the downloader, byte for byte (156 bytes, no line
// break at the end). Ranged requests add "\r\nRange:bytes=FIRST-LAST", then "\r\nIf-Range: V"
// when a validator is known.
extern const std::string_view RequestHeaderBlock;

// In place of a byte offset: no range (the whole file), or no last byte (to the end).
inline constexpr std::int64_t kNoRange = -1;

// RequestHeaderBlock as curl's header lines, then "Range:bytes=FIRST-LAST" ("FIRST-" when
// `last` is kNoRange) unless `first` is kNoRange, and "If-Range: " + `ifRange` with a range
// when that is not empty. The caller frees the list.
curl_slist* RequestHeaderLines(std::int64_t first, std::int64_t last, const std::string& ifRange);

// The If-Range value for a file: its strong ETag, else its Last-Modified, else empty.
std::string IfRangeValue(const std::string& etag, const std::string& lastModified);

}  // namespace flvgrab
