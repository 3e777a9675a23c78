#!/usr/bin/env python3
"""Files side by side: flvgrab-cli get -j 3 against -j 1, and against aria2c -j 3.

One six-segment video (the fixtures' high-quality segments, about 2 MiB each) whose file answers
all wait 100 ms before their status line (sitesim's latency_ms knob), as from a far-away server.
  - flvgrab-cli get -j 1 and get -j 3: the whole command (page, parsing service, the six files,
    the join into one FLV file), default -x 5;
  - aria2c -j 3: the same six addresses from a list (files only; nothing resolved or joined).
Each tool runs --runs times, interleaved; the table gives medians of the wall time. Every joined
file is compared with the first -j 1 result, and aria2c's files with the served ones, before the
numbers count. Goals: -j 3 at most 0.6 of -j 1; -j 3 at most aria2c's time plus the two round
trips that resolving costs (the page and the parsing service) plus 10 %.

Then, kill and continue: get -j 3 of the same video with every answer paced at 4,000,000
bytes/s (no latency), killed with SIGKILL once sitesim has sent half the segments' bytes, then
the same command again. Bytes fetched in all, against the segments' bytes; what the continued
run may fetch again is at most the blocks that were in flight at the kill.

  bench/engine/jobs_bench.py [--build build/dev] [--runs 5] [--latency-ms 100]
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "net"))
from download_bench import digest, free_port, wait_for_port  # noqa: E402

MiB = 1024 * 1024

VIDEO = "XBenchSixParts"
FOLDER = "六段测速"


def timed(argv, env, cwd):
    start = time.monotonic()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                          cwd=cwd)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        err = proc.stderr.decode(errors="replace")
        raise RuntimeError(f"{' '.join(argv[:4])} failed ({proc.returncode}): {err[-600:]}")
    return wall


def main():
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(source, "build", "dev"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--latency-ms", type=int, default=100)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    cli = os.path.join(build, "src", "cli", "flvgrab-cli")
    sitesim = os.path.join(build, "sim", "sitesim")
    media = os.path.join(build, "fixtures", "media")
    for needed in (cli, sitesim, media):
        if not os.path.exists(needed):
            sys.exit(f"missing {needed}: build flvgrab-cli, sitesim and sitesim_fixtures first")
    if not shutil.which("aria2c"):
        sys.exit("aria2c is missing (scripts/setup installs it)")

    work = tempfile.mkdtemp(prefix="flvgrab-jobs-bench-")
    names = [f"s{k}.flv" for k in range(6)]
    paced = [f"p{k}.flv" for k in range(6)]
    files = {name: {"path": os.path.join(media, f"hi-0{k}.flv"), "seconds": 3,
                    "faults": {"latency_ms": args.latency_ms}}
             for k, name in enumerate(names)}
    files.update({name: {"path": os.path.join(media, f"hi-0{k}.flv"), "seconds": 3,
                         "faults": {"rate": 4000000}}
                  for k, name in enumerate(paced)})
    manifest = {
        "files": files,
        "videos": [{"id": VIDEO, "title": "六段 测速", "segments": {"0": names}},
                   {"id": VIDEO + "Paced", "title": "六段 续传", "segments": {"0": paced}}],
        "channels": [], "shows": [],
    }
    with open(os.path.join(work, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    # Files are served under the plain loopback address, so aria2c can ask for them as they are.
    port = free_port()
    sim = subprocess.Popen([sitesim, "--port", str(port), "--manifest",
                            os.path.join(work, "manifest.json"), "--file-host", "127.0.0.1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(port)
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config"))
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   no_proxy="*", NO_PROXY="*")
        page = f"http://v.youku.com/v_show/id_{VIDEO}.html"
        addresses = os.path.join(work, "list.txt")
        with open(addresses, "w") as f:
            f.write("".join(f"http://127.0.0.1:{port}/f/{name}\n" for name in names))
        served = {name: digest(os.path.join(media, f"hi-0{k}.flv"))
                  for k, name in enumerate(names)}
        out = os.path.join(work, "out")

        def get(jobs):
            return [cli, "--connect-to", f"::127.0.0.1:{port}", "get", "-j", str(jobs),
                    "--dir", out, page]

        plan = [
            ("flvgrab-cli get -j 1", get(1)),
            ("flvgrab-cli get -j 3", get(3)),
            ("aria2c -j 3 (files only)",
             ["aria2c", "-q", "-j", "3", "-i", addresses, "-d", out, "--allow-overwrite=true",
              "--auto-file-renaming=false", "--file-allocation=none"]),
        ]
        samples = {name: [] for name, _ in plan}
        reference = None
        for _ in range(args.runs):
            # Interleaved, so that a slow moment of the machine does not fall on one tool only.
            for name, argv in plan:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                samples[name].append(timed(argv, env, work))
                if name.startswith("aria2c"):
                    for file, want in served.items():
                        if digest(os.path.join(out, file)) != want:
                            raise RuntimeError(f"aria2c wrote a wrong {file}")
                else:
                    joined = digest(os.path.join(out, FOLDER, FOLDER + ".flv"))
                    reference = reference or joined
                    if joined != reference:
                        raise RuntimeError(f"{name} joined other bytes than the first run")

        # Kill and continue.
        def sent():
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/_control/stats") as answer:
                return json.loads(answer.read())["bytes_sent"]

        segments = sum(os.path.getsize(os.path.join(media, f"hi-0{k}.flv")) for k in range(6))
        killed = []
        argv = [cli, "--connect-to", f"::127.0.0.1:{port}", "get", "-j", "3", "--dir", out,
                f"http://v.youku.com/v_show/id_{VIDEO}Paced.html"]
        for _ in range(args.runs):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            base = sent()
            proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env=env, cwd=work)
            while proc.poll() is None and sent() - base < segments // 2:
                time.sleep(0.005)
            if proc.poll() is not None:
                raise RuntimeError("get ended before it was killed")
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            at_kill = sent() - base
            timed(argv, env, work)
            killed.append((sent() - base, at_kill))
    finally:
        sim.terminate()
        sim.wait()
        shutil.rmtree(work, ignore_errors=True)

    medians = {name: statistics.median(samples[name]) for name, _ in plan}
    one = medians["flvgrab-cli get -j 1"]
    three = medians["flvgrab-cli get -j 3"]
    aria2 = medians["aria2c -j 3 (files only)"]
    print(f"six segments of about 2 MiB, {args.latency_ms} ms before every file answer, "
          f"median of {args.runs} runs")
    print(f"| tool | wall time (s) | of get -j 1 |")
    print(f"|---|---|---|")
    for name, _ in plan:
        print(f"| {name} | {medians[name]:.3f} | {medians[name] / one:.2f} |")
    trips = 2 * args.latency_ms / 1000.0
    goal = (aria2 + trips) * 1.10
    print(f"goal -j 3 <= 0.6 x -j 1: {'met' if three <= 0.6 * one else 'missed'} "
          f"({three / one:.2f}); goal -j 3 <= (aria2c + two round trips) x 1.1 = {goal:.3f} s: "
          f"{'met' if three <= goal else 'missed'} ({three / aria2:.2f} x aria2c)")
    print()
    print(f"get -j 3 killed at half the segments' {segments / MiB:.2f} MiB and continued "
          f"(4 MB/s per answer), {args.runs} runs")
    print(f"| run | fetched at the kill MiB | fetched in all MiB | of the segments' bytes | "
          f"fetched again MiB |")
    print(f"|---|---:|---:|---:|---:|")
    for k, (total, at_kill) in enumerate(killed):
        print(f"| {k + 1} | {at_kill / MiB:.2f} | {total / MiB:.2f} | {total / segments:.3f} | "
              f"{(total - segments) / MiB:.2f} |")


if __name__ == "__main__":
    main()
