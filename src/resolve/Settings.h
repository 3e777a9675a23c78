// Settings of the parsing service: host and access token. Built-in defaults, overridden by
// $XDG_CONFIG_HOME/flvgrab/flvgrab.ini (section [service], keys host and token), overridden in
// turn by the command line.
#pragma once

#include <filesystem>
#include <string>

namespace flvgrab {

struct ServiceSettings {
    std::string host;   // host[:port] of the parsing service, UTF-8
    std::string token;  // access token; never printed or logged

    bool operator==(const ServiceSettings&) const = default;
};

// DefaultParsingServiceHost and DefaultServiceToken (Endpoints.h).
ServiceSettings DefaultServiceSettings();

// $XDG_CONFIG_HOME/flvgrab/flvgrab.ini, with $HOME/.config when XDG_CONFIG_HOME is unset or
// not absolute; empty when neither gives a folder.
std::filesystem::path SettingsFilePath();

// The defaults with the file's non-empty values laid over them. A missing or unreadable file,
// unknown sections and keys, and malformed lines leave the defaults in place.
ServiceSettings LoadServiceSettings(const std::filesystem::path& iniFile);
ServiceSettings LoadServiceSettings();  // from SettingsFilePath()

// Command-line values over the loaded ones; an empty value keeps what was loaded.
ServiceSettings WithOverrides(ServiceSettings settings, const std::string& host,
                              const std::string& token);

}  // namespace flvgrab
