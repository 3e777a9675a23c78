// A small file fetched whole into memory (a playlist): redirects followed, the answer's status
// judged, tries that bring nothing asked again, through the one libcurl set-up (proxy,
// connect-to list) and with the downloader's header block.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace flvgrab {

struct TextFetchOptions {
    std::size_t mostBytes = 16 << 20;  // a longer answer is refused
    int retries = 5;                   // tries after the first that may bring nothing
    std::chrono::milliseconds firstBackOff{100};
    long connectTimeoutMs = 18000;
    long silentLimitSeconds = 18;
    // Only the head is wanted (the type of what an address names): the body is not read.
    bool headOnly = false;
};

struct TextFetchResult {
    bool ok = false;  // a 2xx answer, its body whole (or, headOnly, its head)
    long status = 0;
    std::string contentType;  // lower-cased, parameters removed
    std::string address;      // where the answer came from, after redirects
    std::string body;
    std::string failure;  // for messages, when not ok
};

// `address` is UTF-8, "http://" or "https://".
TextFetchResult FetchText(const std::string& address, const TextFetchOptions& options = {});

}  // namespace flvgrab
