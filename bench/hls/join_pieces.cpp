// The join alone, for timing and peak memory with outside tools:
//   /usr/bin/time -f "%M KiB %e s" join_pieces OUT.mp4 PIECE.ts...
//   /usr/bin/time -f "%M KiB %e s" join_pieces OUT.flv PIECE.ts...
// (the output's ending chooses MP4 or FLV) against
//   /usr/bin/time -f "%M KiB %e s" ffmpeg -i PLAYLIST -c copy -movflags +faststart OUT.mp4
//   /usr/bin/time -f "%M KiB %e s" ffmpeg -i PLAYLIST -c copy OUT.flv
#include "hls/HlsJoin.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: join_pieces OUT.mp4|OUT.flv PIECE...\n";
        return 2;
    }
    flvgrab::hls::PieceList list;
    for (int i = 2; i < argc; ++i) list.names.push_back(argv[i]);
    // Read whole into a string of the file's size, as a download's pieces are.
    list.load = [&list](std::size_t i) {
        std::ifstream in(list.names[i], std::ios::binary | std::ios::ate);
        std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
        in.seekg(0);
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!in) throw std::runtime_error("cannot read " + list.names[i]);
        return bytes;
    };
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "cannot create " << argv[1] << "\n";
        return 1;
    }
    try {
        flvgrab::flv::FileWriter out(fd, argv[1], 1 << 17);
        const std::string name = argv[1];
        const bool flv = name.size() > 4 && name.compare(name.size() - 4, 4, ".flv") == 0;
        if (flv) {
            flvgrab::hls::JoinPiecesToFlv(list, nullptr, out);
        } else {
            flvgrab::hls::JoinPiecesToMp4(list, nullptr, out);
        }
        out.Flush();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        ::close(fd);
        return 1;
    }
    return ::close(fd) == 0 ? 0 : 1;
}
