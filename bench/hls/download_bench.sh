#!/usr/bin/env bash
# Stream download benchmark: a stream of 300 pieces of about 0.5 MB from sitesim, with 100 ms
# before every answer (a far-away server), fetched by
#   ours   flvgrab-cli get -j 3 / -j 8            (download, then our own join into MP4)
#   yt-dlp -N 3 / -N 8 --hls-prefer-native        (its own fragment downloader, then ffmpeg's copy)
#   ffmpeg -i URL -c copy OUT.mp4                 (one connection, one piece after another)
# and the join alone (the pieces on disk) against ffmpeg -c copy into MP4, under GNU time for
# the peak memory.
#
#   bench/hls/download_bench.sh [--build build/rel] [--runs 3] [--work DIR]
#
# Build first, in Release: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
#   -DFLVGRAB_GUI=OFF -DFLVGRAB_BENCH=ON && cmake --build build/rel --target flvgrab-cli sitesim join_pieces
# yt-dlp is a peer for this benchmark only: `apt-get install -y yt-dlp` (Debian's package); its
# rows are left out when it is not installed. ffmpeg makes the stream (once, kept in the work
# folder) and is the other peer.
set -euo pipefail

build=build/rel
runs=3
work=${TMPDIR:-/tmp}/flvgrab-hls-bench
pieces=300
latency=100
while [[ $# -gt 0 ]]; do
    case $1 in
        --build) build=$2; shift 2 ;;
        --runs) runs=$2; shift 2 ;;
        --work) work=$2; shift 2 ;;
        --pieces) pieces=$2; shift 2 ;;
        --latency) latency=$2; shift 2 ;;
        *) echo "unknown option $1" >&2; exit 2 ;;
    esac
done
cli=$build/src/cli/flvgrab-cli
sitesim=$build/sim/sitesim
joiner=$build/bench/hls/join_pieces
for tool in "$cli" "$sitesim" "$joiner"; do
    [[ -x $tool ]] || { echo "missing $tool: build it first (see the head of this script)" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "ffmpeg is needed to make the stream" >&2; exit 1; }
have_ytdlp=1
command -v yt-dlp >/dev/null || { have_ytdlp=0; echo "yt-dlp not installed (apt-get install -y yt-dlp): its rows are left out" >&2; }

mkdir -p "$work"
fixtures=$work/fixtures
stream=$fixtures/hls/big
# The stream: 2 s pieces of 640x360 H.264 at about 1.9 Mbit/s and AAC, about 0.5 MB each.
if [[ ! -f $stream/index.m3u8 ]] || [[ $(grep -c '^#EXTINF' "$stream/index.m3u8") -ne $pieces ]]; then
    rm -rf "$stream"
    mkdir -p "$stream"
    echo "making the stream of $pieces pieces ..." >&2
    nice -n 10 ffmpeg -v error -f lavfi -i "testsrc2=size=640x360:rate=25" \
        -f lavfi -i "sine=frequency=440:sample_rate=44100" -t $((pieces * 2)) \
        -c:v libx264 -preset ultrafast -b:v 1900k -maxrate 1900k -bufsize 1900k -g 50 \
        -keyint_min 50 -sc_threshold 0 -c:a aac -b:a 96k \
        -f hls -hls_time 2 -hls_list_size 0 -hls_playlist_type vod \
        -hls_segment_filename "$stream/%d.ts" "$stream/index.m3u8"
