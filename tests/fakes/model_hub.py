#!/usr/bin/env python3
"""A fake model hub on 127.0.0.1 for the model download.

Usage: model_hub.py LOGFILE
Prints its port on the first line of standard output. Every request is appended to LOGFILE as
one JSON line {"method", "path", "user_agent", "accept"}.

Body bytes are the pattern byte i % 251 at offset i, so a test can check any file it got.
Paths (query keys in brackets; size is the body length):
  /file/NAME [size]        HEAD and GET with Content-Length
  /linked/NAME [size]      HEAD without Content-Length but with x-linked-size; GET with length
  /bare/NAME [size]        no length anywhere: HEAD answers without one, GET is chunked
  /nohead/NAME [size]      HEAD gets the connection closed unanswered; GET with length
  /longer/NAME [size, announce, nolength]   HEAD tells Content-Length announce; GET sends size
                           bytes, with their Content-Length, or (nolength=1) none and then closes
  /drop/NAME [size, after] GET announces size, sends `after` bytes, then drops the connection
  /stall/NAME [size, after] GET announces size, sends `after` bytes, then waits for 30 s
  /cut/NAME [size, after, probe]  HEAD tells size (Content-Length, or x-linked-size when probe
                           is "linked"); GET sends no length, `after` bytes, then closes
  /badlength/NAME [size, value]   HEAD tells Content-Length `value` (as given, even "abc") and
                           x-linked-size size; GET with length
  /redirect/K/REST         302 to /redirect/K-1/REST; /redirect/0/REST is /REST
  /gate/NAME [size]        like /file, but the GET body waits until the file LOGFILE.open exists
  anything else            404
"""
import json
import os
import socket
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from fake_http import QuietServer

CHUNK = bytes(i % 251 for i in range(251 * 4177))  # about 1 MiB, a whole number of periods


def pattern(n):
    """Yields the first n pattern bytes in pieces."""
    sent = 0
    while sent < n:
        piece = CHUNK[: min(len(CHUNK), n - sent)]
        sent += len(piece)
        yield piece


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *args):
        pass

    def record(self):
        with open(self.log_path, "a") as log:
            log.write(json.dumps({"method": self.command, "path": self.path,
                                  "user_agent": self.headers.get("User-Agent"),
                                  "accept": self.headers.get("Accept")}) + "\n")

    def head_only(self, status, headers):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()

    def body(self, n):
        for piece in pattern(n):
            self.wfile.write(piece)

    def handle_any(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        parts = url.path.strip("/").split("/")
        size = int(q.get("size", "0"))
        kind = parts[0]
        is_head = self.command == "HEAD"

        if kind == "redirect" and len(parts) >= 3:
            k = int(parts[1])
            rest = "/".join(parts[2:])
            loc = ("/redirect/%d/%s" % (k - 1, rest)) if k > 1 else "/" + rest
            if url.query:
                loc += "?" + url.query
            self.head_only(302, [("Location", loc), ("Content-Length", "0")])
            return
        if kind == "file" or kind == "gate":
            self.head_only(200, [("Content-Length", str(size))])
            if not is_head:
                if kind == "gate":
                    while not os.path.exists(self.log_path + ".open"):
                        time.sleep(0.02)
                self.body(size)
            return
        if kind == "linked":
            if is_head:
                self.head_only(200, [("x-linked-size", str(size)), ("Transfer-Encoding", "chunked")])
                self.wfile.write(b"0\r\n\r\n")
                return
            self.head_only(200, [("Content-Length", str(size))])
            self.body(size)
            return
        if kind == "bare":
            self.head_only(200, [("Transfer-Encoding", "chunked")])
            if is_head:
                self.wfile.write(b"0\r\n\r\n")
                return
            for piece in pattern(size):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if kind == "nohead":
            if is_head:
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
                return
            self.head_only(200, [("Content-Length", str(size))])
            self.body(size)
            return
        if kind == "longer":
            if is_head:
                self.head_only(200, [("Content-Length", q.get("announce", "0"))])
                return
            if q.get("nolength") == "1":
                self.head_only(200, [("Connection", "close")])
                self.close_connection = True
            else:
                self.head_only(200, [("Content-Length", str(size))])
            self.body(size)
            return
        if kind == "cut":
            if is_head:
                if q.get("probe") == "linked":
                    self.head_only(200, [("x-linked-size", str(size)), ("Connection", "close")])
                    self.close_connection = True
                else:
                    self.head_only(200, [("Content-Length", str(size))])
                return
            self.head_only(200, [("Connection", "close")])
            self.body(int(q.get("after", "0")))
            self.wfile.flush()
            self.close_connection = True
            return
        if kind == "badlength":
            if is_head:
                self.head_only(200, [("Content-Length", q.get("value", "")), ("x-linked-size", str(size))])
                self.close_connection = True
                return
            self.head_only(200, [("Content-Length", str(size))])
            self.body(size)
            return
        if kind == "stall":
            self.head_only(200, [("Content-Length", str(size))])
            if not is_head:
                self.body(int(q.get("after", "0")))
                self.wfile.flush()
                time.sleep(30)
            return
        if kind == "drop":
            self.head_only(200, [("Content-Length", str(size))])
            if not is_head:
                sent = 0
                after = int(q.get("after", "0"))
                for piece in pattern(after):
                    self.wfile.write(piece)
                    sent += len(piece)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
                self.close_connection = True
            return
        body = b"Entry not found"
        self.head_only(404, [("Content-Length", str(len(body)))])
        if not is_head:
            self.wfile.write(body)

    do_GET = do_HEAD = handle_any


def main():
    Handler.log_path = sys.argv[1]
    server = QuietServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
