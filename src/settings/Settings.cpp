/*
 * Parses the settings file into a map keyed by lower-cased section and key. Separate loaders then
 * pick the service, network and output values. Each loader reads and parses the file again. The
 * service loader lays non-empty values over the defaults. The network loader returns proxy as an
 * optional and gives empty strings for missing limit_rate and retries. The output loader gives an
 * empty string for a missing format. The file path comes from XDG_CONFIG_HOME or HOME, and
 * WithOverrides applies the command-line values last.
 */
#include "settings/Settings.h"

#include "site/Endpoints.h"
#include "text/Ascii.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace flvgrab {

namespace {

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

ServiceSettings DefaultServiceSettings() {
    return ServiceSettings{DefaultParsingServiceHost, DefaultServiceToken};
}

std::filesystem::path SettingsFilePath() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return base / "flvgrab" / "flvgrab.ini";
}

IniValues LoadIniValues(const std::filesystem::path& iniFile) {
    IniValues values;
    if (iniFile.empty()) return values;
    std::ifstream in(iniFile, std::ios::binary);
    std::string line;
    std::string section;
    bool first = true;
    while (std::getline(in, line)) {
        std::string_view view = line;
        // A UTF-8 byte order mark is stripped from the first line only.
        if (first && view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
        first = false;
        view = Trim(view);
        if (view.empty() || view.front() == ';' || view.front() == '#') continue;
        if (view.front() == '[') {
            const std::size_t close = view.find(']');
            // A header without "]" clears the section, so the keys that follow are dropped until
            // the next valid header.
            section = close == std::string_view::npos
                          ? std::string()
                          : AsciiLowerUtf8(Trim(view.substr(1, close - 1)));
            continue;
        }
        const std::size_t equals = view.find('=');
        // Keys before any header, or under "[]", have an empty section and are dropped.
        if (section.empty() || equals == std::string_view::npos) continue;
        const std::string key = AsciiLowerUtf8(Trim(view.substr(0, equals)));
        std::string_view value = Trim(view.substr(equals + 1));
        // One pair of surrounding quotes is removed; a lone '"' is kept.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // A later duplicate overwrites an earlier one. Empty values are stored too; the loaders
        // decide whether to use them.
        values[{section, key}] = std::string(value);
    }
    return values;
}

std::optional<std::string> IniValue(const IniValues& values, const std::string& section,
                                    const std::string& key) {
    // The arguments are lowered here, so callers may pass any letter case.
    const auto found = values.find({AsciiLowerUtf8(section), AsciiLowerUtf8(key)});
    if (found == values.end()) return std::nullopt;
    return found->second;
}

ServiceSettings LoadServiceSettings(const std::filesystem::path& iniFile) {
    ServiceSettings settings = DefaultServiceSettings();
    const IniValues values = LoadIniValues(iniFile);
    // An empty value counts as absent, and the default stays.
    if (auto host = IniValue(values, "service", "host"); host && !host->empty())
        settings.host = *host;
    if (auto token = IniValue(values, "service", "token"); token && !token->empty())
        settings.token = *token;
    return settings;
}

NetworkSettings LoadNetworkSettings(const std::filesystem::path& iniFile) {
    const IniValues values = LoadIniValues(iniFile);
    NetworkSettings settings;
    // Kept as an optional, so a proxy key with an empty value stays different from a missing key.
    settings.proxy = IniValue(values, "network", "proxy");
    // Missing keys become empty strings. No number is parsed here.
    settings.limitRate = IniValue(values, "network", "limit_rate").value_or("");
    settings.retries = IniValue(values, "network", "retries").value_or("");
    return settings;
}

NetworkSettings LoadNetworkSettings() {
    return LoadNetworkSettings(SettingsFilePath());
}

OutputSettings LoadOutputSettings(const std::filesystem::path& iniFile) {
    const IniValues values = LoadIniValues(iniFile);
    // A missing format key gives an empty string.
    return OutputSettings{IniValue(values, "output", "format").value_or("")};
}

OutputSettings LoadOutputSettings() {
    return LoadOutputSettings(SettingsFilePath());
}

ServiceSettings LoadServiceSettings() {
    return LoadServiceSettings(SettingsFilePath());
}

ServiceSettings WithOverrides(ServiceSettings settings, const std::string& host,
                              const std::string& token) {
    // Empty command-line values keep what was loaded.
    if (!host.empty()) settings.host = host;
    if (!token.empty()) settings.token = token;
    return settings;
}

}  // namespace flvgrab