fi
echo '{"files": {}, "videos": []}' > "$fixtures/manifest.json"
bytes=$(cat "$stream"/*.ts | wc -c)
count=$(grep -c '^#EXTINF' "$stream/index.m3u8")

# sitesim on its own port, named 127.0.0.1 as its file host, so every client reaches it
# by the plain address.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$sitesim" --fixtures "$fixtures" --port "$port" --file-host 127.0.0.1 >"$work/sitesim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q listening "$work/sitesim.out" 2>/dev/null && break; sleep 0.1; done
url="http://127.0.0.1:$port/hls/big/index.m3u8?latency_ms=$latency"

# median of the numbers on stdin
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# time_run NAME CHECKFILE COMMAND...: the wall time of one run, with its output checked.
declare -A walls cpus rss
one_run() {
    local name=$1 out=$2; shift 2
    local stats=$work/time.txt
    local start end
    start=$(date +%s.%N)
    /usr/bin/time -f '%U %S %M' -o "$stats" "$@" >"$work/$name.log" 2>&1 || {
        echo "$name failed; see $work/$name.log" >&2; tail -5 "$work/$name.log" >&2; return 1; }
    end=$(date +%s.%N)
    local packets
    packets=$(ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 "$out" | paste -sd/)
    read -r user sys peak <"$stats"
    walls[$name]+="$(echo "$end - $start" | bc) "
    cpus[$name]+="$(echo "$user + $sys" | bc) "
    rss[$name]+="$((peak / 1024)) "
    echo "  $name: $(echo "$end - $start" | bc) s wall, packets $packets" >&2
}

run_case() {
    local name=$1; shift
    local out_dir=$work/out-$name
    rm -rf "$out_dir"; mkdir -p "$out_dir"
    case $name in
        ours-j*)
            one_run "$name" "$out_dir/big/big.mp4" "$cli" get -j "${name#ours-j}" --dir "$out_dir" --name big "$url" ;;
        ytdlp-N*)
            one_run "$name" "$out_dir/big.mp4" yt-dlp -q --no-progress --no-part --hls-prefer-native \
                -N "${name#ytdlp-N}" -o "$out_dir/big.mp4" "$url" ;;
        ffmpeg)
            one_run "$name" "$out_dir/big.mp4" ffmpeg -v error -i "$url" -c copy "$out_dir/big.mp4" ;;
    esac
    rm -rf "$out_dir"
}

cases=(ours-j3 ours-j8 ffmpeg)
[[ $have_ytdlp == 1 ]] && cases+=(ytdlp-N3 ytdlp-N8)
echo "stream: $count pieces, $bytes bytes, ${latency} ms before every answer; $runs runs each, interleaved" >&2
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for r in $(seq "$runs"); do
    for c in "${cases[@]}"; do run_case "$c"; done
done

# The join alone: pieces on disk into MP4.
pieces_list=()
for k in $(seq 0 $((count - 1))); do pieces_list+=("$stream/$k.ts"); done
for r in $(seq "$runs"); do
    one_run join-ours "$work/join-ours.mp4" "$joiner" "$work/join-ours.mp4" "${pieces_list[@]}"
    rm -f "$work/join-ffmpeg.mp4"
    one_run join-ffmpeg "$work/join-ffmpeg.mp4" ffmpeg -v error -allowed_extensions ALL \
        -i "$stream/index.m3u8" -c copy -movflags +faststart "$work/join-ffmpeg.mp4"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

printf '\n| run | wall (median of %s) | runs | CPU user+sys (median) | peak RSS MB (median) |\n|---|---|---|---|---|\n' "$runs"
for c in "${cases[@]}" join-ours join-ffmpeg; do
    [[ -n ${walls[$c]:-} ]] || continue
    w=$(tr ' ' '\n' <<<"${walls[$c]}" | grep . | median)
    u=$(tr ' ' '\n' <<<"${cpus[$c]}" | grep . | median)
    m=$(tr ' ' '\n' <<<"${rss[$c]}" | grep . | median)
    printf '| %s | %.2f s | %s | %.2f s | %s |\n' "$c" "$w" "${walls[$c]}" "$u" "$m"
done

# The goals as ratios of medians.
med() { tr ' ' '\n' <<<"${walls[$1]:-}" | grep . | median; }
ratio() {
    [[ -n ${walls[$1]:-} && -n ${walls[$2]:-} ]] || return 0
    printf '%s / %s: %.2f\n' "$1" "$2" "$(echo "$(med "$1") / $(med "$2")" | bc -l)"
}
echo
ratio ours-j3 ytdlp-N3
ratio ours-j8 ytdlp-N8
ratio ours-j3 ffmpeg
ratio join-ours join-ffmpeg
