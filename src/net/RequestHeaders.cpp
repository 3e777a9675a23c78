/*
 * Builds curl header lists from the fixed header block plus an optional range, and picks the
 * If-Range validator.
 */
#include "net/RequestHeaders.h"

#include "net/HttpHead.h"

namespace flvgrab {

const std::string_view RequestHeaderBlock =
    "Accept: */*\r\n"
    "Accept-Language: zh-cn\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "User-Agent: Mozilla/4.0(compatible; MSIE 6.0; Windows NT 5.0; MyIE2; .NET CLR 1.1.4322)";

curl_slist* RequestHeaderLines(std::int64_t first, std::int64_t last, const std::string& ifRange) {
    curl_slist* list = nullptr;
    std::string_view block = RequestHeaderBlock;
    // Splits at each CRLF; the last line has none, so npos takes it whole and ends the loop. With
    // first 0 and last 1048575 the range line is "Range:bytes=0-1048575"; with last kNoRange it is
    // "Range:bytes=0-".
    while (!block.empty()) {
        const std::size_t end = block.find("\r\n");
        const std::string line(block.substr(0, end));
        list = curl_slist_append(list, line.c_str());
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    }
    if (first != kNoRange) {
        const std::string range =
            std::to_string(first) + "-" + (last == kNoRange ? std::string() : std::to_string(last));
        list = curl_slist_append(list, ("Range:bytes=" + range).c_str());
        if (!ifRange.empty()) list = curl_slist_append(list, ("If-Range: " + ifRange).c_str());
    }
    return list;
}

std::string IfRangeValue(const std::string& etag, const std::string& lastModified) {
    // A weak ETag falls back to Last-Modified; when that is empty too, no If-Range line is sent.
    if (IsStrongETag(etag)) return etag;
    return lastModified;
}

}  // namespace flvgrab
