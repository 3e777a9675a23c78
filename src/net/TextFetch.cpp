/*
 * Fetches a small answer into memory. FetchText calls TryOnce again and again with a growing wait,
 * and stops on success, on a failure that cannot be retried, or when the retries run out. TryOnce
 * sets up a libcurl handle and gathers the body through OnBody into a Receiving. It then reads the
 * status, type and final address, and judges whether another try could help.
 */
#include "net/TextFetch.h"

#include "net/CurlSetup.h"
#include "net/RequestHeaders.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>

namespace flvgrab {

namespace {

constexpr long kMostRedirects = 10;

// State that TryOnce and OnBody share through CURLOPT_WRITEDATA. It lives only for one try.
struct Receiving {
    const TextFetchOptions* options = nullptr;
    std::string body;
    bool tooLong = false;
    bool headSeen = false;
};

// Returning less than the bytes given makes libcurl end the transfer with CURLE_WRITE_ERROR. A
// head-only fetch uses that on the first body call, once the head has arrived.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* receiving = static_cast<Receiving*>(user);
    receiving->headSeen = true;
    if (receiving->options->headOnly) return 0;  // ends the exchange; the head is in
    const std::size_t bytes = size * count;
    // Checked before appending: a chunk that would push the body past mostBytes (16 MiB by
    // default) is refused whole and tooLong is set.
    if (receiving->body.size() + bytes > receiving->options->mostBytes) {
        receiving->tooLong = true;
        return 0;
    }
    receiving->body.append(data, bytes);
    return bytes;
}

// Keeps the media type without its parameters, lower-cased: "Text/HTML; charset=UTF-8" becomes
// "text/html". A null type gives an empty string.
std::string BareType(const char* type) {
    if (type == nullptr) return {};
    std::string bare(type);
    bare = bare.substr(0, bare.find(';'));
    while (!bare.empty() && std::isspace(static_cast<unsigned char>(bare.back()))) bare.pop_back();
    std::transform(bare.begin(), bare.end(), bare.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return bare;
}

// One deleter with two overloads, so both libcurl objects are freed on every return path.
struct CurlFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One try. `again` says whether another try may bring what this one did not.
TextFetchResult TryOnce(const std::string& address, const TextFetchOptions& options, bool& again) {
    TextFetchResult result;
    again = false;
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) {
        result.failure = "cannot start a transfer";
        return result;
    }
    CURL* curl = handle.get();
    HandleOptions handleOptions;
    handleOptions.proxyMode = ProxyMode::Environment;
    handleOptions.connectTimeoutMs = options.connectTimeoutMs;
    handleOptions.silentLimitSeconds = options.silentLimitSeconds;
    ConfigureCurlHandle(curl, handleOptions);
    // No range is asked for: the whole answer is wanted.
    std::unique_ptr<curl_slist, CurlFree> lines(RequestHeaderLines(kNoRange, kNoRange, ""));
    Receiving receiving;
    receiving.options = &options;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.get());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMostRedirects);
    // Both the first request and every redirect are limited to http and https.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &receiving);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    const CURLcode code = curl_easy_perform(curl);

    // These are read even after a failed transfer, so the result still carries a status, type and
    // address for messages.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    result.contentType = BareType(type);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    result.address = effective ? effective : address;

    // Checked first, because a refused chunk also ends the transfer with a write error.
    if (receiving.tooLong) {
        result.failure = address + " is longer than " + std::to_string(options.mostBytes) +
                         " bytes: not a playlist";
        return result;
    }
    // For a head-only fetch, the write error caused on purpose after the head counts as a normal
    // end.
    const bool headOnlyEnd = options.headOnly && code == CURLE_WRITE_ERROR && receiving.headSeen;
    if (code != CURLE_OK && !headOnlyEnd) {
        result.failure = DescribeCurlFailure(curl, code, errorBuffer, address);
        again = true;
        return result;
    }
    if (result.status < 200 || result.status > 299) {
        result.failure = DescribeErrorStatus(result.status, address);
        // Only 5xx, 408 and 429 are tried again; a 404, for example, fails at once.
        again = result.status >= 500 || result.status == 408 || result.status == 429;
        return result;
    }
    result.body = std::move(receiving.body);
    result.ok = true;
    return result;
}

}  // namespace

// `tries` counts the retries, so retries 5 allows six tries in all. The waits between them are
// 100, 200, 400, 800 and 1600 ms, each doubled, with no wait ever longer than 10 s.
TextFetchResult FetchText(const std::string& address, const TextFetchOptions& options) {
    std::chrono::milliseconds backOff = options.firstBackOff;
    for (int tries = 0;; ++tries) {
        bool again = false;
        TextFetchResult result = TryOnce(address, options, again);
        if (result.ok || !again || tries >= options.retries) return result;
        std::this_thread::sleep_for(backOff);
        backOff = std::min(backOff * 2, std::chrono::milliseconds(10000));
    }
}

}  // namespace flvgrab
