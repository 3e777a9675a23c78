// libFuzzer entry point (clang configuration with -DFLVGRAB_FUZZ=ON).
#include "FlvFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    flvgrab::test::FuzzFlvInput(data, size);
    return 0;
}
