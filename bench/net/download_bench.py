#!/usr/bin/env python3
"""Download benchmark: flvgrab-cli fetch against aria2c and curl on loopback.

Scenarios (all in one run, each tool repeated, medians reported):
  1. 1 GiB from nginx, unthrottled: ours (5 connections), aria2c -x5 -s5 -k1M, curl (one connection)
  2. 200 MiB from nginx with limit_rate 20m: ours, aria2c
  3. 100 MiB from sitesim with 100 ms before every answer (a far-away server): ours, aria2c
  4. 200 MiB from sitesim paced at 20,000,000 bytes/s per answer: ours, aria2c. nginx's
     limit_rate lets the first second of every request through at full speed, so 1 MiB
     requests are never held back by it. sitesim sends 1/20 s worth at once and paces the
     rest, so a 1 MiB answer takes 50 ms: five connections need 2.0 s for 200 MiB.
  5. Kill and continue: 200 MiB from sitesim at 8,000,000 bytes/s per answer over five
     connections, killed with SIGKILL once sitesim has sent half the file, then the same command
     again: ours, aria2c -c. Bytes sent twice = all body bytes sitesim sent - the file's size.
  6. Rate limit: 20 MiB from sitesim, unthrottled, limited to 4 MiB/s by the client: ours
     (--limit-rate 4M), curl --limit-rate 4M, aria2c --max-overall-download-limit=4M; the ideal
     is 5.0 s.
  7. 200 MiB from sitesim with Transfer-Encoding: chunked (no length): ours, curl. Both take it
     over one connection as a stream.

Wall time is measured here; CPU time (user + system) and peak resident memory come from GNU
time around each tool. Every downloaded file is compared with its source before its numbers count.

  bench/net/download_bench.py [--build build/dev] [--runs 5] [--work DIR]
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

MiB = 1024 * 1024
GiB = 1024 * MiB


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def make_file(path, size):
    # Incompressible and cheap: one random MiB repeated with a counter so no two MiB match.
    chunk = os.urandom(MiB)
    with open(path, "wb") as f:
        written = 0
        n = 0
        while written < size:
            piece = n.to_bytes(8, "little") + chunk[8:]
            piece = piece[: size - written]
            f.write(piece)
            written += len(piece)
            n += 1


def digest(path):
    h = hashlib.blake2b(digest_size=16)
    with open(path, "rb") as f:
        while True:
            block = f.read(8 * MiB)
            if not block:
                return h.hexdigest()
            h.update(block)


def measure(argv, env=None, check=True):
    # GNU time reports the tool's own peak memory: ru_maxrss of a child forked from this
    # interpreter would carry the interpreter's size across exec.
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        wall = time.monotonic() - start
        if check and proc.returncode != 0:
            err = proc.stderr.decode(errors="replace")
            raise RuntimeError(f"{argv[0]} failed ({proc.returncode}): {err[-500:]}")
        user, system, peak_kib = report.read().split()[-3:]
    return wall, float(user) + float(system), int(peak_kib) / 1024.0


class Nginx:
    def __init__(self, work, root, limit_rate=None):
        self.port = free_port()
        self.dir = os.path.join(work, f"nginx-{self.port}")
        os.makedirs(self.dir)
        limit = f"limit_rate {limit_rate};" if limit_rate else ""
        conf = f"""
