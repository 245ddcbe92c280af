#!/usr/bin/env python3
"""A fake update server: serves the files of one folder over HTTP on 127.0.0.1.

Usage: update_server.py FOLDER
Prints its port on the first line of standard output. GET and HEAD of /NAME answer the file
FOLDER/NAME (200, with Content-Length) or 404. Requests are appended to FOLDER/requests.log,
one "METHOD PATH" per line, so a test can tell what was fetched.
  /endless          200 without a length, then bytes without end
  /stall/NAME       the head of FOLDER/NAME (with its Content-Length), its first byte, then
                    silence for 30 s
"""
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_http import send_endless


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    folder = "."

    def log_message(self, *args):
        pass

    def handle_any(self):
        with open(os.path.join(self.folder, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.command, self.path))
        name = self.path.split("?", 1)[0].lstrip("/")
        if name == "endless":
            send_endless(self)
            return
        stall = name.startswith("stall/")
        if stall:
            name = name[len("stall/"):]
        path = os.path.join(self.folder, name)
        if not name or "/" in name or name == "requests.log" or not os.path.isfile(path):
            body = b"not found"
            self.send_response(404)
        else:
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            if stall:
                self.wfile.write(body[:1])
                self.wfile.flush()
                time.sleep(30)
                return
            self.wfile.write(body)

    do_GET = do_HEAD = handle_any


def main():
    Handler.folder = sys.argv[1]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
