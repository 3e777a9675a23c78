// The settings that shape every transfer of a run, as the [network] section of the settings
// file (and the command line's options over it) give them: retries and limit_rate.
#pragma once

#include "engine/FileTransfer.h"
#include "resolve/Settings.h"

#include <optional>
#include <string>
#include <string_view>

namespace flvgrab {

// A whole number of tries, 0 or more.
std::optional<int> ParseRetries(std::string_view text);

// `settings` with the values of `network` laid over them. A value that does not read is left
// out (the built-in behaviour stays) and said in `problem` when given; an empty value is no
// value.
TransferSettings WithNetworkSettings(TransferSettings settings, const NetworkSettings& network,
                                     std::string* problem = nullptr);

}  // namespace flvgrab
