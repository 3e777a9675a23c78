/*
 * Decrypts a whole HLS piece with AES-128-CBC through OpenSSL's EVP interface. It checks and
 * strips the PKCS#7 padding itself, so that a wrong key or IV is reported as such.
 */
#include "hls/Decrypt.h"

#include <openssl/evp.h>

#include <memory>

namespace flvgrab::hls {

std::string DecryptAes128(std::string_view data, std::string_view key, std::string_view iv) {
    if (key.size() != 16) {
        throw DecryptError("the key is " + std::to_string(key.size()) +
                           " bytes long; an AES-128 key has 16");
    }
    if (iv.size() != 16) throw DecryptError("the IV is not 16 bytes long");
    // Empty data is rejected too; a 33-byte piece fails here.
    if (data.empty() || data.size() % 16 != 0) {
        throw DecryptError("the encrypted piece is not a whole number of 16-byte blocks (" +
                           std::to_string(data.size()) +
                           " bytes): it is cut short or not encrypted");
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // A null context from EVP_CIPHER_CTX_new is treated as an allocation failure.
    if (!ctx) throw std::bad_alloc();
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
    // The padding is checked here, so a failure can say what it means.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        throw DecryptError("AES-128 decryption could not be set up");
    }
    std::string out(data.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    int n = 0;
    if (EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        static_cast<std::size_t>(n) != data.size()) {
        throw DecryptError("AES-128 decryption failed");
    }
    // For a last byte of 4, the last four bytes must each be 4, and those four are dropped; 0 or
    // anything above 16 fails.
    unsigned pad = static_cast<unsigned char>(out.back());
    bool padded = pad >= 1 && pad <= 16;
    for (unsigned i = 1; padded && i <= pad; ++i) {
        padded = static_cast<unsigned char>(out[out.size() - i]) == pad;
    }
    if (!padded) {
        throw DecryptError("the piece does not decrypt with its key (wrong key or IV)");
    }
    // A pad of 16 removes a whole block, so 16 bytes that all decrypt to 16 give an empty string.
    out.resize(out.size() - pad);
    return out;
}

}  // namespace flvgrab::hls
