/*
 * Keeps the command line's host and token in one process-wide, mutex-guarded record.
 * CurrentServiceSettings copies both under the lock and lays them over the settings file, which it
 * reloads on every call.
 */
#include "app/ServiceInForce.h"

#include <mutex>
#include <utility>

namespace flvgrab::app {

namespace {

// Set at start (and by tests), read by every window's worker.
struct Overrides {
    std::mutex lock;
    std::string host;
    std::string token;
};

Overrides& ServiceOverrides() {
    static Overrides overrides;
    return overrides;
}

}  // namespace

void SetServiceOverrides(std::string host, std::string token) {
    Overrides& overrides = ServiceOverrides();
    std::lock_guard guard(overrides.lock);
    overrides.host = std::move(host);
    overrides.token = std::move(token);
}

ServiceSettings CurrentServiceSettings() {
    Overrides& overrides = ServiceOverrides();
    std::string host;
    std::string token;
    {
        // Only the copy is made under the lock; the file is loaded after the lock is released.
        std::lock_guard guard(overrides.lock);
        host = overrides.host;
        token = overrides.token;
    }
    return WithOverrides(LoadServiceSettings(), host, token);
}

}  // namespace flvgrab::app
