// Idle curl handles kept with their live connections, so that the next request to the same
// server skips the TCP (and proxy, and TLS) set-up. A download of hundreds of small files, one
// transfer each, then costs a few connections instead of one per file.
//
// A handle is taken by one connection at a time and given back only after a transfer that ended
// cleanly: one that failed or was cut short may sit on a connection in an unknown state, and is
// closed instead. Handles come back reset to curl's defaults (connections, name lookups and TLS
// sessions survive a reset), so whoever takes one sets it up afresh: the program's proxy and
// connect-to list apply to every request, and curl reuses a connection only where those agree.
#pragma once

#include <cstddef>
#include <string>

#include <curl/curl.h>

namespace flvgrab {

// The key a handle is kept under: scheme, host and port of `address` ("http://a.example:80");
// empty when the address does not parse (such a handle is not kept).
std::string ConnectionOrigin(const std::string& address);

// An idle handle last used for `origin`, else a new one (null only when curl cannot make one).
CURL* TakeCurlHandle(const std::string& origin);

// Keeps `handle` for the next request to `origin`, or closes it when the pool is full or the
// origin is empty. Only for handles whose last transfer ended cleanly.
void GiveBackCurlHandle(const std::string& origin, CURL* handle);

// Closes every idle handle (and its connections).
void CloseIdleCurlHandles();

// How many handles wait in the pool now.
std::size_t IdleCurlHandles();

}  // namespace flvgrab
