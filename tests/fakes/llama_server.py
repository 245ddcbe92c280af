#!/usr/bin/env python3
"""A stand-in for llama.cpp's llama-server, as far as the engine relies on it.

It takes the engine's command line (any option it does not know is an error, as with the real
program), binds --host/--port (port 0: a free one, printed on standard output), answers /health
with 503 while "loading" and 200 afterwards, refuses a chat without the right bearer key
(LLAMA_API_KEY in its environment, or --api-key) with 401, and streams scripted SSE bodies shaped
like the real server's: no role-only first chunk, "finish_reason":null on text chunks, a last chunk
with a finish reason and an empty delta, then "data: [DONE]".

Controlled by environment variables (all optional):
  FAKE_LLAMA_RECORD    file that receives {"argv": [...], "api_key_env": ..., "pid": N}
  FAKE_LLAMA_LOAD_MS   how long /health answers 503 after the start (default 0)
  FAKE_LLAMA_MODE      normal | never (never healthy) | mute (never answers /health at
                       all) | exit (exits at once with FAKE_LLAMA_EXIT, default 1) | signal
                       (kills itself with SIGKILL)
  FAKE_LLAMA_NEVER_MODEL  a --model path for which the mode is never, whatever FAKE_LLAMA_MODE says
  FAKE_LLAMA_STDERR    text written to standard error at the start (mode exit/signal/normal)
  FAKE_LLAMA_SCRIPTS   JSON file {"<last user message>": [step, ...]}; steps:
                       {"data": OBJ}   one "data: OBJ\\n\\n" piece
                       {"raw": TEXT} / {"hex": HEX}  one piece of exactly these bytes
                       {"sleep": MS}   a pause
                       {"ticks": N, "every_us": U}  N text chunks U microseconds apart,
                                       each text the monotonic clock in ns at its writing
                       {"abort": true} the connection is cut (no end of body)
                       {"status": N, "body": TEXT}  as first step: a non-2xx answer
                       {"drop": true}  as first step: the connection is cut before any answer
                       {"delay_head": MS}  as first step: a pause before the answer's head
  FAKE_LLAMA_BODIES    file to which each chat request body is appended, one per line
"""
import json
import os
import signal
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler

from fake_http import QuietServer

VALUE_OPTS = {"--model", "--port", "--host", "--ctx-size", "--n-gpu-layers", "--threads",
              "--threads-batch", "--batch-size", "--ubatch-size", "--defrag-thold",
              "--cache-type-k", "--cache-type-v", "--api-key"}
FLAG_OPTS = {"--no-webui", "--jinja", "--cont-batching", "--log-disable", "--mlock", "--flash-attn"}
INT_OPTS = {"--port", "--ctx-size", "--n-gpu-layers", "--threads", "--threads-batch",
            "--batch-size", "--ubatch-size"}
CACHE_TYPES = {"f32", "f16", "bf16", "q8_0", "q4_0", "q4_1", "iq4_nl", "q5_0", "q5_1"}


def parse_args(argv):
    opts = {}
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in FLAG_OPTS:
            opts[a] = True
            i += 1
        elif a in VALUE_OPTS:
            if i + 1 >= len(argv):
                die("error: expected value for argument: " + a)
            v = argv[i + 1]
            if a in INT_OPTS:
                try:
                    int(v)
                except ValueError:
                    die("error: invalid value for %s: %s" % (a, v))
            if a in ("--cache-type-k", "--cache-type-v") and v not in CACHE_TYPES:
                die("error: unsupported cache type: " + v)
            opts[a] = v
            i += 2
        else:
            die("error: invalid argument: " + a)
    if "--model" not in opts:
        die("error: no model given")
    return opts


def die(msg):
    sys.stderr.write(msg + "\n")
    sys.stderr.flush()
    sys.exit(1)


def default_script(messages):
    words = ["Xin ", "chào", "!"]
    steps = [{"data": {"choices": [{"index": 0, "delta": {"content": w}, "finish_reason": None}],
                       "object": "chat.completion.chunk"}} for w in words]
    steps.append({"data": {"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}],
                           "object": "chat.completion.chunk"}})
    steps.append({"raw": "data: [DONE]\n\n"})
    return steps


