// One fuzzing input for the FLV reader and joiner, shared by the libFuzzer target and the test
// that replays the committed corpus.
#pragma once

#include <cstddef>
#include <cstdint>

namespace flvgrab::test {

// Reads `data` as an FLV file and joins it with itself, and reads it as script data and as an
// AVC sequence header. True when the file was accepted as FLV.
bool FuzzFlvInput(const std::uint8_t* data, std::size_t size);

}  // namespace flvgrab::test
