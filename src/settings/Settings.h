// The program's settings file, $XDG_CONFIG_HOME/flvgrab/flvgrab.ini:
//   [service] host, token   the parsing service (built-in defaults when absent or empty)
//   [network] proxy         a proxy address; present but empty = direct; absent = environment
//             limit_rate    curl's form (4M, 500K ...); 0 or empty = no limit
//             retries       tries in a row that bring nothing before a transfer fails
//   [output]  format        flv or mp4
// The command line's options win over the file. Values here are the file's text as written;
// whoever uses a value checks it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// Every "key = value" of the file by (section, key), both lower-cased; values trimmed, one pair
// of surrounding double quotes removed. Later lines win. A missing file gives an empty map.
using IniValues = std::map<std::pair<std::string, std::string>, std::string>;
IniValues LoadIniValues(const std::filesystem::path& iniFile);

std::optional<std::string> IniValue(const IniValues& values, const std::string& section,
                                    const std::string& key);

struct NetworkSettings {
    std::optional<std::string> proxy;  // absent: the environment's proxies
    std::string limitRate;             // as written; empty: no limit
    std::string retries;               // as written; empty: the built-in number
};
NetworkSettings LoadNetworkSettings(const std::filesystem::path& iniFile);
NetworkSettings LoadNetworkSettings();  // from SettingsFilePath()

struct OutputSettings {
    std::string format;  // as written; empty: flv
};
OutputSettings LoadOutputSettings(const std::filesystem::path& iniFile);
OutputSettings LoadOutputSettings();  // from SettingsFilePath()

}  // namespace flvgrab
