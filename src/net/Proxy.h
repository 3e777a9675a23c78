// A proxy the user names (--proxy, [network] proxy): its address, the form shown in messages,
// and the one choice that every request of the program follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

struct ProxyAddress {
    std::string scheme;  // http, https, socks4, socks4a, socks5 or socks5h
    std::string host;    // a name or an address; an IPv6 address without its brackets
    int port = 0;        // 0: none given, curl's default for the scheme applies
    bool hasUser = false;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded; never shown anywhere

    // "scheme://host[:port]" (an IPv6 host in brackets), credentials apart.
    std::string CurlAddress() const;
    // The port, or curl's default when none is given: 443 for https, else 1080.
    int PortOrDefault() const;
    bool IsHttp() const { return scheme == "http" || scheme == "https"; }
};

// Reads "[scheme://][user[:password]@]host[:port][/]", the form curl's -x takes: without a
// scheme the proxy is an HTTP proxy; "%XX" in the user name and password stands for that byte.
// False with `problem` saying what is wrong; the problem never quotes the password.
bool ParseProxyAddress(std::string_view text, ProxyAddress& proxy, std::string& problem);

// The text with its password replaced by "***" and control bytes by "?": the only form in
// which a proxy appears in a message. Malformed text is hidden the same way.
std::string ProxyForMessages(std::string_view text);

// The arguments after the program's name, with "--proxy=" (an empty value, for a direct
// connection) made into "--proxy" and "", which a command-line parser reads unmistakably.
std::vector<std::string> ProxyArguments(int argc, char** argv);

// Overwrites, in place, the password of every "--proxy VALUE" and "--proxy=VALUE" argument with
// '*', so that the process listing no longer shows it once the options have been read.
void HideProxyPasswords(int argc, char** argv);

// The program-wide choice. Unset: every request keeps its own rule (the page fetcher connects
// directly, the downloader follows the environment's proxies). Direct: no proxy at all, the
// environment's included. Given: every request goes through `address`, with no bypass list.
struct ProgramProxy {
    enum class Kind { Unset, Direct, Given };
    Kind kind = Kind::Unset;
    ProxyAddress address;
    std::string shown;  // ProxyForMessages of the text as written
};

// Empty when `value` (given with --proxy) is a proxy or empty; else the usage error, which shows
// the value without its password.
std::string CheckProxyOption(const std::string& value);

// The command line's value over the settings file's; an empty value means a direct connection.
// A malformed value installs nothing and gives false with a message that names where the value
// came from ("--proxy", or the settings file) and shows it without its password.
bool ChooseProgramProxy(const std::optional<std::string>& option,
                        const std::optional<std::string>& setting, const std::string& settingsFile,
                        std::string& error);

// Set once at start, before any request (tests change it between cases).
void SetProgramProxy(ProgramProxy proxy);
ProgramProxy CurrentProgramProxy();

// " (through the proxy X)" while a proxy is given, else empty: added to what a failed request
// reports, so the user sees which proxy stood in the way.
std::string ProxyNote();

}  // namespace flvgrab
