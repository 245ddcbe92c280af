#!/usr/bin/env python3
"""Window benchmarks: the real program against a bare WebKitGTK window (bench/window/bare_window.c)
in the same run, both under one Xvfb server, showing the same local pages.

- bridge round trip of get_app_build_info from the page (1000 calls, median and 99th
  percentile) against the floor: an empty script message answered at once by a native handler;
- start-up to the first paint of the page, and resident memory once idle (the program with
  its WebKit helper processes), against the bare window.

Environment: BUILD (default ./build), RUNS (default 5).
"""
import http.server
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.abspath(os.environ.get("BUILD", os.path.join(ROOT, "build")))
RUNS = int(os.environ.get("RUNS", "5"))
PAGES = os.path.join(HERE, "window")

reports = {}
cond = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/report":
            q = urllib.parse.parse_qs(url.query)
            with cond:
                reports[q["k"][0]] = (time.monotonic(), q.get("v", [""])[0])
                cond.notify_all()
            body, ctype = b"ok", "text/plain"
        else:
            path = os.path.join(PAGES, os.path.basename(url.path))
            if not os.path.isfile(path):
                self.send_response(404)
                self.end_headers()
                return
            body, ctype = open(path, "rb").read(), "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        # Cross-origin isolation gives the page a finer performance.now() than 1 ms.
        self.send_header("Cross-Origin-Opener-Policy", "same-origin")
        self.send_header("Cross-Origin-Embedder-Policy", "require-corp")
        self.end_headers()
        self.wfile.write(body)


def wait_report(key, limit=60):
    end = time.monotonic() + limit
    with cond:
        while key not in reports:
            left = end - time.monotonic()
            if left <= 0:
                raise RuntimeError("no report " + key)
            cond.wait(left)
        return reports.pop(key)


def tree_rss_kib(pid):
    """Resident memory of pid and all its descendants, in KiB."""
    children = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Run:
    def __init__(self, argv, env):
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


def main():
    zarnik = os.path.join(BUILD, "bin", "zarnik")
    if not os.path.exists(zarnik):
        sys.exit("build the program first: " + zarnik)
    tmp = tempfile.mkdtemp(prefix="zarnik-bench-")
    bare = os.path.join(tmp, "bare_window")
    flags = subprocess.check_output(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1"], text=True).split()
    subprocess.check_call(["cc", "-O2", "-o", bare, os.path.join(PAGES, "bare_window.c")] + flags)

    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
                            pass_fds=[w], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    display = ":" + os.read(r, 64).decode().strip()
    os.close(r)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]

    env = dict(os.environ, DISPLAY=display, HOME=os.path.join(tmp, "home"), XDG_DATA_HOME=os.path.join(tmp, "data"),
               XDG_CACHE_HOME=os.path.join(tmp, "cache"), WEBKIT_DISABLE_DMABUF_RENDERER="1",
               WEBKIT_DISABLE_COMPOSITING_MODE="1")
    os.makedirs(env["HOME"], exist_ok=True)

    def program(page):
        settings = os.path.join(tmp, "settings.json")
        with open(settings, "w") as f:
            json.dump({"frontend_url": base + "/" + page}, f)
        return Run([zarnik], dict(env, ZARNIK_SETTINGS=settings))

    def baseline(page, *extra):
        return Run([bare, base + "/" + page] + list(extra), env)

    try:
        bridge = {"zarnik": [], "floor": []}
        for _ in range(max(1, RUNS // 2)):
            for name, start in (("zarnik", lambda: program("bridge.html")),
                                ("floor", lambda: baseline("bridge.html", "floor"))):
                run = start()
                _, value = wait_report("bridge")
                run.stop()
                bridge[name].append(json.loads(value))

        paint = {"zarnik": [], "bare": []}
        memory = {"zarnik": [], "bare": []}
        for _ in range(RUNS):
            for name, start in (("zarnik", lambda: program("paint.html")), ("bare", lambda: baseline("paint.html"))):
                run = start()
                at, _ = wait_report("painted")
                paint[name].append((at - run.start) * 1000)
                time.sleep(2)  # idle
                memory[name].append(tree_rss_kib(run.proc.pid) / 1024)
                run.stop()
    finally:
        xvfb.terminate()
        xvfb.wait()

    def med(runs, key):
        return statistics.median(r[key] for r in runs)

    zm, fm = med(bridge["zarnik"], "median"), med(bridge["floor"], "median")
    zp, fp = med(bridge["zarnik"], "p99"), med(bridge["floor"], "p99")
    print("bridge round trip, 1000 calls   program        floor          ratio (goal median <= 1.5)")
    print("  median                        %8.3f ms    %8.3f ms    %.2f" % (zm, fm, zm / fm))
    print("  99th percentile               %8.3f ms    %8.3f ms    %.2f" % (zp, fp, zp / fp))
    zs, bs = statistics.median(paint["zarnik"]), statistics.median(paint["bare"])
    zr, br = statistics.median(memory["zarnik"]), statistics.median(memory["bare"])
    print("start-up and memory (median of %d) program     bare window    ratio (goal <= 1.1)" % RUNS)
    print("  start to first paint          %8.0f ms    %8.0f ms    %.2f" % (zs, bs, zs / bs))
    print("  resident memory when idle     %8.1f MiB   %8.1f MiB   %.2f" % (zr, br, zr / br))


main()
