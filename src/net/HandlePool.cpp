#include "net/HandlePool.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace flvgrab {

namespace {

using Clock = std::chrono::steady_clock;

// Enough for -j 8 with several connections a file, few enough that idle sockets stay cheap
// for both ends.
constexpr std::size_t kMaxIdle = 24;
// A server drops idle connections after a while; a handle idle longer is not worth keeping.
constexpr auto kMaxIdleTime = std::chrono::seconds(30);

struct Idle {
    std::string origin;
    CURL* handle = nullptr;
    Clock::time_point since;
};

struct Pool {
    std::mutex mutex;
    std::vector<Idle> idle;  // oldest first
};

Pool& ThePool() {
    static Pool* pool = new Pool;  // never destroyed: connections may outlive main's objects
    return *pool;
}

// Takes out the handles idle too long; the caller closes them outside the lock.
void TakeStale(Pool& pool, std::vector<CURL*>& stale) {
    const Clock::time_point now = Clock::now();
    auto keep = std::stable_partition(pool.idle.begin(), pool.idle.end(),
                                      [&](const Idle& i) { return now - i.since >= kMaxIdleTime; });
    for (auto it = pool.idle.begin(); it != keep; ++it) stale.push_back(it->handle);
    pool.idle.erase(pool.idle.begin(), keep);
}

void CloseAll(const std::vector<CURL*>& handles) {
    for (CURL* handle : handles) curl_easy_cleanup(handle);
}

}  // namespace

std::string ConnectionOrigin(const std::string& address) {
    struct UrlDeleter {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    std::string origin;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = std::string(scheme) + "://" + host + ":" + port;
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    return origin;
}

CURL* TakeCurlHandle(const std::string& origin) {
    std::vector<CURL*> stale;
    CURL* handle = nullptr;
    {
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        TakeStale(pool, stale);
        if (!origin.empty()) {
            // The one given back last: its connection is the least likely to have been dropped.
            for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
                if (it->origin != origin) continue;
                handle = it->handle;
                pool.idle.erase(std::next(it).base());
                break;
            }
        }
    }
    CloseAll(stale);
    return handle ? handle : curl_easy_init();
}

void GiveBackCurlHandle(const std::string& origin, CURL* handle) {
    if (!handle) return;
    if (origin.empty()) {
        curl_easy_cleanup(handle);
        return;
    }
    // No option of the last user (its callbacks' data, its error buffer) outlives it.
    curl_easy_reset(handle);
    std::vector<CURL*> stale;
    {
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        TakeStale(pool, stale);
        pool.idle.push_back({origin, handle, Clock::now()});
        if (pool.idle.size() > kMaxIdle) {
            stale.push_back(pool.idle.front().handle);
            pool.idle.erase(pool.idle.begin());
        }
    }
    CloseAll(stale);
}

void CloseIdleCurlHandles() {
    std::vector<CURL*> all;
    {
        Pool& pool = ThePool();
        std::lock_guard lock(pool.mutex);
        for (const Idle& i : pool.idle) all.push_back(i.handle);
        pool.idle.clear();
    }
    CloseAll(all);
}

std::size_t IdleCurlHandles() {
    Pool& pool = ThePool();
    std::lock_guard lock(pool.mutex);
    return pool.idle.size();
}

}  // namespace flvgrab
