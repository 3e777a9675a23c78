/*
 * Reads the parsing service's host and token, starting from the built-in defaults. The file is a
 * line-based ini file, and only key=value lines inside a [service] section count. SettingsFilePath
 * picks the file from XDG_CONFIG_HOME or HOME. WithOverrides then lays non-empty command-line
 * values over the loaded ones.
 */
#include "resolve/Settings.h"

#include "resolve/Endpoints.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace flvgrab {

namespace {

// CR is trimmed so CRLF files work; getline has already removed the line feed.
std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Case-insensitive only for ASCII A to Z; every other byte must match exactly.
bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

ServiceSettings DefaultServiceSettings() {
    return ServiceSettings{DefaultParsingServiceHost, DefaultServiceToken};
}

std::filesystem::path SettingsFilePath() {
    std::filesystem::path base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, and HOME is used instead.
    if (config && std::filesystem::path(config).is_absolute()) {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        base = std::filesystem::path(home) / ".config";
    } else {
        // An empty path makes LoadServiceSettings return the defaults unchanged.
        return {};
    }
    return base / "flvgrab" / "flvgrab.ini";
}

ServiceSettings LoadServiceSettings(const std::filesystem::path& iniFile) {
    ServiceSettings settings = DefaultServiceSettings();
    if (iniFile.empty()) return settings;
    // A file that cannot be opened fails the first getline, so the defaults are returned.
    std::ifstream in(iniFile, std::ios::binary);
    std::string line;
    bool inService = false;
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
            // A header without "]" also ends the service section. Names are trimmed and compared
            // without regard to case, so "[ Service ]" counts.
            inService = close != std::string_view::npos &&
                        SameName(Trim(view.substr(1, close - 1)), "service");
            continue;
        }
        const std::size_t equals = view.find('=');
        if (!inService || equals == std::string_view::npos) continue;
        const std::string_view key = Trim(view.substr(0, equals));
        std::string_view value = Trim(view.substr(equals + 1));
        // One pair of surrounding quotes is removed; a lone '"' is kept as is.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // Empty values are skipped so the defaults stay.
        if (value.empty()) continue;
        // With a repeated key, the last non-empty value wins.
        if (SameName(key, "host")) settings.host = value;
        if (SameName(key, "token")) settings.token = value;
    }
    return settings;
}

ServiceSettings LoadServiceSettings() {
    return LoadServiceSettings(SettingsFilePath());
}

ServiceSettings WithOverrides(ServiceSettings settings, const std::string& host,
                              const std::string& token) {
    if (!host.empty()) settings.host = host;
    if (!token.empty()) settings.token = token;
    return settings;
}

}  // namespace flvgrab
