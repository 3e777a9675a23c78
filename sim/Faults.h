// Ways a file server can misbehave on purpose, set per file in the manifest or per request in
// the query string (the query wins).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace flvgrab::sim {

struct Faults {
    std::uint64_t rate = 0;            // rate: bytes per second on the connection; 0 = unlimited
    std::uint64_t latencyMs = 0;       // latency_ms: wait before the status line
    bool ignoreRange = false;          // ignore_range: 200 with the whole file despite a Range
    std::int64_t cutAfter = -1;        // cut: close the connection after this many body bytes
    std::uint64_t failEvery = 0;       // fail_every: every Nth request for the file gets 500
    bool range404 = false;             // range_404: ranged requests get 404
    bool noLength = false;             // no_length: no Content-Length, the body ends at close
    bool chunked = false;              // chunked: Transfer-Encoding: chunked, no Content-Length
    std::int64_t wrongLength = 0;      // wrong_length: Content-Length off by this many bytes
    double stallSeconds = 0;           // stall: go silent mid-body for this long
    std::uint64_t stallAfter = 65536;  // stall_after: body bytes sent before the stall
    bool cutHalf = false;              // cut_half: the first answer for each range start stops
                                       // at half its bytes
    std::int64_t slowStart = -1;       // slow_start: answers whose first byte is this one ...
    std::uint64_t slowRate = 0;        // slow_rate: ... are paced at this many bytes per second
    std::string validators = "both";   // validators: both, etag, lm or none
};

// Knob names as written in a query string or a manifest "faults" object.
// Throws std::invalid_argument on a known knob with a bad value; unknown names are ignored,
// since real segment addresses carry queries of their own.
void ApplyFaults(Faults& faults, const std::multimap<std::string, std::string>& params);
void ApplyFaults(Faults& faults, const nlohmann::json& object);

}  // namespace flvgrab::sim
