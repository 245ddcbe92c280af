#!/usr/bin/env python3
"""Added latency of the chat relay per SSE chunk.

A fake llama-server streams 10,000 chunks, one every 300 us, each carrying the moment it was
written (CLOCK_MONOTONIC). Relay: zarnik-invoke loads the fake and relays the chat to its
channel on standard output; we note when each chunk's line arrives. Baseline, in the same run:
the same stream read by `curl -N` (a bare libcurl loop) straight from the fake. Both are read
by this script the same way, so the difference is what the relay adds. Also reported: the
driver's CPU time for the relay (from /proc, between the load's answer and the done message).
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
BUILD = os.environ.get("BUILD", os.path.join(ROOT, "build"))
INVOKE = os.path.join(BUILD, "bin", "zarnik-invoke")
FAKE = os.path.join(ROOT, "tests", "fakes", "llama_server.py")
N, EVERY_US = 10000, 300
TICK = os.sysconf("SC_CLK_TCK")


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def relay(home, env):
    script = os.path.join(home, "script.txt")
    with open(script, "w") as f:
        f.write('jan_load_model {"request":{"model_path":"/m.gguf","n_gpu_layers":0,"ctx_size":512}}\n')
        f.write('jan_stream_chat {"channel":1,"messages":[{"role":"user","content":"bench"}]}\n')
    p = subprocess.Popen([INVOKE, "--script", script], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    lat, cpu0, cpu1 = [], None, None
    for line in p.stdout:
        now = time.monotonic_ns()
        m = json.loads(line)
        if "ok" in m and cpu0 is None:
            cpu0 = cpu_seconds(p.pid)
        ch = m.get("channel")
        if ch and ch["event"] == "chunk":
            lat.append((now - int(ch["data"]["delta"])) / 1e6)
        elif ch and ch["event"] == "done":
            cpu1 = cpu_seconds(p.pid)
    p.wait()
    return lat, cpu1 - cpu0


def baseline(env):
    fake = subprocess.Popen([sys.executable, FAKE, "--model", "m", "--port", "0"], stdout=subprocess.PIPE, env=env)
    port = int(fake.stdout.readline())
    body = json.dumps({"messages": [{"role": "user", "content": "bench"}], "stream": True})
    c = subprocess.Popen(["curl", "-sN", "-H", "Authorization: Bearer bench-key", "-H", "Content-Type: application/json",
                          "--data-binary", body, "http://127.0.0.1:%d/v1/chat/completions" % port],
                         stdout=subprocess.PIPE)
    lat = []
    for line in c.stdout:
        now = time.monotonic_ns()
        line = line.strip()
        if not line.startswith(b"data: {"):
            continue
        content = json.loads(line[6:])["choices"][0]["delta"].get("content")
        if content:
            lat.append((now - int(content)) / 1e6)
    c.wait()
    fake.kill()
    fake.wait()
    return lat


def main():
    if not shutil.which("curl"):
        sys.exit("curl is needed for the baseline")
    home = tempfile.mkdtemp(prefix="zarnik-bench-")
    try:
        bindir = os.path.join(home, "home", ".jan", "engines", "llama.cpp")
        os.makedirs(bindir)
        os.symlink(FAKE, os.path.join(bindir, "llama-server"))
        scripts = os.path.join(home, "scripts.json")
        with open(scripts, "w") as f:
            json.dump({"bench": [{"ticks": N, "every_us": EVERY_US}, {"raw": "data: [DONE]\n\n"}]}, f)
        env = dict(os.environ, HOME=os.path.join(home, "home"), TMPDIR=home,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   FAKE_LLAMA_SCRIPTS=scripts)
        base = baseline(dict(env, LLAMA_API_KEY="bench-key"))
        lat, cpu = relay(home, env)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if len(lat) != N or len(base) != N:
        sys.exit("chunks received: relay %d, baseline %d (expected %d)" % (len(lat), len(base), N))
    for name, xs in (("baseline curl -N", base), ("relay (driver)", lat)):
        print("%-18s median %.3f ms  p99 %.3f ms" % (name, statistics.median(xs), pct(xs, 0.99)))
    print("added by the relay: median %.3f ms, p99 %.3f ms; relay CPU for %d chunks: %.2f s"
          % (statistics.median(lat) - statistics.median(base), pct(lat, 0.99) - pct(base, 0.99), N, cpu))


if __name__ == "__main__":
    main()
