/*
 * Parses the curl-style proxy text from the command line or the settings file into a ProxyAddress,
 * hides its password in messages and in argv, and keeps one program-wide ProgramProxy behind a
 * mutex. ChooseProgramProxy ties these together: it prefers the option over the setting, treats an
 * empty value as a direct connection, parses anything else and installs the result through
 * SetProgramProxy. CurrentProgramProxy and ProxyNote read that choice back as a copy. PasswordSpan
 * is the one rule for where a password lies, shared by ProxyForMessages and HideProxyPasswords, so
 * the shown text and the overwritten argv hide the same bytes.
 */
#include "net/Proxy.h"

#include "text/Ascii.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace flvgrab {

namespace {

// The only schemes ParseProxyAddress accepts, compared after lowering case; any other is refused
// with this list named in the problem.
constexpr std::string_view kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};

bool IsAsciiAlnum(unsigned char c) {
    // ASCII ranges only, so the result does not depend on the locale as isalnum's can.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Where the part after "scheme://" begins: 0 when the text has no scheme. Only letters, digits,
// "+", "-" and "." make a scheme, so "user:pass@host://..." is not taken for one.
std::size_t AfterScheme(std::string_view text) {
    const std::size_t mark = text.find("://");
    // "://" at position 0 also gives 0, so ParseProxyAddress sees "://" with no scheme and reports
    // that.
    if (mark == std::string_view::npos || mark == 0) return 0;
    for (unsigned char c : text.substr(0, mark)) {
        if (!IsAsciiAlnum(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return mark + 3;
}

// The password's bytes: after the first ":" of the user information, up to its last "@".
// The last "@" of the whole text is taken, so an "@" or "/" typed into a password stays hidden.
std::optional<std::pair<std::size_t, std::size_t>> PasswordSpan(std::string_view text) {
    const std::size_t start = AfterScheme(text);
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos || at < start) return std::nullopt;
    const std::size_t colon = text.find(':', start);
    // A colon only after the "@", as in "u@h:80", is the port's: there is no password.
    if (colon == std::string_view::npos || colon > at) return std::nullopt;
    return std::make_pair(colon + 1, at);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it is (as curl does).
// False when a byte below 0x20 comes out: curl refuses those in a user name or password.
bool PercentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                const auto byte = static_cast<unsigned char>(high * 16 + low);
                if (byte < 0x20) return false;
                out += static_cast<char>(byte);
                // Skips the two hex digits just used, so "a%40b" becomes "a@b".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return true;
}

bool IsHostName(std::string_view host) {
    for (unsigned char c : host) {
        // Bytes 0x80 and above pass, so non-ASCII names are not refused here; ":" fails, which
        // keeps an unbracketed IPv6 address out.
        if (!IsAsciiAlnum(c) && c != '-' && c != '.' && c != '_' && c < 0x80) return false;
    }
    return true;
}

bool ParsePort(std::string_view text, int& port) {
    // At most five digits keeps the value from overflowing an int before the range check; "0" and
    // "65536" fail that check, and "080" reads as 80.
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// The program-wide choice shared by all threads; every read and write holds the mutex.
struct ProxyStore {
    std::mutex mutex;
    ProgramProxy proxy;
};

ProxyStore& Store() {
    static ProxyStore* store = new ProxyStore;  // never destroyed: handles may outlive main
    return *store;
}

}  // namespace

std::string ProxyAddress::CurlAddress() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about a string
    // literal put before a string ("[" + host, ":" + port).
    std::string address = scheme + "://";
    if (ipv6) address += '[';
    address += host;
    if (ipv6) address += ']';
    // Port 0 means none was given, so none is written.
    if (port != 0) {
        address += ':';
        address += std::to_string(port);
    }
    return address;
}

int ProxyAddress::PortOrDefault() const {
    if (port != 0) return port;
    // An http proxy without a port also gets 1080 here.
    return scheme == "https" ? 443 : 1080;
}

bool ParseProxyAddress(std::string_view text, ProxyAddress& proxy, std::string& problem) {
    // Pieces of the text are never quoted here: any of them might be part of a password.
    for (unsigned char c : text) {
        // Checked on the raw text before any part is taken out, so no later problem has to quote
        // it.
        if (c == ' ') {
            problem = "a proxy address holds no spaces";
            return false;
        }
        if (c < 0x20 || c == 0x7F) {
            problem = "a proxy address holds no control characters";
            return false;
        }
    }
    ProxyAddress result;
    std::size_t start = AfterScheme(text);
    if (start > 0) {
        result.scheme = AsciiLowerUtf8(text.substr(0, start - 3));
        bool known = false;
        for (std::string_view scheme : kSchemes) known = known || scheme == result.scheme;
        if (!known) {
            problem = "unknown scheme \"" + result.scheme +
                      "\" (use http, https, socks4, socks4a, socks5 or socks5h)";
            return false;
        }
    } else if (text.find("://") != std::string_view::npos) {
        problem = "it does not begin with a scheme such as http:// or socks5://";
        return false;
    } else {
        result.scheme = "http";
    }

    std::string_view rest = text.substr(start);
    // The authority ends at the first "/", "?" or "#"; a single trailing "/" is all that may
    // follow.
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    if (!tail.empty() && tail != "/") {
        problem = "a proxy address is scheme://[user:password@]host[:port], with no path";
        return false;
    }

    // The last "@" splits off the credentials, so an "@" typed into the password stays in it.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        // Only the first colon splits the user from the password; later ones belong to the
        // password.
        const std::size_t colon = userInfo.find(':');
        result.hasUser = !userInfo.empty();  // "@host" alone gives no credentials
        if (!PercentDecode(userInfo.substr(0, colon), result.user) ||
            (colon != std::string_view::npos &&
             !PercentDecode(userInfo.substr(colon + 1), result.password))) {
            problem = "the user name or password holds an escaped control character";
            return false;
        }
        authority = authority.substr(at + 1);
    }

    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            problem = "the IPv6 address has no closing \"]\"";
            return false;
        }
        // "[]" gives an empty host, which inet_pton then refuses.
        result.host = std::string(authority.substr(1, close - 1));
        in6_addr address{};
        if (inet_pton(AF_INET6, result.host.c_str(), &address) != 1) {
            problem = "the host in brackets is not an IPv6 address";
            return false;
        }
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                problem = "only \":PORT\" may follow the IPv6 address";
                return false;
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // Splits at the first colon, so an unbracketed "::1" gives an empty host and is refused
        // below.
        const std::size_t colon = authority.find(':');
        result.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (result.host.empty()) {
            problem = "it names no host";
            return false;
        }
        if (!IsHostName(result.host)) {
            problem = "the host is not a host name or address";
            return false;
        }
    }
    if (hasPort && !ParsePort(portText, result.port)) {
        // "h:" leaves portText empty and gets the first message.
        problem = portText.empty() ? "no port follows the \":\""
                                   : "the port is not a number from 1 to 65535";
        return false;
    }
    // The caller's proxy is written only on success; every failure leaves it as it was.
    proxy = std::move(result);
    return true;
}

