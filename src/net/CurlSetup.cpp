/*
 * Applies the program's shared network settings to each libcurl handle and turns curl failures
 * into readable sentences. Process-wide state, the CA file and the connect-to list, lives in
 * never-freed objects behind their own mutexes. Setters replace it and ConfigureCurlHandle reads
 * it, so a change reaches only handles configured afterwards. The proxy comes from the options
 * first, then the program's own setting, then direct mode, else libcurl's environment handling.
 * The describe functions choose a cause from the curl code, the proxy's CONNECT answer and the
 * program proxy.
 */
#include "net/CurlSetup.h"

#include "net/Proxy.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string_view>

namespace flvgrab {

namespace {

// Allocated once and never deleted, so no destruction order at exit can leave it gone while still
// in use.
std::mutex& TrustMutex() {
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}
std::string& TrustedFile() {
    static std::string* file = new std::string;
    return *file;
}

// entries is the text handed back by ConnectToList; list holds the same entries as the curl_slist
// given to new handles.
struct ConnectTo {
    std::mutex mutex;
    std::vector<std::string> entries;
    curl_slist* list = nullptr;
    // Lists replaced by a later call stay alive for the life of the process: handles made
    // earlier may still point at them.
    std::vector<curl_slist*> retired;
};

ConnectTo& Routing() {
    static ConnectTo* routing = new ConnectTo;  // never destroyed: handles may outlive main
    return *routing;
}

// call_once runs curl_global_init a single time, whichever thread configures a handle first.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void SetConnectToList(const std::vector<std::string>& entries) {
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    curl_slist* list = nullptr;
    // An empty vector leaves list null, which as CURLOPT_CONNECT_TO gives later handles no
    // connect-to routing.
    for (const std::string& entry : entries) list = curl_slist_append(list, entry.c_str());
    if (routing.list) routing.retired.push_back(routing.list);
    routing.list = list;
    routing.entries = entries;
}

std::vector<std::string> ConnectToList() {
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    return routing.entries;
}

namespace {

// Unknown schemes, http among them, fall back to CURLPROXY_HTTP.
long CurlProxyType(const std::string& scheme) {
    if (scheme == "https") return CURLPROXY_HTTPS;
    if (scheme == "socks4") return CURLPROXY_SOCKS4;
    if (scheme == "socks4a") return CURLPROXY_SOCKS4A;
    if (scheme == "socks5") return CURLPROXY_SOCKS5;
    if (scheme == "socks5h") return CURLPROXY_SOCKS5_HOSTNAME;
    return CURLPROXY_HTTP;
}

}  // namespace

// Returns true for a non-empty proxy given in the options, or for a program proxy whose IsHttp
// holds. Direct and environment modes return false, even when the environment names a proxy.
bool ConfigureCurlHandle(CURL* handle, const HandleOptions& options) {
    GlobalInit();
    // Keeps libcurl from using signals for timeouts, which it must not do on worker threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT,
                     options.userAgent.empty() ? nullptr : options.userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    // Below 1 byte per second for silentLimitSeconds aborts the transfer as timed out; zero or
    // less sets no such limit.
    if (options.silentLimitSeconds > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options.silentLimitSeconds);
    }
    bool httpProxy = false;
    const ProgramProxy program = CurrentProgramProxy();
    if (options.proxyMode == ProxyMode::Given) {
        curl_easy_setopt(handle, CURLOPT_PROXY, options.proxy.c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");  // no bypass list, not even no_proxy
        // An empty given proxy string disables proxying in curl, so it does not count as an HTTP
        // proxy.
        httpProxy = !options.proxy.empty();
    } else if (program.kind == ProgramProxy::Kind::Given) {
        const ProxyAddress& proxy = program.address;
        // The scheme in the address and the type agree; curl copies both strings.
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.CurlAddress().c_str());
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, CurlProxyType(proxy.scheme));
        if (proxy.hasUser) {
            curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
        }
        // The user's proxy takes every request: no_proxy in the environment does not apply.
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
        httpProxy = proxy.IsHttp();
    } else if (program.kind == ProgramProxy::Kind::Direct ||
               options.proxyMode == ProxyMode::Direct) {
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
    }
    // ProxyMode::Environment: libcurl reads http_proxy / no_proxy itself.

    // Every request of the program is HTTP; a redirect never leads to another protocol.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    {
        std::lock_guard lock(TrustMutex());
        // curl copies the string, so the lock need last only for this call; an empty name keeps
        // curl's default CA store.
        if (!TrustedFile().empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, TrustedFile().c_str());
    }
    ConnectTo& routing = Routing();
    // Held while curl takes the list pointer, so SetConnectToList cannot swap it mid-read.
    std::lock_guard lock(routing.mutex);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, routing.list);
    return httpProxy;
}

// Short form without the host: curl's own text, then whatever ProxyNote adds.
std::string CurlFailureText(CURLcode code) {
    return curl_easy_strerror(code) + ProxyNote();
}

void SetTrustedCertificates(const std::string& pemFile) {
    std::lock_guard lock(TrustMutex());
    TrustedFile() = pemFile;
}

namespace {

bool Contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

// "host:port" of an address, as the user would look for it; the address itself when it does
// not parse.
std::string HostPortOf(const std::string& address) {
    struct UrlDeleter {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, and CURLU_URLENCODE encodes characters such
    // as spaces instead of rejecting them.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(),
                             CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) != CURLUE_OK)
        return address;
    char* host = nullptr;
    char* port = nullptr;
    std::string text = address;
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https address without one gives
    // host:443. If either part is missing, the whole address is kept.
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        text = std::string(host) + ":" + port;
    // curl_free accepts null, so both are freed whether or not the gets succeeded.
    curl_free(host);
    curl_free(port);
    return text;
}

