#!/usr/bin/env python3
"""Download benchmark: flvgrab-cli fetch against aria2c and curl on loopback.

Scenarios (all in one run, each tool repeated, medians reported):
  1. 1 GiB from nginx, unthrottled: ours (5 connections), aria2c -x5 -s5 -k1M, curl (one connection)
  2. 200 MiB from nginx with limit_rate 20m: ours, aria2c
  3. 100 MiB from sitesim with 20 ms before the first byte of every response: ours, aria2c
  4. 200 MiB from sitesim paced at 20 MiB/s per connection from each answer's first byte:
     ours, aria2c (nginx's limit_rate lets the first second of every request through at full
     speed, so 1 MiB requests are never held back by it; this one is)

Wall time is measured here; CPU time (user + system) and peak resident memory come from GNU
time around each tool. Every downloaded file is compared with its source before its numbers count.

  bench/net/download_bench.py [--build build/dev] [--runs 5] [--work DIR]
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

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


def measure(argv, env=None):
    # GNU time reports the tool's own peak memory: ru_maxrss of a child forked from this
    # interpreter would carry the interpreter's size across exec.
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report.name] + argv,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        wall = time.monotonic() - start
        if proc.returncode != 0:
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

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def tools(cli, out_dir, url, peers):
    out = os.path.join(out_dir, "out.bin")
    table = {
        "flvgrab fetch -x5": [cli, "fetch", "-x", "5", "-o", out, url],
        "aria2c -x5 -s5 -k1M": ["aria2c", "-q", "-x5", "-s5", "-k1M", "--allow-overwrite=true",
                                "--auto-file-renaming=false", "--file-allocation=falloc",
                                "--check-certificate=false", "-d", out_dir, "-o", "out.bin", url],
        "curl (1 connection)": ["curl", "-sS", "--fail", "-o", out, url],
    }
    return [(name, table[name], out) for name in ["flvgrab fetch -x5"] + peers]


def run_scenario(title, url, reference, cli, out_dir, peers, runs, env):
    rows = []
    plan = tools(cli, out_dir, url, peers)
    samples = {name: [] for name, _, _ in plan}
    for _ in range(runs):
        # Interleaved, so that a slow moment of the machine does not fall on one tool only.
        for name, argv, out in plan:
            if os.path.exists(out):
                os.remove(out)
            samples[name].append(measure(argv, env))
            if digest(out) != reference:
                raise RuntimeError(f"{name} wrote a wrong file in '{title}'")
            os.remove(out)
    for name, _, _ in plan:
        walls, cpus, rss = zip(*samples[name])
        rows.append((title, name, statistics.median(walls), statistics.median(cpus), max(rss)))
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
    scenarios = set(args.only or [1, 2, 3, 4])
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
        if 3 in scenarios or 4 in scenarios:
            if not os.path.exists(sim):
                sys.exit(f"missing: {sim}")
            server = Sitesim(sim, work)
            try:
                for number, title, size, knobs in [
                        (3, "100 MiB, 20 ms first byte (sitesim)", 100 * MiB, "latency_ms=20"),
                        (4, "200 MiB, 20 MiB/s per connection (sitesim)", 200 * MiB,
                         f"rate={20 * MiB}")]:
                    if number not in scenarios:
                        continue
                    reference_path = os.path.join(www, "gen.bin")
                    subprocess.run(["curl", "-sS", "--fail", "-o", reference_path,
                                    server.url(size, 7)], check=True, env=env)
                    ref = digest(reference_path)
                    os.remove(reference_path)
                    rows += run_scenario(title, server.url(size, 7, knobs), ref, cli, out_dir,
                                         ["aria2c -x5 -s5 -k1M"], args.runs, env)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"medians of {args.runs} runs; peak memory is the largest of the runs")
    print(f"| scenario | tool | wall s | CPU s | peak RSS MiB |")
    print(f"|---|---|---:|---:|---:|")
    for title, name, wall, cpu, rss in rows:
        print(f"| {title} | {name} | {wall:.3f} | {cpu:.3f} | {rss:.1f} |")


if __name__ == "__main__":
    main()