std::string ProxyForMessages(std::string_view text) {
    std::string shown(text);
    // An empty password is hidden too: that one was given is all a message shows.
    if (const auto span = PasswordSpan(text))
        shown.replace(span->first, span->second - span->first, "***");
    // Runs after masking, so a message never prints a raw control byte from the text.
    for (char& c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return shown;
}

std::vector<std::string> ProxyArguments(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        // Only the exact "--proxy=" is split; "--proxy=x" passes through unchanged.
        if (std::string_view(argv[i]) == "--proxy=") {
            arguments.emplace_back("--proxy");
            arguments.emplace_back();
        } else {
            arguments.emplace_back(argv[i]);
        }
    }
    return arguments;
}

void HideProxyPasswords(int argc, char** argv) {
    auto hide = [](char* value) {
        const auto span = PasswordSpan(value);
        // The password is overwritten byte for byte, so each argv string keeps its length.
        if (span) std::memset(value + span->first, '*', span->second - span->first);
    };
    constexpr std::string_view kOption = "--proxy";
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        // A "--proxy" that is the last argument has no value to hide.
        if (argument == kOption && i + 1 < argc) {
            hide(argv[++i]);
        } else if (argument.starts_with("--proxy=")) {
            // The value begins after "--proxy=", kOption.size() + 1 = 8 bytes in.
            hide(argv[i] + kOption.size() + 1);
        }
    }
}

std::string CheckProxyOption(const std::string& value) {
    ProxyAddress proxy;
    std::string problem;
    // An empty value is valid: it asks for a direct connection.
    if (value.empty() || ParseProxyAddress(value, proxy, problem)) return {};
    return "--proxy \"" + ProxyForMessages(value) + "\": " + problem;
}

bool ChooseProgramProxy(const std::optional<std::string>& option,
                        const std::optional<std::string>& setting, const std::string& settingsFile,
                        std::string& error) {
    // The option wins whenever it is present, even when empty; with neither present the default
    // Unset proxy is installed.
    const std::optional<std::string>& value = option ? option : setting;
    ProgramProxy proxy;
    if (value && value->empty()) {
        proxy.kind = ProgramProxy::Kind::Direct;
    } else if (value) {
        std::string problem;
        if (!ParseProxyAddress(*value, proxy.address, problem)) {
            // CheckProxyOption parses the value again, only to build the option's message.
            error = option ? CheckProxyOption(*value)
                           : "the proxy \"" + ProxyForMessages(*value) + "\" in [network] of " +
                                 settingsFile + ": " + problem;
            return false;
        }
        proxy.kind = ProgramProxy::Kind::Given;
        proxy.shown = ProxyForMessages(*value);
    }
    // Reached only after parsing succeeded, so a malformed value installs nothing.
    SetProgramProxy(std::move(proxy));
    return true;
}

void SetProgramProxy(ProgramProxy proxy) {
    ProxyStore& store = Store();
    std::lock_guard lock(store.mutex);
    store.proxy = std::move(proxy);
}

ProgramProxy CurrentProgramProxy() {
    ProxyStore& store = Store();
    std::lock_guard lock(store.mutex);
    return store.proxy;
}

std::string ProxyNote() {
    const ProgramProxy proxy = CurrentProgramProxy();
    // Unset and Direct both add nothing to a message.
    if (proxy.kind != ProgramProxy::Kind::Given) return {};
    return " (through the proxy " + proxy.shown + ")";
}

}  // namespace flvgrab
