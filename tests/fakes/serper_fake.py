#!/usr/bin/env python3
"""A fake Serper search API over HTTPS on 127.0.0.1.

Usage: serper_fake.py [--cert FILE --key FILE] --dir DIR
Without --cert it speaks plain HTTP. Prints its port on the first line of standard output.
Each connection it accepts appends a line to DIR/connections. For each POST to /search it writes the
request to DIR/request.json ({"path", "headers": [[name, value], ...], "body"}) and answers as
DIR/answer.json says at that moment:
  {"status": 200, "body": "...", "head_delay": seconds, "body_delay": seconds}
head_delay holds back the whole answer; body_delay sends the head and half the body, then
waits before the rest. {"endless": true} answers 200 without a length, then a body without end.
"""
import argparse
import json
import os
import ssl
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_http import send_endless


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--dir", required=True)
    args = ap.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            n = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(n).decode("utf-8", "replace")
            with open(os.path.join(args.dir, "request.json"), "w", encoding="utf-8") as f:
                json.dump({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                           "body": body}, f, ensure_ascii=False)
            try:
                with open(os.path.join(args.dir, "answer.json"), encoding="utf-8") as f:
                    answer = json.load(f)
            except OSError:
                answer = {"status": 200, "body": "{}"}
            time.sleep(answer.get("head_delay", 0))
            if answer.get("endless"):
                send_endless(self, "application/json")
                return
            out = answer.get("body", "").encode("utf-8")
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            half = len(out) // 2
            self.wfile.write(out[:half])
            self.wfile.flush()
            time.sleep(answer.get("body_delay", 0))
            self.wfile.write(out[half:])

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def verify_request(self, request, client_address):
            with open(os.path.join(args.dir, "connections"), "a", encoding="utf-8") as f:
                f.write("%s:%d\n" % client_address)
            return True

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
