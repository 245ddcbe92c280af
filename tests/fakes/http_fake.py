#!/usr/bin/env python3
"""A small scripted HTTP(S) server for the HTTP client's tests.

Usage: http_fake.py [--cert FILE --key FILE]
Binds 127.0.0.1 on a free port and prints that port on the first line of standard output.

Paths:
  /echo             200, JSON {"method", "path", "headers": [[name, value], ...], "body"}
  /status/N         status N, body "status N"
  /redirect/N       302 to /redirect/N-1; /redirect/0 answers 200 "landed"
  /goto?to=URL      302 to URL
  /headers          200 with Content-Length, x-linked-size and X-Custom headers, body "12345"
  /stream?pieces=a,b&delay=MS   chunked body, each piece flushed on its own, MS apart
  /stall            head (chunked), one piece "x", then silence for 30 s
  /slowhead         silence for 30 s before anything
  /truncated        Content-Length 100, 10 bytes, then the connection closes
  /body?size=N&chunked=1   N bytes "x", with Content-Length (chunked when asked)
  /endless          200, chunked, 64 KiB pieces without end
  /announce?size=N  Content-Length N, then silence for 30 s
"""
import json
import ssl
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fake_http import QuietServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _send(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _chunk(self, data):
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        body = self._body()
        if parts[0] == "echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", "replace")}
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif parts[0] == "status":
            n = int(parts[1])
            self._send(n, b"status %d" % n)
        elif parts[0] == "redirect":
            n = int(parts[1])
            if n == 0:
                self._send(200, b"landed")
            else:
                self._send(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        elif parts[0] == "goto":
            self._send(302, b"", [("Location", query.get("to", [""])[0])])
        elif parts[0] == "headers":
            self._send(200, b"12345", [("x-linked-size", "4096"), ("X-Custom", "yes")])
        elif parts[0] in ("stream", "stall"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Content-Type", "text/event-stream")
            self.end_headers()
            if parts[0] == "stall":
                self._chunk(b"x")
                time.sleep(30)
                return
            pieces = query.get("pieces", [""])[0].split(",")
            delay = int(query.get("delay", ["0"])[0]) / 1000.0
            for p in pieces:
                self._chunk(p.encode())
                time.sleep(delay)
            self.wfile.write(b"0\r\n\r\n")
        elif parts[0] == "slowhead":
            time.sleep(30)
        elif parts[0] == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif parts[0] == "body":
            n = int(query.get("size", ["0"])[0])
            if query.get("chunked", ["0"])[0] != "1":
                self._send(200, b"x" * n)
                return
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, n, 65536):
                self._chunk(b"x" * min(65536, n - at))
            self.wfile.write(b"0\r\n\r\n")
        elif parts[0] == "endless":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"%x\r\n%s\r\n" % (65536, b"x" * 65536)
            while True:
                self.wfile.write(piece)
        elif parts[0] == "announce":
            self.send_response(200)
            self.send_header("Content-Length", query.get("size", ["0"])[0])
            self.end_headers()
            self.wfile.flush()
            time.sleep(30)
        else:
            self._send(404, b"no such path")

    do_GET = do_POST = do_HEAD = handle_any


def main():
    args = sys.argv[1:]
    server = QuietServer(("127.0.0.1", 0), Handler)
    if "--cert" in args:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
