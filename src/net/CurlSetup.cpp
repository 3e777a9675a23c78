#include "net/CurlSetup.h"

#include "net/Proxy.h"

#include <mutex>

namespace flvgrab {

namespace {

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

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void SetConnectToList(const std::vector<std::string>& entries) {
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    curl_slist* list = nullptr;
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

long CurlProxyType(const std::string& scheme) {
    if (scheme == "https") return CURLPROXY_HTTPS;
    if (scheme == "socks4") return CURLPROXY_SOCKS4;
    if (scheme == "socks4a") return CURLPROXY_SOCKS4A;
    if (scheme == "socks5") return CURLPROXY_SOCKS5;
    if (scheme == "socks5h") return CURLPROXY_SOCKS5_HOSTNAME;
    return CURLPROXY_HTTP;
}

}  // namespace

bool ConfigureCurlHandle(CURL* handle, const HandleOptions& options) {
    GlobalInit();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT,
                     options.userAgent.empty() ? nullptr : options.userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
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
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, routing.list);
    return httpProxy;
}

std::string CurlFailureText(CURLcode code) {
    return curl_easy_strerror(code) + ProxyNote();
}

}  // namespace flvgrab
