/*
 * Writes one fixed manifest and the two answer files into a temporary directory, makes an empty
 * config folder and starts sitesim on the manifest. The manifest holds four generated segment
 * files, six videos in different forms, one channel and one show, all named by the ids in the
 * header. Extra sitesim arguments from the caller are passed on unchanged.
 */
#include "support/ResolveSite.h"

#include <nlohmann/json.hpp>

namespace flvgrab::test {

const std::string ResolveSite::kRawAnswerUtf8 =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<parse><title> <![CDATA[原始 答案]]></title>\n"
    "<furl><![CDATA[http://f.test/r0.flv]]></furl><ftype>flv</ftype><size>11</size>"
    "<seconds>1.5</seconds><size>0.1K</size><time>00:01</time>\n"
    "<furl><![CDATA[http://f.test/r1.flv]]></furl>\n<ftype>flv</ftype><size>22</size>"
    "<seconds>2</seconds><size>0.2K</size><time>00:02</time>\n"
    "<furl><![CDATA[http://f.test/r2!x.flv?k=!]]></furl><ftype>mp4</ftype><size>33</size>"
    "<seconds>3</seconds><size>0.3K</size><time>00:03</time>\n</parse>\n";

// The zero byte is appended as a char, because a string literal holding it would be cut there when
// turned into a std::string.
const std::string ResolveSite::kHostileAnswerBytes =
    std::string(
        "<title> <![CDATA[坏\xFF字节]]></title><furl><![CDATA[http://f.test/h0.flv]]>"
        "</furl><ftype>flv</ftype><size>1</size><seconds>1</seconds><size>\xC3(</size>"
        "<time>") +
    '\0' +
    "<furl><![CDATA[http://f.test/h1.flv]]></furl><ftype>flv</ftype><size>2</size>"
    "<seconds>2</seconds><size>2</size><time>";

ResolveSite::ResolveSite(std::vector<std::string> sitesimArgs) {
    using nlohmann::json;
    // A generated file of `size` bytes from `seed`, so no media file is needed.
    const auto generated = [](int size, int seed) {
        return json{{"generated", {{"size", size}, {"seed", seed}}}};
    };
    json manifest;
    manifest["files"] = {{"seg-a.flv", generated(1000, 1)},
                         {"seg-b.flv", generated(2000, 2)},
                         {"seg-c.flv", generated(3000, 3)},
                         {"seg!bang.flv", generated(10, 4)}};
    // kThreeRuns has segment lists under keys 0 and 2, kRawAnswer and kHostileAnswer name an
    // answer file instead of segments, kPaid is flagged paid, and kNoSegments has neither.
    manifest["videos"] = json::array(
        {{{"id", kThreeRuns},
          {"title", kThreeRunsTitle},
          {"segments", {{"0", {"seg-a.flv", "seg-b.flv", "seg-c.flv"}}, {"2", {"seg-c.flv"}}}}},
         {{"id", kOddTitle},
          {"title", kOddTitleUtf8},
          {"segments", {{"0", {"seg!bang.flv"}}, {"2", {"seg!bang.flv"}}}}},
         {{"id", kRawAnswer}, {"title", kRawTitle}, {"answer", "raw-answer.xml"}},
         {{"id", kHostileAnswer}, {"title", "x"}, {"answer", "hostile-answer.xml"}},
         {{"id", kPaid},
          {"title", "付费电影"},
          {"paid", true},
          {"segments", {{"0", {"seg-a.flv"}}}}},
         {{"id", kNoSegments}, {"title", "没有分段"}}});
    // The channel lists kThreeRuns twice, so its listing holds a repeated video.
    manifest["channels"] = json::array({{{"path", kChannel},
                                         {"owner", "测试者"},
                                         {"videos", {kThreeRuns, kOddTitle, kThreeRuns}}}});
    manifest["shows"] = json::array(
        {{{"id", kShow}, {"title", "测试剧"}, {"videos", {kThreeRuns, kRawAnswer, kOddTitle}}}});
    // The answer files are written beside the manifest, under the names the manifest gives them.
    WriteFileBytes(dir_ / "manifest.json", manifest.dump(1));
    WriteFileBytes(dir_ / "raw-answer.xml", kRawAnswerUtf8);
    WriteFileBytes(dir_ / "hostile-answer.xml", kHostileAnswerBytes);
    configHome_ = dir_ / "config";
    // Left empty, so it stands for a configuration folder with nothing in it.
    std::filesystem::create_directories(configHome_);

    Sitesim::Options options;
    options.manifest = dir_ / "manifest.json";
    // The extra arguments go to sitesim after the manifest.
    options.extraArgs = std::move(sitesimArgs);
    sim_ = std::make_unique<Sitesim>(options);
}

}  // namespace flvgrab::test
