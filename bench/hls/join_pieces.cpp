// The join alone, for timing and peak memory with outside tools:
//   /usr/bin/time -f "%M KiB %e s" join_pieces OUT.mp4 PIECE.ts...
// against
//   /usr/bin/time -f "%M KiB %e s" ffmpeg -i PLAYLIST -c copy -movflags +faststart OUT.mp4
#include "hls/HlsJoin.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: join_pieces OUT.mp4 PIECE...\n";
        return 2;
    }
    flvgrab::hls::PieceList list;
    for (int i = 2; i < argc; ++i) list.names.push_back(argv[i]);
    list.load = [&list](std::size_t i) {
        std::ifstream in(list.names[i], std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "cannot create " << argv[1] << "\n";
        return 1;
    }
    try {
        flvgrab::flv::FileWriter out(fd, argv[1], 1 << 17);
        flvgrab::hls::JoinPiecesToMp4(list, nullptr, out);
        out.Flush();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        ::close(fd);
        return 1;
    }
    return ::close(fd) == 0 ? 0 : 1;
}
