#!/usr/bin/env python3
"""Model download throughput against `curl -o`, both fetching the same 500 MB body from the fake
model hub on 127.0.0.1 in the same run.

jan_download_model also flushes the file to disk before renaming it (curl does not), so a third
line times `curl -o` followed by `sync -d` of its file, the fair baseline for a durable file.
Under a loaded machine wall times vary; the CPU seconds each client spends are steadier.
Peak memory is each process's maximum resident set; the body is never held, so it stays flat.

ZARNIK_INVOKE_BASE=PATH adds a row for another build of zarnik-invoke (an earlier commit, say),
timed in the same loop, to compare two builds in one run.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INVOKE = os.environ.get("ZARNIK_INVOKE", os.path.join(ROOT, "build", "bin", "zarnik-invoke"))
HUB = os.path.join(ROOT, "tests", "fakes", "model_hub.py")
SIZE = 500 * 1024 * 1024
BASE = os.environ.get("ZARNIK_INVOKE_BASE")
RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def timed(argv, env=None):
    """Seconds, peak resident set (MB) and CPU seconds of one run."""
    start = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         stdin=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise SystemExit("failed: %s" % " ".join(argv))
    return elapsed, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def main():
    work = tempfile.mkdtemp(prefix="zarnik-bench-dl-", dir=os.environ.get("BENCH_DIR"))
    log = os.path.join(work, "hub.log")
    hub = subprocess.Popen([sys.executable, HUB, log], stdout=subprocess.PIPE)
    try:
        port = int(hub.stdout.readline())
        url = "http://127.0.0.1:%d/file/bench.gguf?size=%d" % (port, SIZE)
        env = dict(os.environ, HOME=work, TMPDIR=work, XDG_DATA_HOME=os.path.join(work, "data"),
                   XDG_CACHE_HOME=os.path.join(work, "cache"))
        results = {"curl -o": [], "curl -o + sync": [], "jan_download_model": []}
        invokes = [("jan_download_model", INVOKE)]
        if BASE:
            results["baseline build"] = []
            invokes.append(("baseline build", BASE))
        for i in range(RUNS):
            out = os.path.join(work, "curl.gguf")
            results["curl -o"].append(timed(["curl", "-s", "-o", out, url]))
            os.unlink(out)
            results["curl -o + sync"].append(
                timed(["sh", "-c", 'curl -s -o "$1" "$2" && sync -d "$1"', "sh", out, url]))
            os.unlink(out)
            for name, binary in (invokes if i % 2 == 0 else invokes[::-1]):
                dest = os.path.join(work, "models")
                args = json.dumps({"url": url, "destDir": dest, "destFilename": "m.gguf"})
                results[name].append(timed([binary, "jan_download_model", args], env))
                if os.path.getsize(os.path.join(dest, "m.gguf")) != SIZE:
                    raise SystemExit("short download")
                shutil.rmtree(dest)
        base = statistics.median(r[0] for r in results["curl -o"])
        for name, runs in results.items():
            t = statistics.median(r[0] for r in runs)
            rss = max(r[1] for r in runs)
            cpu = statistics.median(r[2] for r in runs)
            print("%-20s median %6.2f s  %7.1f MB/s  %.2fx curl -o  CPU %5.2f s  peak RSS %5.1f MB"
                  % (name, t, SIZE / t / 1048576, base / t, cpu, rss))
    finally:
        hub.kill()
        hub.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