worker_processes 2;
daemon off;
error_log {self.dir}/error.log;
pid {self.dir}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path {self.dir}; proxy_temp_path {self.dir}; fastcgi_temp_path {self.dir};
  uwsgi_temp_path {self.dir}; scgi_temp_path {self.dir};
  server {{ listen 127.0.0.1:{self.port}; root {root}; {limit} }}
}}
"""
        conf_path = os.path.join(self.dir, "nginx.conf")
        with open(conf_path, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["/usr/sbin/nginx", "-c", conf_path, "-p", self.dir],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Sitesim:
    # Generated files only, served under the plain loopback address so every tool can ask.
    def __init__(self, binary, work):
        self.port = free_port()
        manifest = os.path.join(work, "sitesim-manifest.json")
        with open(manifest, "w") as f:
            f.write('{"files": {}}')
        self.proc = subprocess.Popen([binary, "--port", str(self.port), "--manifest", manifest,
                                      "--file-host", "127.0.0.1"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def url(self, size, seed, knobs=""):
        return f"http://127.0.0.1:{self.port}/gen/{size}/{seed}" + (f"?{knobs}" if knobs else "")

    def bytes_sent(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_control/stats") as answer:
            return json.loads(answer.read())["bytes_sent"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


ARIA2 = ["aria2c", "-q", "-x5", "-s5", "-k1M", "--allow-overwrite=true",
         "--auto-file-renaming=false", "--file-allocation=falloc", "--check-certificate=false"]


def tools(cli, out_dir, url, names):
    out = os.path.join(out_dir, "out.bin")
    aria2 = ARIA2 + ["-d", out_dir, "-o", "out.bin"]
    table = {
        "flvgrab fetch -x5": [cli, "fetch", "-x", "5", "-o", out, url],
        "aria2c -x5 -s5 -k1M": aria2 + [url],
        "curl (1 connection)": ["curl", "-sS", "--fail", "-o", out, url],
        "flvgrab fetch --limit-rate 4M": [cli, "fetch", "--limit-rate", "4M", "-o", out, url],
        "curl --limit-rate 4M": ["curl", "-sS", "--fail", "--limit-rate", "4M", "-o", out, url],
        "aria2c --max-overall-download-limit=4M": aria2 + ["--max-overall-download-limit=4M", url],
    }
    return [(name, table[name], out) for name in names]


def clean(out_dir):
    for name in os.listdir(out_dir):
        os.remove(os.path.join(out_dir, name))


def run_scenario(title, url, reference, cli, out_dir, peers, runs, env, ours="flvgrab fetch -x5"):
    rows = []
    plan = tools(cli, out_dir, url, [ours] + peers)
    samples = {name: [] for name, _, _ in plan}
    for _ in range(runs):
        # Interleaved, so that a slow moment of the machine does not fall on one tool only.
        for name, argv, out in plan:
            if os.path.exists(out):
                os.remove(out)
            samples[name].append(measure(argv, env))
            if digest(out) != reference:
                raise RuntimeError(f"{name} wrote a wrong file in '{title}'")
            clean(out_dir)
    for name, _, _ in plan:
        walls, cpus, rss = zip(*samples[name])
        rows.append((title, name, statistics.median(walls), statistics.median(cpus), max(rss), ""))
    return rows


def kill_and_continue(argv, server, half, env):
    """Runs argv, kills it with SIGKILL once the server has sent `half` more bytes, runs it
    again to its end. Returns (wall of both runs, bytes the server sent in all)."""
    base = server.bytes_sent()
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    while proc.poll() is None and server.bytes_sent() - base < half:
        time.sleep(0.01)
    if proc.poll() is not None:
        raise RuntimeError(f"{argv[0]} ended before it was killed")
    proc.kill()
    proc.wait()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    wall = time.monotonic() - start
    if proc.returncode != 0:
        raise RuntimeError(f"{argv[0]} failed to continue: {proc.stderr.decode(errors='replace')}")
    return wall, server.bytes_sent() - base


def run_kill_scenario(title, url, size, reference, cli, out_dir, runs, env, server):
    out = os.path.join(out_dir, "out.bin")
    plan = [("flvgrab fetch -x5", [cli, "fetch", "-x", "5", "-o", out, url]),
            ("aria2c -x5 -s5 -k1M -c", ARIA2 + ["-c", "-d", out_dir, "-o", "out.bin", url])]
    samples = {name: [] for name, _ in plan}
    for _ in range(runs):
        for name, argv in plan:
            clean(out_dir)
            wall, sent = kill_and_continue(argv, server, size // 2, env)
            ok = digest(out) == reference
            samples[name].append((wall, sent - size, ok))
            clean(out_dir)
    rows = []
    for name, _ in plan:
        walls, twice, oks = zip(*samples[name])
        note = (f"sent twice: median {statistics.median(twice) / MiB:.1f} MiB, "
                f"most {max(twice) / MiB:.1f} MiB")
        if not all(oks):
            note += f"; WRONG FILE in {oks.count(False)} of {len(oks)} runs"
        rows.append((title, name, statistics.median(walls), float("nan"), float("nan"), note))
    return rows


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.abspath(os.path.join(here, "..", ".."))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(source, "build", "dev"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--work", default=None, help="folder for served and downloaded files")
    parser.add_argument("--only", type=int, action="append", help="run only these scenarios")
    args = parser.parse_args()

    cli = os.path.join(args.build, "src", "cli", "flvgrab-cli")
    sim = os.path.join(args.build, "sim", "sitesim")
    for needed in [cli, "/usr/sbin/nginx", "/usr/bin/time", shutil.which("aria2c"), shutil.which("curl")]:
        if not needed or not os.path.exists(needed):
            sys.exit(f"missing: {needed} (build flvgrab-cli and sitesim; run scripts/setup)")

    work = tempfile.mkdtemp(prefix="flvgrab-bench-", dir=args.work)
    www = os.path.join(work, "www")
    out_dir = os.path.join(work, "out")
    os.makedirs(www)
    os.makedirs(out_dir)
    os.chmod(work, 0o755)  # nginx's workers run as another user when started by root
    # Loopback only: no proxy may take these requests elsewhere.
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    scenarios = set(args.only or [1, 2, 3, 4, 5, 6, 7])
    rows = []
    try:
        if 1 in scenarios:
            make_file(os.path.join(www, "1g.bin"), GiB)
            ref = digest(os.path.join(www, "1g.bin"))
            nginx = Nginx(work, www)
            try:
                rows += run_scenario("1 GiB, loopback", nginx.url("1g.bin"), ref, cli, out_dir,
                                     ["aria2c -x5 -s5 -k1M", "curl (1 connection)"], args.runs,
                                     env)
            finally:
                nginx.stop()
            os.remove(os.path.join(www, "1g.bin"))
        if 2 in scenarios:
            make_file(os.path.join(www, "200m.bin"), 200 * MiB)
            ref = digest(os.path.join(www, "200m.bin"))
            nginx = Nginx(work, www, limit_rate="20m")
            try:
                rows += run_scenario("200 MiB, limit_rate 20m", nginx.url("200m.bin"), ref, cli,
                                     out_dir, ["aria2c -x5 -s5 -k1M"], args.runs, env)
            finally:
                nginx.stop()
        if scenarios & {3, 4, 5, 6, 7}:
            if not os.path.exists(sim):
                sys.exit(f"missing: {sim}")
            server = Sitesim(sim, work)
            try:
                for number, title, size, knobs in [
                        (3, "100 MiB, 100 ms before every answer (sitesim)", 100 * MiB,
                         "latency_ms=100"),
                        (4, "200 MiB, 20 MB/s per answer (sitesim)", 200 * MiB,
                         "rate=20000000"),
                        (5, "200 MiB, 8 MB/s per answer, killed at 50 % and continued (sitesim)",
                         200 * MiB, "rate=8000000"),
                        (6, "20 MiB, client limit 4 MiB/s, ideal 5.0 s (sitesim)", 20 * MiB, ""),
                        (7, "200 MiB, chunked, no length (sitesim)", 200 * MiB, "chunked=1")]:
                    if number not in scenarios:
                        continue
                    reference_path = os.path.join(www, "gen.bin")
                    subprocess.run(["curl", "-sS", "--fail", "-o", reference_path,
                                    server.url(size, 7)], check=True, env=env)
                    ref = digest(reference_path)
                    os.remove(reference_path)
                    url = server.url(size, 7, knobs)
                    if number == 5:
                        rows += run_kill_scenario(title, url, size, ref, cli, out_dir, args.runs,
                                                  env, server)
                    elif number == 7:
                        rows += run_scenario(title, url, ref, cli, out_dir,
                                             ["curl (1 connection)"], args.runs, env)
                    elif number == 6:
                        rows += run_scenario(title, url, ref, cli, out_dir,
                                             ["curl --limit-rate 4M",
                                              "aria2c --max-overall-download-limit=4M"],
                                             args.runs, env, ours="flvgrab fetch --limit-rate 4M")
                    else:
                        rows += run_scenario(title, url, ref, cli, out_dir,
                                             ["aria2c -x5 -s5 -k1M"], args.runs, env)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"medians of {args.runs} runs; peak memory is the largest of the runs; the kill row's "
          f"wall is both runs together")
    print(f"| scenario | tool | wall s | CPU s | peak RSS MiB | note |")
    print(f"|---|---|---:|---:|---:|---|")
    for title, name, wall, cpu, rss, note in rows:
        print(f"| {title} | {name} | {wall:.3f} | {cpu:.3f} | {rss:.1f} | {note} |")


if __name__ == "__main__":
    main()
