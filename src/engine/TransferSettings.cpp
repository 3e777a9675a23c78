/*
 * Turns user-written retry counts into numbers and lays the settings file's [network] retries and
 * limit_rate over a run's TransferSettings. A value that does not parse leaves its field untouched
 * and adds one line, prefixed with its key, to the problems list when one is given.
 */
#include "engine/TransferSettings.h"

#include <charconv>
#include <system_error>

namespace flvgrab {

std::optional<int> ParseRetries(std::string_view text, std::string* error) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    int value = -1;
    // Accepts 0 to 1000 only. For example, "\t12 " reads 12. "3.5" fails because from_chars stops
    // at the dot, "1001" fails the bound, and a number too large for int fails with an error code.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > 1000) {
        if (error) *error = "not a retry count: \"" + std::string(text) + "\" (0 to 1000)";
        return std::nullopt;
    }
    return value;
}

TransferSettings WithNetworkSettings(TransferSettings settings, const NetworkSettings& network,
                                     std::vector<std::string>* problems) {
    std::string why;
    // Only a truly empty value is skipped. A value of spaces only reaches ParseRetries, trims to
    // nothing there, and is reported as not a retry count.
    if (!network.retries.empty()) {
        if (auto retries = ParseRetries(network.retries, &why)) {
            settings.retries = *retries;
        } else if (problems) {
            problems->push_back("[network] retries: " + why);
        }
    }
    // Handled apart from retries, so one bad value never keeps the other from being applied.
    if (!network.limitRate.empty()) {
        if (auto rate = ParseRate(network.limitRate, &why)) {
            settings.limitRate = *rate;
        } else if (problems) {
            problems->push_back("[network] limit_rate: " + why);
        }
    }
    return settings;
}

}  // namespace flvgrab
