// Reading MPEG-TS pieces into samples: our reader against libavformat's demuxer (with the
// parsers it runs to split ADTS audio into frames), on the same pieces held in memory, so only
// the demuxing is measured; and our whole join of the pieces on disk into MP4. The pieces are an
// HLS stream ffmpeg makes on first use: 60 s of 640x360 H.264 at about 4 Mbit/s with AAC, in pieces
// of 2 s, in $FLVGRAB_BENCH_WORK or /tmp.
//
//   ts_read_bench [--benchmark_repetitions=5]
#include "hls/HlsJoin.h"
#include "hls/TsReader.h"

#include <benchmark/benchmark.h>

#ifdef FLVGRAB_BENCH_LIBAV
extern "C" {
#include <libavformat/avformat.h>
}
#endif

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Holds both the generated pieces and the join's output; FLVGRAB_BENCH_WORK, when set, replaces
// /tmp as the parent.
fs::path Folder() {
    const char* work = std::getenv("FLVGRAB_BENCH_WORK");
    return fs::path(work ? work : "/tmp") / "flvgrab-ts-read-bench";
}

const std::vector<std::string>& Pieces() {
    // Built once per process on first call, so generation and reading happen before any timed loop
    // and are shared by all benchmarks.
    static const std::vector<std::string> pieces = [] {
        fs::path folder = Folder();
        // Generation is skipped when the playlist already exists, so later runs reuse the pieces;
        // a failed ffmpeg aborts the process.
        if (!fs::exists(folder / "index.m3u8")) {
            fs::create_directories(folder);
            std::string command =
                "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                "'testsrc2=size=640x360:rate=25,noise=alls=6:allf=t' -f lavfi -i "
                "sine=frequency=440:sample_rate=44100 -t 60 -c:v libx264 -preset ultrafast -g 50 "
                "-pix_fmt yuv420p -c:a aac -b:a 128k -f hls -hls_time 2 -hls_list_size 0 "
                "-hls_playlist_type vod '" +
                (folder / "index.m3u8").string() + "'";
            if (std::system(command.c_str()) != 0) std::abort();
        }
        std::vector<std::string> all;
        // Reads index0.ts, index1.ts and so on until the first missing number, the naming ffmpeg's
        // HLS output gives for index.m3u8; a playlist with no pieces gives an empty list.
        for (int i = 0;; ++i) {
            std::ifstream in(folder / ("index" + std::to_string(i) + ".ts"), std::ios::binary);
            if (!in) break;
            std::ostringstream s;
            s << in.rdbuf();
            all.push_back(s.str());
        }
        return all;
    }();
    return pieces;
}

// Recomputed on each call from the pieces in memory; it is the byte count behind each read
// benchmark's speed.
std::int64_t TotalBytes() {
    std::int64_t total = 0;
    for (const std::string& p : Pieces()) total += static_cast<std::int64_t>(p.size());
    return total;
}

void BM_OurReader(benchmark::State& state) {
    const std::vector<std::string>& pieces = Pieces();
    std::size_t samples = 0;
    for (auto _ : state) {
        for (const std::string& piece : pieces) {
            flvgrab::hls::MediaPiece read = flvgrab::hls::ReadTsPiece(piece, "piece");
            samples += read.samples.size();
        }
        benchmark::DoNotOptimize(samples);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
    // samples adds up over every iteration, so dividing by the iteration count gives the samples
    // of one pass over all pieces.
    state.counters["samples"] =
        static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OurReader)->Unit(benchmark::kMillisecond);

// The whole join from the pieces on disk into an MP4 file (both passes); compare with
//   ffmpeg -i FOLDER/index.m3u8 -c copy -movflags +faststart OUT.mp4
void BM_JoinIntoMp4(benchmark::State& state) {
    // The in-memory list supplies only the count; the join reads each piece from disk through
    // load, so file reading is inside the timing.
    std::size_t count = Pieces().size();
    flvgrab::hls::PieceList list;
    for (std::size_t i = 0; i < count; ++i)
        list.names.push_back("index" + std::to_string(i) + ".ts");
    list.load = [&list](std::size_t i) {
        std::ifstream in(Folder() / list.names[i], std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // The output is truncated and rewritten on each iteration.
    fs::path output = Folder() / "joined.mp4";
    for (auto _ : state) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        flvgrab::flv::FileWriter out(fd, output.string(), 1 << 17);
        flvgrab::hls::JoinPiecesToMp4(list, nullptr, out);
        out.Flush();
        ::close(fd);
    }
    std::int64_t total = 0;
    for (const std::string& name : list.names) {
        total += static_cast<std::int64_t>(fs::file_size(Folder() / name));
    }
    // Speed is reckoned on the pieces' sizes on disk, not on the output's size.
    state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_JoinIntoMp4)->Unit(benchmark::kMillisecond);

#ifdef FLVGRAB_BENCH_LIBAV
// A read position into one piece held in memory, handed to libavformat as the opaque pointer of
// its custom reader.
struct Memory {
    const std::string* bytes;
    std::size_t pos = 0;
};

int ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
    auto* m = static_cast<Memory*>(opaque);
    // Copies at most size bytes from pos; once pos reaches the end, n is 0 and AVERROR_EOF ends
    // the input. Example: 1000 bytes left and a 65,536-byte request copy 1000.
    std::size_t n = std::min(static_cast<std::size_t>(size), m->bytes->size() - m->pos);
    if (n == 0) return AVERROR_EOF;
    std::copy_n(m->bytes->data() + m->pos, n, buffer);
    m->pos += n;
    return static_cast<int>(n);
}

void BM_Libavformat(benchmark::State& state) {
    av_log_set_level(AV_LOG_QUIET);
    const std::vector<std::string>& pieces = Pieces();
    const AVInputFormat* mpegts = av_find_input_format("mpegts");
    std::size_t samples = 0;
    for (auto _ : state) {
        for (const std::string& piece : pieces) {
            Memory memory{&piece};
            // The buffer comes from av_malloc because libavformat may replace it, which is why it
            // is later freed through io->buffer rather than this pointer.
            auto* buffer = static_cast<std::uint8_t*>(av_malloc(1 << 16));
            AVIOContext* io =
                avio_alloc_context(buffer, 1 << 16, 0, &memory, &ReadPacket, nullptr, nullptr);
            AVFormatContext* format = avformat_alloc_context();
            format->pb = io;
            // No URL is given: the mpegts format is forced and all bytes come through the custom
            // context set in pb.
            if (avformat_open_input(&format, nullptr, mpegts, nullptr) < 0) std::abort();
            AVPacket* packet = av_packet_alloc();
            while (av_read_frame(format, packet) >= 0) {
                // Each packet returned counts as one sample, to set against our reader's sample
                // count.
                ++samples;
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
            // Closing the input does not free a caller-supplied I/O context, so its buffer and the
            // context are freed after it.
            avformat_close_input(&format);
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        benchmark::DoNotOptimize(samples);
    }
    state.SetBytesProcessed(state.iterations() * TotalBytes());
    state.counters["samples"] =
        static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Libavformat)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
