// Replays the fuzzing corpus: no crash and no sanitizer report on any of it. Seeds named
// "valid-*" must be accepted and "bad-*" refused.
#include "fuzz/FlvFuzzInput.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace flvgrab::test {
namespace {

namespace fs = std::filesystem;

TEST(FlvFuzzCorpus, ReplaysWithoutFault) {
    fs::path corpus = SourceDir() / "tests" / "flv" / "fuzz" / "corpus";
    std::size_t files = 0, valid = 0, bad = 0;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        std::string bytes = ReadFileBytes(entry.path());
        std::string name = entry.path().filename().string();
        bool accepted =
            FuzzFlvInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (name.rfind("valid-", 0) == 0) {
            EXPECT_TRUE(accepted) << name;
            ++valid;
        }
        if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(accepted) << name;
            ++bad;
        }
        ++files;
    }
    EXPECT_GT(valid, 0u);
    EXPECT_GT(bad, 0u);
    EXPECT_GT(files, valid + bad);  // and what fuzzing added
}

}  // namespace
}  // namespace flvgrab::test
