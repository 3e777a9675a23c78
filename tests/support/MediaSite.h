// A sitesim with a manifest of a test's own: real FLV segments taken from the default fixtures'
// media (so joins work), generated files, fault knobs per file.
//
//   MediaSite site;
//   site.File("a0.flv", "lo-00.flv").File("slow.flv", "hi-00.flv", {{"rate", 200000}});
//   site.Video("XTwo", "两段 视频", {"a0.flv", "slow.flv"});
//   Sitesim& sim = site.Start();
#pragma once

#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab::test {

class MediaSite {
  public:
    MediaSite();
    ~MediaSite();

    // A file served as `name`, with the bytes of the fixtures' media file `media`.
    MediaSite& File(const std::string& name, const std::string& media,
                    nlohmann::json faults = nullptr);
    // A generated file (sim/Generated.h's bytes): not an FLV file.
    MediaSite& Generated(const std::string& name, std::uint64_t size, std::uint64_t seed,
                         nlohmann::json faults = nullptr);
    // A video whose standard-quality segments are these files.
    MediaSite& Video(const std::string& id, const std::string& title,
                     const std::vector<std::string>& files);
    MediaSite& Channel(const std::string& path, const std::vector<std::string>& videoIds);

    // Writes the manifest and starts sitesim (once).
    Sitesim& Start();
    Sitesim& sim() { return *sim_; }

    // The bytes of a media file of the default fixtures.
    static std::string Media(const std::string& media);
    static std::filesystem::path MediaFolder();

  private:
    TempDir dir_;
    nlohmann::json manifest_;
    std::unique_ptr<Sitesim> sim_;
};

}  // namespace flvgrab::test
