// How an address is written into a request.
//
// Addresses enter the network layer as UTF-8 (code page 936 text is converted at the edge, with
// AnsiToUtf8). When a request is made, every byte outside printable ASCII (and the space) is
// percent-encoded; everything else, "%" escapes already there included, goes as it is.
#pragma once

#include <string>
#include <string_view>

namespace flvgrab {

// `alsoEncode`: further bytes to encode (a page address encodes "#", which would otherwise end
// the part that is sent).
std::string RequestAddress(std::string_view address, std::string_view alsoEncode = {});

}  // namespace flvgrab