// "the proxy X" with the password masked, or "the proxy" when the environment names it.
std::string TheProxy() {
    const ProgramProxy proxy = CurrentProgramProxy();
    if (proxy.kind != ProgramProxy::Kind::Given) return "the proxy";
    return "the proxy " + proxy.shown;
}

bool ProxyHasUser() {
    const ProgramProxy proxy = CurrentProgramProxy();
    return proxy.kind == ProgramProxy::Kind::Given && proxy.address.hasUser;
}

}  // namespace

std::string DescribeCurlFailure(CURL* handle, CURLcode code, const std::string& detail,
                                const std::string& address) {
    const std::string where = HostPortOf(address);
    // A non-empty detail from the caller replaces curl's generic text, both in the cause checks
    // below and in the trailing "(curl error N: ...)".
    const std::string words = detail.empty() ? std::string(curl_easy_strerror(code)) : detail;
    const std::string curlCode =
        " (curl error " + std::to_string(static_cast<int>(code)) + ": " + words + ")";
    std::string cause;
    bool viaProxy = true;  // the note on the proxy is worth adding
    long connectCode = 0;  // an HTTP proxy's answer to CONNECT
    if (handle) curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // A CONNECT answer of 300 or more decides the cause before the curl code does. 407 gets
    // DescribeErrorStatus's wording on credentials; anything else names the refused tunnel and its
    // status. No ProxyNote is added on this path.
    if (connectCode >= 300) {
        cause = connectCode == 407 ? DescribeErrorStatus(407, address)
                                   : TheProxy() + " refused the tunnel to " + where + " (HTTP " +
                                         std::to_string(connectCode) + ")";
        return cause + curlCode;
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            cause = "the name of " + where +
                    " does not resolve: check the address, or the network's name service";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            cause = "the name of " + TheProxy() + " does not resolve: check the proxy setting";
            viaProxy = false;
            break;
        case CURLE_COULDNT_CONNECT: {
            long osError = 0;
            if (handle) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osError);
            // Refusal is recognised from the OS error or from the words. With a program proxy,
            // ECONNREFUSED gives "cannot connect to the proxy X: it refused the connection; check
            // the proxy setting".
            const bool refused = osError == ECONNREFUSED || Contains(words, "refused");
            // With a program proxy the connection was made to the proxy, so the proxy is named
            // instead of the server and the proxy note is left off.
            if (CurrentProgramProxy().kind == ProgramProxy::Kind::Given) {
                cause = "cannot connect to " + TheProxy() +
                        (refused ? ": it refused the connection" : "") +
                        "; check the proxy setting";
                viaProxy = false;
            } else if (refused) {
                cause = where + " refused the connection: no server listens there";
            } else {
                cause = "cannot connect to " + where;
            }
            break;
        }
        case CURLE_OPERATION_TIMEDOUT:
            cause = where + " did not answer in time";
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            // The certificate cases are told apart only by words in the text; anything unmatched
            // is reported as an untrusted issuer.
            if (Contains(words, "expired")) {
                cause = "the certificate of " + where +
                        " has expired: the connection is not safe (check the computer's clock)";
            } else if (Contains(words, "not yet valid")) {
                cause = "the certificate of " + where +
                        " is not valid yet: the connection is not safe (check the computer's "
                        "clock)";
            } else if (Contains(words, "subject name") || Contains(words, "host name")) {
                cause = "the certificate of " + where +
                        " is made out for another name: the connection is not safe";
            } else {
                cause = "the certificate of " + where +
                        " is not signed by an authority this computer trusts: the connection is "
                        "not safe";
            }
            break;
        case CURLE_SSL_CONNECT_ERROR:
            cause = "no secure connection could be set up with " + where;
            break;
        case CURLE_PROXY: {
            long proxyError = CURLPX_OK;
            if (handle) curl_easy_getinfo(handle, CURLINFO_PROXY_ERROR, &proxyError);
            // Every CURLE_PROXY cause already names the proxy, so no ProxyNote follows.
            viaProxy = false;
            switch (proxyError) {
                case CURLPX_USER_REJECTED:
                case CURLPX_NO_AUTH:
                    cause = TheProxy() +
                            (ProxyHasUser() ? " rejected the user name and password"
                                            : " asks for a user name and password") +
                            ": check the proxy setting";
                    break;
                case CURLPX_REPLY_CONNECTION_REFUSED:
                case CURLPX_REPLY_HOST_UNREACHABLE:
                case CURLPX_REPLY_NETWORK_UNREACHABLE:
                case CURLPX_REQUEST_FAILED:
                    cause = TheProxy() + " could not reach " + where;
                    break;
                case CURLPX_RESOLVE_HOST:
                    cause = TheProxy() + " cannot resolve the name of " + where;
                    break;
                default:
                    cause = TheProxy() + " did not let the connection to " + where + " through";
                    break;
            }
            break;
        }
        default:
            cause = "the transfer from " + where + " failed";
            break;
    }
    // viaProxy stays true for causes about the server or the transfer, so ProxyNote is appended to
    // those.
    return cause + curlCode + (viaProxy ? ProxyNote() : std::string());
}

// 407 is about the proxy's credentials, worded by whether a user is configured; any other status
// names the address and gets ProxyNote.
std::string DescribeErrorStatus(long status, const std::string& address) {
    if (status == 407)
        return TheProxy() +
               (ProxyHasUser() ? " rejected the user name and password"
                               : " asks for a user name and password") +
               " (HTTP 407): check the proxy setting";
    return "the server answered " + std::to_string(status) + " for " + address + ProxyNote();
}

}  // namespace flvgrab
