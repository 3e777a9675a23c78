// A small site for the resolution tests: sitesim with a manifest of its own (generated segment
// files, no media needed), holding one video, channel and show of every form the listings and
// the service answer take.
#pragma once

#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace flvgrab::test {

class ResolveSite {
  public:
    // Video ids.
    static constexpr const char* kThreeRuns = "XThreeRuns";  // sd: a, b, c; hd: c
    static constexpr const char* kOddTitle = "XOddTitle";  // kOddTitleUtf8, segment "seg!bang.flv"
    static constexpr const char* kRawAnswer = "XRawAnswer";    // kRawAnswerUtf8, for every quality
    static constexpr const char* kHostileAnswer = "XHostile";  // kHostileAnswerBytes
    static constexpr const char* kPaid = "XPaid";
    static constexpr const char* kNoSegments = "XNoSegments";
    // Channel path and show id.
    static constexpr const char* kChannel = "u/UTester";  // kThreeRuns, kOddTitle, kThreeRuns
    static constexpr const char* kShow = "zshow1";        // kThreeRuns, kRawAnswer, kOddTitle

    static constexpr const char* kThreeRunsTitle = "三段 视频";
    // "!", "[", "]", ASCII and full-width spaces, and characters whose code page 936 trail byte
    // is "[" (乕, 腫) or "]" (乚, 誡).
    static constexpr const char* kOddTitleUtf8 = "乕乚 腫誡　[测试!] 完";
    static constexpr const char* kRawTitle = "原始 答案";
    // Three runs; the second has a line feed between its elements, the third a "!" in its address.
    static const std::string kRawAnswerUtf8;
    // Broken UTF-8 in the title and a field, then a zero byte before a second run.
    static const std::string kHostileAnswerBytes;

    explicit ResolveSite(std::vector<std::string> sitesimArgs = {});

    Sitesim& sim() { return *sim_; }
    // An empty folder to stand for $XDG_CONFIG_HOME.
    const std::filesystem::path& configHome() const { return configHome_; }

  private:
    TempDir dir_;
    std::filesystem::path configHome_;
    std::unique_ptr<Sitesim> sim_;
};

}  // namespace flvgrab::test
