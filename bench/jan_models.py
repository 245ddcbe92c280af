#!/usr/bin/env python3
"""jan_list_models over a models tree of 5,000 files in 500 folders, against
`find DIR -maxdepth 4 -iname '*.gguf' -printf '%s %p\\n' | sort` over the same tree in the same run.

Each listing runs in a zarnik-invoke --script process after a trivial first command, and its
time is the gap between the two answers (the driver's start-up is not counted); it includes
writing the JSON of every model to the pipe and reading it. The baseline is timed per pipeline
run, its process start-ups included.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from driver_timing import INVOKE, answer_gaps

RUNS = 20


def build_tree(models):
    # 10 x 10 x 5 leaf folders three levels down, 10 files each: 500 folders, 5,000 files,
    # seven in ten of them models (both letter cases), the rest other files.
    n = 0
    for a in range(10):
        for b in range(10):
            for c in range(5):
                d = os.path.join(models, f"fam{a}", f"repo{b}", f"q{c}")
                os.makedirs(d)
                for i in range(10):
                    ext = (".gguf", ".GGUF", ".json", ".txt", ".gguf.part")[i % 5] if i % 2 else ".gguf"
                    with open(os.path.join(d, f"model-{n}{ext}"), "wb") as f:
                        f.truncate(1024 * (i + 1))
                    n += 1
    return n


def child_cpu(fn):
    """User and system seconds that the children started by fn used."""
    before = os.times()
    fn()
    after = os.times()
    return (after.children_user - before.children_user) + (after.children_system - before.children_system)


def main():
    if not os.path.exists(INVOKE):
        sys.exit(f"{INVOKE} missing: build first")
    with tempfile.TemporaryDirectory() as root:
        env = dict(os.environ)
        env["HOME"] = os.path.join(root, "home")
        env["TMPDIR"] = os.path.join(root, "tmp")
        env["XDG_DATA_HOME"] = os.path.join(root, "home", ".local", "share")
        env["XDG_CACHE_HOME"] = os.path.join(root, "home", ".cache")
        os.makedirs(env["TMPDIR"])
        models = os.path.join(env["HOME"], "jan", "models")
        files = build_tree(models)
        pipeline = f"find {models} -maxdepth 4 -iname '*.gguf' -printf '%s %p\\n' | sort"
        # Rounds alternate the two, so a busy machine weighs on both alike; the first round
        # warms the file-system caches and is not counted.
        ours, base = [], []
        for _ in range(RUNS + 1):
            ours.append(answer_gaps(env, ["get_app_build_info {}", "jan_list_models {}"])[0])
            t0 = time.perf_counter()
            subprocess.run(["sh", "-c", pipeline], stdout=subprocess.DEVNULL, check=True)
            base.append(time.perf_counter() - t0)
        ours = statistics.median(ours[1:]) * 1000
        find = statistics.median(base[1:]) * 1000
        # Processor time, which a busy machine disturbs less than wall time: RUNS listings in one
        # driver less the driver alone, against RUNS pipeline runs.
        ours_cpu = (child_cpu(lambda: answer_gaps(env, ["get_app_build_info {}"] + ["jan_list_models {}"] * RUNS))
                    - child_cpu(lambda: answer_gaps(env, ["get_app_build_info {}"]))) / RUNS * 1000
        find_cpu = child_cpu(lambda: [subprocess.run(["sh", "-c", pipeline], stdout=subprocess.DEVNULL, check=True)
                                      for _ in range(RUNS)]) / RUNS * 1000
        print(f"jan_list_models over {files} files in 500 folders: median {ours:.1f} ms; "
              f"find | sort (baseline): median {find:.1f} ms; ratio {ours / find:.2f}")
        print(f"  processor time per listing: {ours_cpu:.1f} ms; find | sort: {find_cpu:.1f} ms; "
              f"ratio {ours_cpu / find_cpu:.2f}")


if __name__ == "__main__":
    main()
