"""Shared by the benchmark scripts: timing commands through one zarnik-invoke --script process,
so the driver starts once and each command's time is the gap between consecutive answers."""
import os
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INVOKE = os.environ.get("ZARNIK_INVOKE", os.path.join(ROOT, "build", "bin", "zarnik-invoke"))


def answer_gaps(env, lines):
    """Runs the script lines; answers the seconds each line after the first took."""
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(lines) + "\n")
        script = f.name
    try:
        p = subprocess.Popen([INVOKE, "--script", script], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
        stamps = []
        for line in p.stdout:
            stamps.append(time.perf_counter())
            if not line.startswith(b'{"ok"'):
                raise SystemExit("unexpected answer: " + line[:200].decode(errors="replace"))
        p.wait()
    finally:
        os.unlink(script)
    return [b - a for a, b in zip(stamps, stamps[1:])]


def fresh_env(root):
    """The environment with HOME, TMPDIR and the XDG folders inside root."""
    env = dict(os.environ)
    for name, sub in (("HOME", "home"), ("TMPDIR", "tmp")):
        env[name] = os.path.join(root, sub)
        os.makedirs(env[name], exist_ok=True)
    env["XDG_DATA_HOME"] = os.path.join(root, "home", ".local", "share")
    env["XDG_CACHE_HOME"] = os.path.join(root, "home", ".cache")
    return env
