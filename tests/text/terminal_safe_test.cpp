// Web text on its way to a terminal: every control character escaped visibly, everything else
// untouched, and JSON kept valid with its values intact.
#include "text/TerminalSafe.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace flvgrab {
namespace {

struct Case {
    const char* name;
    std::string in;
    std::string out;
};

class TerminalSafeTest : public ::testing::TestWithParam<Case> {};

TEST_P(TerminalSafeTest, EscapesControlsAndKeepsTheRest) {
    const Case& c = GetParam();
    const std::string safe = TerminalSafe(c.in);
    EXPECT_EQ(safe, c.out);
    // What comes out is already safe: a second pass changes nothing.
    EXPECT_EQ(TerminalSafe(safe), safe);
    for (unsigned char byte : safe) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << int(byte);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalSafeTest,
    ::testing::Values(Case{"Plain", "城市夜景 延时摄影 第一部", "城市夜景 延时摄影 第一部"},
                      Case{"AsciiAndBackslash", "a\\b \"q\" ~", "a\\b \"q\" ~"},
                      Case{"Empty", "", ""},
                      // A colour sequence and a window-title sequence: the ESC and BEL are shown,
                      // so the rest is harmless text.
                      Case{"CsiSequence", "\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
                      Case{"OscTitle", "\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},
                      Case{"LoneEsc", "a\x1b", "a\\x1b"},
                      Case{"CarriageReturnHidesText", "safe\rEVIL", "safe\\x0dEVIL"},
                      Case{"LineEndForgesALine", "t\ndone\t/x", "t\\x0adone\\x09/x"},
                      Case{"Backspace", "ab\x08\x08", "ab\\x08\\x08"},
                      Case{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      Case{"Del", "x\x7fy", "x\\x7fy"},
                      // C1 controls in UTF-8 (U+009B is a one-character CSI on some terminals).
                      Case{"C1Csi",
                           "\xc2\x9b"
                           "31m",
                           "\\u009b31m"},
                      Case{"C1Range", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
                      Case{"FirstAfterC1", "\xc2\xa0\xc2\xa9", "\xc2\xa0\xc2\xa9"},
                      // Bytes that are not UTF-8: a lone C1 byte, a cut sequence, an overlong form.
                      Case{"RawC1Byte",
                           "a\x9b"
                           "b",
                           "a\\x9bb"},
                      Case{"CutSequence", "\xe5\x9f", "\\xe5\\x9f"},
                      Case{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      Case{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      Case{"FourByte", "\xf0\x9f\x8e\xac", "\xf0\x9f\x8e\xac"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalSafeJsonTest, HostileTitleStaysValidJsonWithItsValue) {
    const std::string title =
        "恶意\x1b]0;pwned\x07标题\r\n\tdone\x7f\xc2\x9b"
        "31m";
    const nlohmann::json object = {{"title", title}, {"videos", {1, 2}}};
    for (int indent : {-1, 2}) {
        const std::string safe = TerminalSafeJson(object.dump(indent));
        for (std::size_t i = 0; i < safe.size(); ++i) {
            const unsigned char byte = static_cast<unsigned char>(safe[i]);
            const bool layout = byte == '\n' && indent >= 0;
            EXPECT_TRUE((byte >= 0x20 && byte != 0x7F) || layout) << "byte " << int(byte);
            // No C1 control as UTF-8 either.
            if (byte == 0xC2 && i + 1 < safe.size()) {
                EXPECT_GE(static_cast<unsigned char>(safe[i + 1]), 0xA0);
            }
        }
        const nlohmann::json parsed = nlohmann::json::parse(safe);
        EXPECT_EQ(parsed, object);
    }
}

TEST(TerminalSafeJsonTest, InvalidBytesBecomeReplacementCharacters) {
    EXPECT_EQ(TerminalSafeJson("{\"a\":\"x\x9by\"}"), "{\"a\":\"x\\ufffdy\"}");
    EXPECT_EQ(nlohmann::json::parse(TerminalSafeJson("{\"a\":\"x\x9by\"}"))["a"], "x\xef\xbf\xbdy");
}

}  // namespace
}  // namespace flvgrab
