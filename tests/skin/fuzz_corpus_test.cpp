// Replays the fuzzer's committed corpus through the same body the fuzzer runs.
#include "fuzz/FuzzLoadImage.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace flvgrab {
namespace {

TEST(LoadImageFuzzCorpus, EveryInputLoadsOrIsRefusedWithoutCrashing) {
    int inputs = 0, loaded = 0;
    // FLVGRAB_SKIN_CORPUS_DIR comes from the build; directory_iterator throws when the directory
    // is absent, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(FLVGRAB_SKIN_CORPUS_DIR)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        const std::string bytes = test::ReadFileBytes(entry.path());
        ++inputs;
        // Counted only when FuzzLoadImage reports a load; a trap inside it ends the whole run
        // rather than failing one input.
        if (test::FuzzLoadImage(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            ++loaded;
    }
    // Both checks keep the test from passing vacuously, on an empty corpus or on one where every
    // input is refused.
    EXPECT_GT(inputs, 0) << "the corpus is missing";
    EXPECT_GT(loaded, 0) << "the corpus holds no image that loads";
}

}  // namespace
}  // namespace flvgrab