class State:
    start = time.monotonic()
    load_s = 0.0
    mode = "normal"
    key = None
    scripts = {}
    bodies = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _json(self, status, obj):
        body = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _piece(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def do_GET(self):
        if self.path != "/health":
            return self._json(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        if State.mode == "mute":
            time.sleep(3600)
        loading = State.mode == "never" or time.monotonic() - State.start < State.load_s
        if loading:
            self._json(503, {"error": {"code": 503, "message": "Loading model", "type": "unavailable_error"}})
        else:
            self._json(200, {"status": "ok"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        if self.path != "/v1/chat/completions":
            return self._json(404, {"error": {"code": 404, "message": "File Not Found", "type": "not_found_error"}})
        if State.key is not None and self.headers.get("Authorization") != "Bearer " + State.key:
            return self._json(401, {"error": {"code": 401, "message": "Invalid API Key", "type": "authentication_error"}})
        if State.bodies:
            with open(State.bodies, "ab") as f:
                f.write(raw + b"\n")
        req = json.loads(raw)
        last_user = ""
        for m in req.get("messages", []):
            if m.get("role") == "user":
                last_user = m.get("content", "")
        steps = State.scripts.get(last_user) or default_script(req.get("messages", []))
        if steps and "delay_head" in steps[0]:
            time.sleep(steps[0]["delay_head"] / 1000.0)
            steps = steps[1:]
        if steps and steps[0].get("drop"):
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        if steps and "status" in steps[0]:
            body = steps[0].get("body", "").encode()
            self.send_response(steps[0]["status"])
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for step in steps:
            if "data" in step:
                self._piece(("data: " + json.dumps(step["data"], ensure_ascii=False) + "\n\n").encode())
            elif "raw" in step:
                self._piece(step["raw"].encode())
            elif "hex" in step:
                self._piece(bytes.fromhex(step["hex"]))
            elif "ticks" in step:
                # Paced pieces whose text is the moment of their writing (CLOCK_MONOTONIC, ns).
                every = step.get("every_us", 100) * 1000
                start = time.monotonic_ns()
                for i in range(step["ticks"]):
                    while time.monotonic_ns() < start + i * every:
                        pass
                    chunk = {"choices": [{"index": 0, "delta": {"content": str(time.monotonic_ns())},
                                          "finish_reason": None}]}
                    self._piece(("data: " + json.dumps(chunk) + "\n\n").encode())
            elif "sleep" in step:
                time.sleep(step["sleep"] / 1000.0)
            elif step.get("abort"):
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    opts = parse_args(sys.argv[1:])
    env_key = os.environ.get("LLAMA_API_KEY")
    State.key = opts.get("--api-key", env_key)
    record = os.environ.get("FAKE_LLAMA_RECORD")
    if record:
        with open(record, "w") as f:
            json.dump({"argv": sys.argv[1:], "api_key_env": env_key, "pid": os.getpid()}, f)
    State.mode = os.environ.get("FAKE_LLAMA_MODE", "normal")
    if opts["--model"] == os.environ.get("FAKE_LLAMA_NEVER_MODEL"):
        State.mode = "never"
    State.load_s = int(os.environ.get("FAKE_LLAMA_LOAD_MS", "0")) / 1000.0
    State.bodies = os.environ.get("FAKE_LLAMA_BODIES")
    if os.environ.get("FAKE_LLAMA_SCRIPTS"):
        with open(os.environ["FAKE_LLAMA_SCRIPTS"]) as f:
            State.scripts = json.load(f)
    if os.environ.get("FAKE_LLAMA_STDERR"):
        sys.stderr.write(os.environ["FAKE_LLAMA_STDERR"])
        sys.stderr.flush()
    if State.mode == "exit":
        sys.exit(int(os.environ.get("FAKE_LLAMA_EXIT", "1")))
    if State.mode == "signal":
        os.kill(os.getpid(), signal.SIGKILL)
    server = QuietServer((opts.get("--host", "127.0.0.1"), int(opts.get("--port", "8080"))), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
