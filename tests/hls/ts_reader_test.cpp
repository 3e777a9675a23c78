// The piece readers on damaged input: cut short anywhere, bytes overwritten, packets lost. A
// damaged piece gives fewer samples or a MediaError, never a read outside it (the sanitizer
// build checks that) nor samples that are not in it.
#include "HlsTestTools.h"
#include "hls/Mp4Reader.h"
#include "hls/TsReader.h"

#include <gtest/gtest.h>

#include <string>

namespace flvgrab::test {
namespace {

// Reads `bytes` and checks what comes out; true when it was refused.
bool ReadDamaged(const std::string& init, const std::string& bytes, std::size_t wholeSamples) {
    try {
        hls::MediaPiece piece = init.empty() ? hls::ReadTsPiece(bytes, "piece")
                                             : hls::ReadMp4Piece(init, bytes, "piece");
        EXPECT_LE(piece.samples.size(), wholeSamples + 2);
        for (const hls::MediaSample& s : piece.samples) {
            EXPECT_LT(s.description, piece.descriptions.size());
            EXPECT_LE(s.data.size(), bytes.size());
        }
        return false;
    } catch (const hls::MediaError&) {
        return true;
    }
}

TEST(HlsReaders, DamagedPiecesAreReadSafely) {
    struct Kind {
        const char* fixture;
        bool fmp4;
    };
    for (Kind kind : {Kind{"av", false}, Kind{"fmp4", true}}) {
        SCOPED_TRACE(kind.fixture);
        hls::PieceList list =
            LocalPieces(ReadLocalPlaylist(HlsFixture(kind.fixture) / "index.m3u8"));
        std::string init = kind.fmp4 ? list.loadInit(1) : std::string();
        std::string whole = list.load(1);
        hls::MediaPiece read =
            kind.fmp4 ? hls::ReadMp4Piece(init, whole, "piece") : hls::ReadTsPiece(whole, "piece");
        std::size_t samples = read.samples.size();
        ASSERT_GT(samples, 50u);

        for (std::size_t cut :
             {std::size_t{0}, std::size_t{1}, std::size_t{187}, std::size_t{188}, std::size_t{189},
              whole.size() / 3, whole.size() / 2 + 7, whole.size() - 1}) {
            ReadDamaged(init, whole.substr(0, cut), samples);
        }
        // Overwritten bytes: every 97th byte in turn, from different starts.
        for (std::size_t start = 0; start < 40; start += 3) {
            std::string damaged = whole;
            for (std::size_t i = start; i < damaged.size(); i += 97) {
                damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
            }
            ReadDamaged(init, damaged, samples);
        }
        // Runs of 0xFF or zeros in the middle (lost packets, sparse files).
        for (char fill : {'\xff', '\0'}) {
            std::string damaged = whole;
            damaged.replace(whole.size() / 4, 4000, std::string(4000, fill));
            ReadDamaged(init, damaged, samples);
        }
        // A damaged initialization section.
        if (kind.fmp4) {
            for (std::size_t cut = 0; cut < init.size(); cut += 37) {
                ReadDamaged(init.substr(0, cut), whole, samples);
            }
        }
    }
}

TEST(HlsReaders, TsPieceWithLostPacketsKeepsTheRest) {
    hls::PieceList list = LocalPieces(ReadLocalPlaylist(HlsFixture("av") / "index.m3u8"));
    std::string whole = list.load(1);
    std::size_t samples = hls::ReadTsPiece(whole, "piece").samples.size();
    // Seven bytes lost in the middle: the reader finds the packets again after them.
    std::string damaged = whole.substr(0, 188 * 40 + 11) + whole.substr(188 * 40 + 18);
    hls::MediaPiece piece = hls::ReadTsPiece(damaged, "piece");
    EXPECT_GE(piece.samples.size(), samples - 3);
    EXPECT_LE(piece.samples.size(), samples);
}

}  // namespace
}  // namespace flvgrab::test
