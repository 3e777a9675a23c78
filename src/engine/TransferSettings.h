// What a file transfer runs with, and how the settings file's network values are laid over it.
#pragma once

#include "net/RangedDownloader.h"
#include "settings/Settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

struct TransferSettings {
    int connections = kStandardConnections;
    // Continue from the partial work of an earlier run when it is there and still matches the
    // server's file; false starts over.
    bool continuePartial = true;
    // Tries in a row that bring no byte before a transfer fails; a try that brings bytes resets
    // the count.
    int retries = kStandardRetries;
    // Bytes per second for all the transfer's connections together; 0: no limit. A limiter
    // given here wins, and may be shared by several transfers so they keep one limit together.
    std::int64_t limitRate = 0;
    std::shared_ptr<RateLimiter> limiter;
    // Time-outs and back-off; tests shorten them. Its `retries` is taken from above.
    DownloadTuning tuning;
    // Only these bytes of the remote file make the target (a piece a playlist names by byte
    // range); the record names the address with its window, so another window never continues.
    ByteWindow window;
};

// A retry count as a user writes it: a whole number from 0 to 1000.
std::optional<int> ParseRetries(std::string_view text, std::string* error = nullptr);

// The settings file's [network] retries and limit_rate laid over `settings`. A value that does
// not parse is left out and named in `problems`.
TransferSettings WithNetworkSettings(TransferSettings settings, const NetworkSettings& network,
                                     std::vector<std::string>* problems = nullptr);

}  // namespace flvgrab
