#!/usr/bin/env python3
"""Code workspace benchmarks, each against a baseline measured in the same run.

1. run_native_code of a one-line Python program against running python3 on the same file
   directly. The runner polls the exit every 50 ms, so up to 50 ms of overhead is by design.
2. list_local_code_files over 1,000 stored code files (time recorded, no baseline).

Commands go through one zarnik-invoke --script process, so the driver starts once; each command's
time is the gap between consecutive answers on its standard output.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from driver_timing import INVOKE, answer_gaps, fresh_env

RUNS = 30
PROGRAM = "print('hello')\n"


def bench_run(root):
    env = fresh_env(root)
    run = "run_native_code " + json.dumps({"language": "python", "code": PROGRAM})
    gaps = answer_gaps(env, ["get_app_build_info {}"] + [run] * RUNS)
    source = os.path.join(root, "direct.py")
    with open(source, "w") as f:
        f.write(PROGRAM)
    direct = []
    for _ in range(RUNS):
        t = time.perf_counter()
        subprocess.run(["python3", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        direct.append(time.perf_counter() - t)
    ours, base = statistics.median(gaps) * 1000, statistics.median(direct) * 1000
    print(f"run_native_code python one line: median {ours:.1f} ms; python3 directly (baseline): "
          f"median {base:.1f} ms; overhead {ours - base:.1f} ms (goal <= 60 ms)")


def bench_list(root):
    env = fresh_env(root)
    folder = os.path.join(env["HOME"], ".zarnik-desktop", "code-files")
    os.makedirs(folder)
    for k in range(1000):
        rec = {"id": f"{k:x}-1", "name": f"file {k}", "language": "python",
               "code": "print('x')\n" * 20, "created_at": "2024-01-01T00:00:00Z",
               "updated_at": f"2024-01-01T00:{k // 60 % 60:02}:{k % 60:02}Z"}
        with open(os.path.join(folder, rec["id"] + ".json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(rec, indent=2, ensure_ascii=False))
    gaps = answer_gaps(env, ["get_app_build_info {}"] + ["list_local_code_files {}"] * 10)
    print(f"list_local_code_files over 1000 files: median {statistics.median(gaps) * 1000:.1f} ms")


def main():
    if not os.access(INVOKE, os.X_OK):
        raise SystemExit(f"build first: {INVOKE} not found")
    with tempfile.TemporaryDirectory() as root:
        bench_run(os.path.join(root, "run"))
        bench_list(os.path.join(root, "list"))


if __name__ == "__main__":
    sys.exit(main())
