/*
 * Makes HLS test streams with ffmpeg and caches them under the build tree, parses playlists on
 * disk, and turns a media playlist into a PieceList whose loaders read, cut and decrypt each piece
 * from local files. HlsFixture builds each stream in a folder of its own per process and marks it
 * finished with a .done file before renaming it into place, so a caller never gets a half-made
 * fixture that another run left. The loaders of LocalPieces hold a shared copy of the pieces, so
 * the list outlives the playlist it came from. JoinToFile chooses FLV or MP4 by the output's
 * extension and returns any exception as a message.
 */
#include "HlsTestTools.h"

#include "FlvTestTools.h"
#include "hls/Decrypt.h"
#include "support/Sitesim.h"
#include "support/TempDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace flvgrab::test {

namespace fs = std::filesystem;

namespace {

std::string Slurp(const fs::path& file) {
    // Opened in binary so the piece and key bytes come back unchanged, with no newline
    // translation.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

fs::path LocalFile(const std::string& address) {
    const std::string prefix = "file://";
    EXPECT_EQ(address.rfind(prefix, 0), 0u) << address;
    return address.substr(prefix.size());
}

fs::path HlsFixture(const std::string& kind) {
    fs::path folder = BuildDir() / "tests" / "hls" / "fixtures" / kind;
    // Only a folder holding .done is taken as finished.
    if (fs::exists(folder / ".done")) return folder;
    // Parallel test processes may make the same fixture: each in its own folder, then renamed.
    fs::path temporary = folder.string() + "." + std::to_string(::getpid()) + ".tmp";
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(temporary);
    fs::create_directories(temporary);

    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    // The length on each input, so every output of the run ends.
    const std::string size = kind == "wide" ? "320x180" : "160x120";
    args.insert(args.end(),
                {"-t", "4", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25", "-t", "4",
                 "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"});
    if (kind == "mpeg2") {
        args.insert(args.end(), {"-c:v", "mpeg2video", "-c:a", "ac3"});
    } else {
        // One key frame every 25 frames is one a second at rate 25, so each 1 s piece can start on
        // a key frame.
        args.insert(args.end(), {"-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p"});
        // Matches "mp3", "mp3-48k" and "mp3-32k" alike.
        if (kind.rfind("mp3", 0) == 0) {
            args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "64k"});
        } else if (kind == "mp2") {
            args.insert(args.end(), {"-c:a", "mp2", "-b:a", "64k"});
        } else {
            args.insert(args.end(), {"-c:a", "aac", "-b:a", "64k"});
        }
        if (kind == "mp3-48k" || kind == "wide") args.insert(args.end(), {"-ar", "48000"});
        if (kind == "wide") args.insert(args.end(), {"-ac", "2"});
        if (kind == "mp3-32k") args.insert(args.end(), {"-ar", "32000"});
    }
    if (kind == "late") args.insert(args.end(), {"-output_ts_offset", "1000"});
    // The 33-bit timestamps wrap around at 95443.7 s, inside the second piece.
    if (kind == "wrap") args.insert(args.end(), {"-output_ts_offset", "95441"});
    std::vector<std::string> hls = {
        "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod"};
    if (kind == "aes") {
        WriteFileBytes(temporary / "key.bin", "0123456789abcdef");
        // ffmpeg's key info file holds three lines: the key's address as written in the playlist
        // (relative, so it resolves beside it), the file ffmpeg reads the key from, and the IV in
        // hex.
        WriteFileBytes(temporary / "key.info", "key.bin\n" + (temporary / "key.bin").string() +
                                                   "\n00112233445566778899aabbccddeeff\n");
        hls.insert(hls.end(), {"-hls_key_info_file", (temporary / "key.info").string()});
    }
    if (kind == "single") hls.insert(hls.end(), {"-hls_flags", "single_file"});
    if (kind == "fmp4") hls.insert(hls.end(), {"-hls_segment_type", "fmp4"});
    // One run writes two playlists: input 0's video to one and input 1's audio to the other; the
    // audio pieces get their own names so they do not clash with the video's.
    if (kind == "rendition") {
        std::vector<std::string> video = {"-map", "0:v"};
        video.insert(video.end(), hls.begin(), hls.end());
        video.push_back((temporary / "video.m3u8").string());
        std::vector<std::string> audio = {"-map", "1:a"};
        audio.insert(audio.end(), hls.begin(), hls.end());
        audio.insert(audio.end(), {"-hls_segment_filename", (temporary / "a%d.ts").string(),
                                   (temporary / "audio.m3u8").string()});
        args.insert(args.end(), video.begin(), video.end());
        args.insert(args.end(), audio.begin(), audio.end());
    } else {
        args.insert(args.end(), hls.begin(), hls.end());
        args.push_back((temporary / "index.m3u8").string());
    }
    ToolResult made = RunTool(args);
    if (made.exitCode != 0) {
        ADD_FAILURE() << "ffmpeg could not make " << kind << ": " << made.err;
        // The folder is returned without .done, so the next call tries again.
        return folder;
    }
    WriteFileBytes(temporary / ".done", "");
    std::error_code ignored;
    // A folder left half made by a run that was killed is replaced; a finished one is kept.
    if (!fs::exists(folder / ".done")) fs::remove_all(folder, ignored);
    // If another process finished first, renaming onto its folder fails, and our copy is removed
    // instead.
    fs::rename(temporary, folder, ignored);
    if (ignored) fs::remove_all(temporary);
    return folder;
}

