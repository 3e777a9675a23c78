// The one place where every libcurl handle of the program is configured.
#pragma once

#include <curl/curl.h>

#include <string>
#include <vector>

namespace flvgrab {

// A handle's own proxy rule. A proxy the user names for the whole program (net/Proxy.h) takes
// the place of Direct and Environment; only a Given proxy, the caller's own, stays as it is.
enum class ProxyMode {
    Direct,       // ignore proxy environment variables
    Environment,  // the system's preconfigured proxy (http_proxy, no_proxy ...)
    Given,        // the proxy in HandleOptions::proxy, for HTTP only
};

struct HandleOptions {
    std::string userAgent;  // empty: no User-Agent line from curl
    ProxyMode proxyMode = ProxyMode::Direct;
    std::string proxy;
    long connectTimeoutMs = 18000;
    // A transfer that delivers nothing for this long is abandoned; 0 disables the check.
    long silentLimitSeconds = 18;
};

// Process-wide routing in curl's --connect-to syntax (HOST:PORT:TO_HOST:TO_PORT). Set once at
// start, before any request; tests and the demo point the real host names at loopback with it.
void SetConnectToList(const std::vector<std::string>& entries);
std::vector<std::string> ConnectToList();

// Applies the options, the program's proxy and the connect-to list. curl_global_init is done
// once, on first use. True when the handle's requests go to an HTTP proxy (which takes the
// whole address in the request line, or tunnels); false for a direct connection, a SOCKS proxy,
// and the environment's proxies (curl then decides by itself).
bool ConfigureCurlHandle(CURL* handle, const HandleOptions& options);

// curl's text for a failed transfer, naming the program's proxy when one is given.
std::string CurlFailureText(CURLcode code);

// Process-wide: the certificates that vouch for servers, in place of the system's (a PEM file);
// empty: the system's. Set once at start; the tests trust their own authority with it.
void SetTrustedCertificates(const std::string& pemFile);

// What made a transfer of `address` fail, in words a user can act on: an untrusted, expired or
// misnamed certificate, a refused connection, a time-out, a name that does not resolve, a proxy
// that refuses. Ends with curl's code and its own words, for looking up; a proxy appears only
// with its password masked. `detail` is the transfer's CURLOPT_ERRORBUFFER (may be empty);
// `handle` (may be null) tells the proxy's answers.
std::string DescribeCurlFailure(CURL* handle, CURLcode code, const std::string& detail,
                                const std::string& address);

// The failure text for an answer with an error status: a proxy's 407 is the proxy's, not the
// server's.
std::string DescribeErrorStatus(long status, const std::string& address);

}  // namespace flvgrab
