// What the engine's tests share: a loopback-only network set-up, the joiner on PATH, and a
// video's files driven one at a time.
#pragma once

#include "engine/VideoDownload.h"
#include "net/CurlSetup.h"
#include "support/MediaSite.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::test {

// Unsets the proxies of the environment and routes every host to `sim`; puts this tree's
// flvbind first on PATH.
inline void UseSite(const Sitesim& sim) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    SetConnectToList({sim.ConnectTo()});
    const char* path = std::getenv("PATH");
    const std::string flv = (BuildDir() / "src" / "flv").string();
    if (path == nullptr || std::string(path).rfind(flv + ":", 0) != 0)
        ::setenv("PATH", (flv + ":" + (path ? path : "")).c_str(), 1);
}

inline std::vector<Text> FileAddresses(const std::vector<std::string>& names) {
    std::vector<Text> addresses;
    for (const std::string& name : names) addresses.push_back(Sitesim::FileAddress(name));
    return addresses;
}

inline TransferSettings QuickSettings() {
    TransferSettings settings;
    settings.tuning.finishedReportGap = std::chrono::milliseconds(0);
    return settings;
}

// Fetches every file of the video one after the other, as a window would.
inline void FetchAll(VideoDownload& video, const TransferSettings& settings = QuickSettings()) {
    for (int k; (k = video.NextToHandOut()) >= 0;) {
        if (video.StateOf(k) == FileState::Whole) {
            video.HandOutWhole(k);
            continue;
        }
        auto transfer = video.Fetch(k, settings, {}, DefaultFileStarter());
        transfer->Wait();
        video.Ended(k, transfer->Result());
    }
}

inline std::size_t RequestCount(const Sitesim& sim, const std::string& name) {
    return sim.RequestsFor("/f/" + name).size();
}

// Points the settings file at a folder of the test's own while it lives.
class SettingsFolder {
  public:
    SettingsFolder() {
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
        std::filesystem::create_directories(dir_ / "flvgrab");
    }
    ~SettingsFolder() {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    void Write(const std::string& text) const {
        WriteFileBytes(dir_ / "flvgrab/flvgrab.ini", text);
    }

  private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace flvgrab::test
