/*
 * Builds a sitesim manifest in memory through chained calls and writes it only when Start runs
 * sitesim on it, so entries added after Start do not reach the running server. Files point at
 * media under the default fixtures, which may be built on first use.
 */
#include "support/MediaSite.h"

namespace flvgrab::test {

namespace fs = std::filesystem;
using nlohmann::json;

MediaSite::MediaSite() {
    // All four sections exist from the start, so a manifest with nothing added is still complete.
    manifest_["files"] = json::object();
    manifest_["videos"] = json::array();
    manifest_["channels"] = json::array();
    manifest_["shows"] = json::array();
}

MediaSite::~MediaSite() = default;

fs::path MediaSite::MediaFolder() {
    return Sitesim::DefaultFixtures() / "media";
}

std::string MediaSite::Media(const std::string& media) {
    return ReadFileBytes(MediaFolder() / media);
}

MediaSite& MediaSite::File(const std::string& name, const std::string& media, json faults) {
    // Each file's path is absolute, and adding the same name a second time replaces the earlier
    // entry.
    json entry{{"path", (MediaFolder() / media).string()}, {"seconds", 2}};
    // The faults key is left out entirely when none are given.
    if (!faults.is_null()) entry["faults"] = std::move(faults);
    manifest_["files"][name] = std::move(entry);
    return *this;
}

MediaSite& MediaSite::Generated(const std::string& name, std::uint64_t size, std::uint64_t seed,
                                json faults) {
    json entry{{"generated", {{"size", size}, {"seed", seed}}}, {"seconds", 2}};
    if (!faults.is_null()) entry["faults"] = std::move(faults);
    manifest_["files"][name] = std::move(entry);
    return *this;
}

MediaSite& MediaSite::Video(const std::string& id, const std::string& title,
                            const std::vector<std::string>& files) {
    // Segments are listed under quality key "0" only.
    manifest_["videos"].push_back({{"id", id}, {"title", title}, {"segments", {{"0", files}}}});
    return *this;
}

MediaSite& MediaSite::Channel(const std::string& path, const std::vector<std::string>& videoIds) {
    manifest_["channels"].push_back({{"path", path}, {"owner", "测试"}, {"videos", videoIds}});
    return *this;
}

Sitesim& MediaSite::Start() {
    // Only the first call writes the manifest and starts the server; later calls return the same
    // one.
    if (!sim_) {
        WriteFileBytes(dir_ / "manifest.json", manifest_.dump(1));
        Sitesim::Options options;
        options.manifest = dir_ / "manifest.json";
        sim_ = std::make_unique<Sitesim>(options);
    }
    return *sim_;
}

}  // namespace flvgrab::test
