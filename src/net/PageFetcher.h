// Synchronous HTTP fetch of one page or service answer; the body comes back as it was sent.
#pragma once

#include "text/Text.h"

#include <functional>
#include <optional>

namespace flvgrab {

struct FetchOptions {
    std::optional<Text> method;        // absent: GET; anything but POST (any case) becomes GET
    std::optional<Text> proxy;         // absent: direct, or the program's proxy (net/Proxy.h)
    std::optional<Text> extraHeaders;  // complete lines, each ending in CR LF
    std::optional<Text> postData;
    Text* responseHeaders = nullptr;   // filled with the raw status and header lines when given
    std::function<void()> beforeRead;  // run before every read (the desktop processes events)
    // A transfer that delivers nothing for this many seconds is given up (tests shorten it).
    long silentLimitSeconds = 18;
};

// The body up to its first zero byte; empty when the exchange fails (a transfer cut short keeps
// what arrived). The status is not looked at: error pages come back like any other body.
Text PageFetcher(const Text& address, const FetchOptions& options = {});

// Address splitting. Only "/" ends the host-and-port piece ("?" and "#" do not); a scheme is
// recognised only when it is "http://" in any letter case.
Text UrlHost(const Text& address);  // lower-cased
int UrlPort(const Text& address);   // 80 without ":"; 0 (the default port) for an empty number
Text UrlPath(const Text& address);  // always begins with "/"; the query is part of it

}  // namespace flvgrab
