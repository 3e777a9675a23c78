// One input of the loader's fuzzer: the libFuzzer target and the corpus replay share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flvgrab::test {

// Loads the bytes as an image with a resolver that resolves nothing and without running any of
// its code, looks up exports until one is found, and frees it. True when the image loaded.
// Traps when a found export lies outside the image.
bool FuzzLoadImage(const std::uint8_t* data, std::size_t size);

}  // namespace flvgrab::test
