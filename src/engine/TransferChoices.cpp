/*
 * Reads the [network] retries value as a whole number of 0 or more and lays it over a run's
 * TransferSettings. A value that does not read leaves the setting as it was and is reported
 * through an optional problem string.
 */
#include "engine/TransferChoices.h"

#include <charconv>

namespace flvgrab {

namespace {

// Strips only spaces and tabs from both ends. Any other whitespace stays in and makes the number
// fail to read.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::optional<int> ParseRetries(std::string_view text) {
    text = Trimmed(text);
    int value = -1;
    // Each case is rejected on its own: " 5 " reads 5; "5x" stops at the x, so `end` falls short;
    // "-1" reads but is below 0; "+5" and an out-of-range value fail in from_chars itself.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

TransferSettings WithNetworkSettings(TransferSettings settings, const NetworkSettings& network,
                                     std::string* problem) {
    // Keeps only the first problem: a string that already holds text is left as it is.
    auto say = [&](const std::string& text) {
        if (problem && problem->empty()) *problem = text;
    };
    if (!Trimmed(network.retries).empty()) {
        if (std::optional<int> retries = ParseRetries(network.retries)) {
            settings.retries = *retries;
        } else {
            say("retries \"" + network.retries + "\" is not a whole number of 0 or more");
        }
    }
    return settings;
}

}  // namespace flvgrab
