#!/usr/bin/env python3
"""Join benchmark: flvbind against ffmpeg's concat demuxer and cat (the I/O limit).

Scenarios (all in one run, each tool repeated, medians reported):
  1. three FLV files of about 300 MB each (H.264 + AAC made by ffmpeg) into FLV
  2. twelve FLV files of a few MB each, where start-up and per-file costs dominate
  3. the three 300 MB files into MP4

  ours:   flvbind OUT IN...                    (OUT ends in .flv or .mp4)
  ffmpeg: ffmpeg -f concat -safe 0 -i LIST -c copy OUT
          (into MP4 with -movflags +faststart, so moov comes first as in ours)
  cat:    cat IN... > OUT

Wall time is measured here; CPU time (user + system) and peak resident memory come from GNU
time. The inputs stay in the page cache (a warm-up run precedes the timed ones) and written
data is synced between runs, outside the timing. Every output of ours is checked before its
numbers count: FLV with flvmeta, MP4 with ffprobe (every packet there) and mediainfo (moov
before mdat). Goals: FLV: wall time at most 1.3 x cat's, CPU time at most a quarter of
ffmpeg's, peak memory under 16 MB. MP4: wall time at most half of ffmpeg's and at most
2.5 x cat's + 0.1 s, peak memory under 32 MB.

  bench/flv/join_bench.py [--build build/dev] [--runs 5] [--work build/bench-flv] [--only mp4]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

MB = 1000 * 1000


def encode(path, seconds, size_limit=None):
    """H.264 (noisy test picture, about 4 Mbit/s, like a web video) and AAC, by ffmpeg."""
    if os.path.exists(path):
        return
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
           "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25,noise=alls=6:allf=t",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100",
           "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "50",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k"]
    if size_limit:
        cmd += ["-fs", str(size_limit)]
    cmd += ["-f", "flv", "-y", path + ".part"]
    subprocess.run(cmd, check=True)
    os.rename(path + ".part", path)


def run(argv, stdout=None):
    """Wall seconds, CPU seconds and peak RSS (KiB) of one run; GNU time reports the last two
    (its child is small before exec, unlike a fork of this script)."""
    report = os.environ.get("TMPDIR", "/tmp") + f"/join_bench_time.{os.getpid()}"
    start = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%U %S %M"] + argv,
                          stdout=stdout, stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')}")
    with open(report) as f:
        user, system, rss = f.read().split()[-3:]
    os.unlink(report)
    return wall, float(user) + float(system), int(rss)


def once(tool, inputs, out, work, flvbind):
    if os.path.exists(out):
        os.unlink(out)
    os.sync()
    if tool == "ours":
        return run([flvbind, out] + inputs)
    if tool == "ffmpeg":
        listing = os.path.join(work, "list.txt")
        with open(listing, "w") as f:
            for path in inputs:
                f.write(f"file '{path}'\n")
        faststart = ["-movflags", "+faststart"] if out.endswith(".mp4") else []
        return run(["ffmpeg", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0",
                    "-i", listing, "-c", "copy"] + faststart + ["-y", out])
    with open(out, "wb") as f:
        return run(["cat"] + inputs, stdout=f)


TOOLS = ("cat", "ours", "ffmpeg")


def packet_count(path):
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                            "stream=nb_read_packets", "-of", "csv=p=0", path],
                           capture_output=True, text=True, check=True)
    return sum(int(line.strip(",")) for line in probe.stdout.split())


def check_ours(name, inputs, out):
    if out.endswith(".flv"):
        check = subprocess.run(["flvmeta", "--check", out], capture_output=True, text=True)
        lines = check.stdout.strip().splitlines()
        if not lines or not lines[-1].startswith("0 error(s)"):
            raise RuntimeError(f"flvmeta on our {name} output: {check.stdout}{check.stderr}")
        return
    expected = sum(packet_count(p) for p in inputs)
    if packet_count(out) != expected:
        raise RuntimeError(f"our {name} output lacks packets")
    info = subprocess.run(["mediainfo", "--Output=JSON", out], capture_output=True, text=True,
                          check=True)
    general = json.loads(info.stdout)["media"]["track"][0]
    if general.get("IsStreamable") != "Yes" or "IsTruncated" in general.get("extra", {}):
        raise RuntimeError(f"mediainfo on our {name} output: {general}")


def measure(name, inputs, out, work, runs, flvbind):
    """Rounds of one run per tool, in turns, so load from elsewhere falls on all alike."""
    samples = {tool: [] for tool in TOOLS}
    for tool in TOOLS:  # warm-up: inputs into the page cache
        once(tool, inputs, out, work, flvbind)
        if tool == "ours":
            check_ours(name, inputs, out)
    for k in range(runs):
        order = TOOLS[k % 3:] + TOOLS[:k % 3]
        for tool in order:
            samples[tool].append(once(tool, inputs, out, work, flvbind))
    os.unlink(out)
    return {tool: {
        "wall": statistics.median(s[0] for s in samples[tool]),
        "cpu": statistics.median(s[1] for s in samples[tool]),
        "rss": statistics.median(s[2] for s in samples[tool]) / 1024.0,
    } for tool in TOOLS}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/dev")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default="build/bench-flv")
    parser.add_argument("--only", choices=["flv", "mp4"], help="only the joins into this format")
    args = parser.parse_args()

    flvbind = os.path.abspath(os.path.join(args.build, "src", "flv", "flvbind"))
    if not os.access(flvbind, os.X_OK):
        sys.exit(f"no flvbind at {flvbind}: build it first")
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    print("making inputs (once; kept in", work + ")", flush=True)
    big = os.path.join(work, "big-0.flv")
    encode(big, 3600, 300 * MB)
    bigs = [big]
    for k in (1, 2):
        copy = os.path.join(work, f"big-{k}.flv")
        if not os.path.exists(copy):
            shutil.copyfile(big, copy)
        bigs.append(copy)
    smalls = []
    for k in range(12):
        path = os.path.join(work, f"small-{k:02d}.flv")
        encode(path, 5 + k % 4)
        smalls.append(path)

    scenarios = [("3 x 300 MB", bigs, "flv"), ("12 x few MB", smalls, "flv"),
                 ("3 x 300 MB into MP4", bigs, "mp4")]
    scenarios = [s for s in scenarios if args.only in (None, s[2])]
    rows = []
    for name, inputs, kind in scenarios:
        size = sum(os.path.getsize(p) for p in inputs)
        out = os.path.join(work, "out." + kind)
        # Small joins take tens of milliseconds: more runs keep their medians steady.
        runs = args.runs if size > 100 * MB else 3 * args.runs
        print(f"{name}: {runs} runs ...", flush=True)
        rows.append((name, size, runs, kind, measure(name, inputs, out, work, runs, flvbind)))

    print()
    load = os.getloadavg()[0]
    print(f"Medians (warm page cache; load average {load:.1f} on {os.cpu_count()} cores).")
    print()
    print("| inputs | runs | tool | wall s | CPU s (user+sys) | peak RSS MB | wall / cat | "
          "wall / ffmpeg | CPU / ffmpeg |")
    print("|---|---|---|---|---|---|---|---|---|")
    verdicts = []
    for name, size, runs, kind, results in rows:
        for tool in ("ours", "ffmpeg", "cat"):
            r = results[tool]
            print(f"| {name} ({size / MB:.0f} MB) | {runs} | {tool} | {r['wall']:.3f} | {r['cpu']:.3f} | "
                  f"{r['rss']:.1f} | {r['wall'] / results['cat']['wall']:.2f} | "
                  f"{r['wall'] / results['ffmpeg']['wall']:.3f} | "
                  f"{r['cpu'] / results['ffmpeg']['cpu']:.3f} |")
        ours, cat, ffmpeg = results["ours"], results["cat"], results["ffmpeg"]
        if kind == "flv":
            verdicts.append(f"{name}: wall <= 1.3 x cat: {yes(ours['wall'] <= 1.3 * cat['wall'])}; "
                            f"CPU <= ffmpeg / 4: {yes(ours['cpu'] <= 0.25 * ffmpeg['cpu'])}; "
                            f"peak RSS < 16 MB: {yes(ours['rss'] < 16)}")
        else:
            verdicts.append(f"{name}: wall <= ffmpeg / 2: {yes(ours['wall'] <= 0.5 * ffmpeg['wall'])}; "
                            f"wall <= 2.5 x cat + 0.1 s: {yes(ours['wall'] <= 2.5 * cat['wall'] + 0.1)}; "
                            f"peak RSS < 32 MB: {yes(ours['rss'] < 32)}")
    print()
    for verdict in verdicts:
        print(verdict)


def yes(ok):
    return "yes" if ok else "NO"


if __name__ == "__main__":
    main()
