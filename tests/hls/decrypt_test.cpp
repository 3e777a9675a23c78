// AES-128-CBC pieces: encrypted by the openssl command (a tool we did not write), decrypted by
// ours.
#include "hls/Decrypt.h"
#include "FlvTestTools.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace flvgrab::hls {
namespace {

const std::string kKey = "0123456789abcdef";
const std::string kKeyHex = "30313233343536373839616263646566";
const std::string kIv("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
const std::string kIvHex = "00112233445566778899aabbccddeeff";

// openssl takes key and IV as hex on its command line, while DecryptAes128 is given the raw bytes.
std::string Encrypt(const std::string& plain) {
    test::TempDir dir;
    test::WriteFileBytes(dir / "plain", plain);
    test::ToolResult r =
        test::RunTool({"openssl", "enc", "-aes-128-cbc", "-K", kKeyHex, "-iv", kIvHex, "-in",
                       (dir / "plain").string(), "-out", (dir / "cipher").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return test::ReadFileBytes(dir / "cipher");
}

TEST(HlsDecrypt, GivesBackWhatOpensslEncrypted) {
    std::string block16(16, 'x');
    std::string big;
    // Because 7 is odd, i * 7 cast to char runs through all 256 byte values, across hundreds of
    // blocks.
    for (int i = 0; i < 5000; ++i) big += static_cast<char>(i * 7);
    // One byte, exactly one block, one byte short of a block, and many blocks.
    for (const std::string& plain : {std::string("a"), block16, std::string(15, '\0'), big}) {
        std::string cipher = Encrypt(plain);
        // Padding always adds 1 to 16 bytes: 1 byte gives 16, 16 give 32, 5000 give 5008.
        ASSERT_EQ(cipher.size(), (plain.size() / 16 + 1) * 16);
        EXPECT_EQ(DecryptAes128(cipher, kKey, kIv), plain) << plain.size();
    }
}

// A decryption that must fail, and words its message must contain.
struct Bad {
    const char* what;
    std::string key;
    std::string iv;
    bool cut;
    const char* words;
};

TEST(HlsDecrypt, RefusesWithAClearMessage) {
    std::string cipher = Encrypt(std::string(100, 'p'));
    std::string otherKey = "fedcba9876543210";
    const Bad cases[] = {
        {"wrong key", otherKey, kIv, false, "wrong key"},
        {"short key", "0123", kIv, false, "16"},
        {"short iv", kKey, "abc", false, "IV"},
        {"cut short", kKey, kIv, true, "cut short"},
    };
    for (const Bad& c : cases) {
        // Dropping 5 bytes leaves a length that is not a multiple of 16.
        std::string data = c.cut ? cipher.substr(0, cipher.size() - 5) : cipher;
        try {
            DecryptAes128(data, c.key, c.iv);
            // Reached only when no DecryptError was thrown.
            ADD_FAILURE() << "decrypted: " << c.what;
        } catch (const DecryptError& e) {
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace flvgrab::hls
