// AES-128 in CBC mode with PKCS#7 padding, as HLS encrypts whole pieces.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace flvgrab::hls {

// The piece does not decrypt: a wrong key or IV, or a piece cut short.
class DecryptError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The plain text of `data` under the 16-byte `key` and `iv`. Throws DecryptError when the key
// is not 16 bytes, the data is not whole blocks, or the padding is wrong (which a wrong key or
// IV gives all but always).
std::string DecryptAes128(std::string_view data, std::string_view key, std::string_view iv);

}  // namespace flvgrab::hls
