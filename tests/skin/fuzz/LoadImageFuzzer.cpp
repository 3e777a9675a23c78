// libFuzzer entry over LoadMemoryImage.
#include "fuzz/FuzzLoadImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    flvgrab::test::FuzzLoadImage(data, size);
    return 0;
}
