#include "net/CurlSetup.h"

#include <mutex>

namespace flvgrab {

namespace {

struct ConnectTo {
    std::mutex mutex;
    std::vector<std::string> entries;
    curl_slist* list = nullptr;  // kept alive for the life of the process: handles point at it
};

ConnectTo& Routing() {
    static ConnectTo routing;
    return routing;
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
    // The previous list is leaked on purpose: handles made earlier may still point at it.
    routing.list = list;
    routing.entries = entries;
}

std::vector<std::string> ConnectToList() {
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    return routing.entries;
}

void ConfigureCurlHandle(CURL* handle, const HandleOptions& options) {
    GlobalInit();
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT,
                     options.userAgent.empty() ? nullptr : options.userAgent.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
    if (options.silentLimitSeconds > 0) {
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options.silentLimitSeconds);
    }
    switch (options.proxyMode) {
        case ProxyMode::Direct:
            curl_easy_setopt(handle, CURLOPT_PROXY, "");
            break;
        case ProxyMode::Environment:
            break;  // libcurl reads http_proxy / no_proxy itself
        case ProxyMode::Given:
            curl_easy_setopt(handle, CURLOPT_PROXY, options.proxy.c_str());
            curl_easy_setopt(handle, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
            break;
    }
    ConnectTo& routing = Routing();
    std::lock_guard lock(routing.mutex);
    curl_easy_setopt(handle, CURLOPT_CONNECT_TO, routing.list);
}

}  // namespace flvgrab