hls::Playlist ReadLocalAny(const fs::path& file) {
    return hls::ParsePlaylist(Slurp(file), "file://" + file.string());
}

hls::MediaPlaylist ReadLocalPlaylist(const fs::path& file) {
    hls::Playlist p = ReadLocalAny(file);
    EXPECT_TRUE(std::holds_alternative<hls::MediaPlaylist>(p)) << file;
    // On a master playlist the failure is recorded, and std::get then throws
    // std::bad_variant_access.
    return std::get<hls::MediaPlaylist>(p);
}

hls::PieceList LocalPieces(const hls::MediaPlaylist& playlist) {
    hls::PieceList list;
    // A shared copy lets the list be used after `playlist` is gone, and both loaders share it.
    auto pieces = std::make_shared<std::vector<hls::Piece>>(playlist.pieces);
    for (const hls::Piece& p : playlist.pieces) {
        list.names.push_back(LocalFile(p.address).filename().string());
        list.discontinuities.push_back(p.discontinuity);
    }
    list.load = [pieces](std::size_t i) {
        const hls::Piece& p = (*pieces)[i];
        std::string bytes = Slurp(LocalFile(p.address));
        // A byte range, as in the single fixture, cuts the piece out of the shared file.
        if (p.range) bytes = bytes.substr(p.range->offset, p.range->length);
        if (p.key.method == hls::Key::Method::kAes128) {
            bytes = hls::DecryptAes128(bytes, Slurp(LocalFile(p.key.address)), p.key.iv);
        }
        return bytes;
    };
    list.loadInit = [pieces](std::size_t i) {
        const hls::Piece& p = (*pieces)[i];
        // A piece with no map has an empty initialization section.
        if (!p.map) return std::string();
        std::string bytes = Slurp(LocalFile(p.map->address));
        if (p.map->range) bytes = bytes.substr(p.map->range->offset, p.map->range->length);
        return bytes;
    };
    return list;
}

std::string JoinToFile(const hls::PieceList& main, const hls::PieceList* audio,
                       const fs::path& output) {
    // O_CLOEXEC keeps the descriptor out of the tools the tests run as child processes.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot create " + output.string();
    std::string error;
    try {
        flv::FileWriter out(fd, output.string(), 1 << 16);
        if (output.extension() == ".flv") {
            hls::JoinPiecesToFlv(main, audio, out);
        } else {
            hls::JoinPiecesToMp4(main, audio, out);
        }
        // Flush runs inside the try, so anything it throws also comes back as the message.
        out.Flush();
    } catch (const std::exception& e) {
        error = e.what();
    }
    ::close(fd);
    return error;
}

}  // namespace flvgrab::test
