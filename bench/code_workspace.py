#!/usr/bin/env python3
"""Code workspace benchmarks, each against a baseline measured in the same run.

1. run_native_code of a one-line Python program against running python3 on the same file
   directly.
2. Output collection: a Python program printing 100 MB to its standard output, collected by the
   runner's exec step (build/bin/zarnik-bench-run-output, with the output bound raised to 128 MiB
   by its parameter, since a run's own bound is 16 MiB) against `python3 FILE > /dev/null`; the
   same program piped into `cat > /dev/null` shows what any pipe costs the writer. PYTHONUNBUFFERED
   is removed from the environment of all three.
3. run_native_code of an endless print, stopped at the 16 MiB bound (time to the answer).
4. list_local_code_files over 1,000 stored code files (time recorded, no baseline).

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
OUTPUT_RUNS = 10
# Two programs printing 100,010,091 bytes: 1,000,100 lines of 100 bytes (with the line feed),
# and 9,091 lines of 11,001 bytes (the line of the endless print below), where the interpreter
# does the least work per byte and the pipe costs the most.
FLOOD_BYTES = 100_010_091
FLOODS = [
    ("lines of 100 bytes", "import sys\nline = 'x' * 99\nfor _ in range(1_000_100):\n    print(line)\n"
                           "sys.stdout.write('y' * 91)\n"),
    ("lines of 11 KB", "line = 'hello world' * 1000\nfor _ in range(9091):\n    print(line)\n"),
]
RUN_OUTPUT = os.path.join(os.path.dirname(INVOKE), "zarnik-bench-run-output")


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


def bench_output(root):
    os.makedirs(root)
    # Python's usual block-buffered output: an environment that asks for unbuffered output would
    # make it two writes per line, whose cost is the pipe's, not the collector's.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}

    def direct(source):
        t = time.perf_counter()
        subprocess.run(["python3", source], stdout=subprocess.DEVNULL, check=True, env=env)
        return time.perf_counter() - t

    def through_cat(source):
        t = time.perf_counter()
        subprocess.run(f"python3 {source} | cat > /dev/null", shell=True, check=True, env=env)
        return time.perf_counter() - t

    def collected(source):
        out = subprocess.run([RUN_OUTPUT, str(128 << 20), "python3", source], capture_output=True, check=True,
                             env=env).stdout
        r = json.loads(out)
        if r["stdout_bytes"] != FLOOD_BYTES or r["exit_code"] != 0:
            raise SystemExit("unexpected run: " + out.decode())
        return r["seconds"]

    for name, program in FLOODS:
        source = os.path.join(root, name.split()[0] + ".py")
        with open(source, "w") as f:
            f.write(program)
        times = {"ours": [], "base": [], "cat": []}
        for _ in range(OUTPUT_RUNS):  # interleaved, so a busy moment hits all sides alike
            times["base"].append(direct(source))
            times["cat"].append(through_cat(source))
            times["ours"].append(collected(source))
        o, b, c = (statistics.median(times[k]) for k in ("ours", "base", "cat"))
        print(f"100 MB through stdout in {name}, collected by the runner: median {o * 1000:.0f} ms; "
              f"python3 FILE > /dev/null (baseline): {b * 1000:.0f} ms, ratio {o / b:.2f} (goal <= 1.5); "
              f"python3 FILE | cat > /dev/null: {c * 1000:.0f} ms, ratio {c / b:.2f}")


def bench_flood(root):
    env = fresh_env(root)
    run = "run_native_code " + json.dumps({"language": "python", "code": "while True: print('hello world' * 1000)"})
    gaps = answer_gaps(env, ["get_app_build_info {}"] + [run] * 5)
    print(f"run_native_code endless print, stopped at the 16 MiB bound: median {statistics.median(gaps) * 1000:.0f} ms "
          f"to the answer")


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
    for program in (INVOKE, RUN_OUTPUT):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"build first: {program} not found")
    with tempfile.TemporaryDirectory() as root:
        bench_run(os.path.join(root, "run"))
        bench_output(os.path.join(root, "output"))
        bench_flood(os.path.join(root, "flood"))
        bench_list(os.path.join(root, "list"))


if __name__ == "__main__":
    sys.exit(main())
