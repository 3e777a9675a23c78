/*
 * Percent-encodes an address byte by byte. Bytes 0x80 and up, controls, space, DEL and any byte in
 * alsoEncode become %XX in upper-case hex: a space gives %20, byte 0xE4 gives %E4. Existing %
 * escapes pass unchanged.
 */
#include "net/Address.h"

namespace flvgrab {

std::string RequestAddress(std::string_view address, std::string_view alsoEncode) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(address.size());
    for (unsigned char c : address) {
        if (c >= 0x80 || c <= 0x20 || c == 0x7F ||
            alsoEncode.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace flvgrab
