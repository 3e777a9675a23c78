// The head of an HTTP response as curl hands it over, line by line: the one parser of status
// and header fields that both PageFetcher and the downloader read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace flvgrab {

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    std::optional<std::int64_t> total;  // absent for "*"
};
std::optional<ContentRange> ParseContentRange(std::string_view value);

// A decimal number of bytes, blanks around it allowed; nothing else.
std::optional<std::int64_t> ParseByteCount(std::string_view text);

// An entity tag that may stand in If-Range: a strong one ("xyz"), never a weak one (W/"xyz").
bool IsStrongETag(std::string_view etag);

// Fed every header line of an exchange (status lines included). A status line starts a new
// response, so after redirects and interim answers (100 Continue) only the last response's
// status and fields remain.
class HttpHead {
  public:
    void Line(std::string_view line);

    long status = 0;  // 0 until a status line arrived
    std::optional<std::int64_t> contentLength;
    std::string contentRange;
    std::string contentEncoding;
    std::string etag;
    std::string lastModified;
    std::string acceptRanges;
    // "chunked" and the like: the body's length is not Content-Length's.
    std::string transferEncoding;
    // The last response's status line and header lines as they came, each ending in CR LF
    // (or LF, as sent); the empty line that ends the head is not kept.
    std::string raw;
};

// The body comes compressed on the way (a Content-Encoding other than identity): its bytes are
// not the file's.
bool BodyEncoded(const HttpHead& head);

// A status worth asking again for: the server's trouble (5xx), a time-out (408), too many
// requests (429). Any other error status stands.
bool TransientStatus(long status);

// For CURLOPT_HEADERFUNCTION with an HttpHead* as CURLOPT_HEADERDATA.
size_t HttpHeadCallback(char* data, size_t size, size_t count, void* head);

}  // namespace flvgrab
