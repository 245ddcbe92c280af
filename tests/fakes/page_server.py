#!/usr/bin/env python3
"""Serves the end-to-end test pages on two loopback ports, so the second is another origin.

  page_server.py PAGES_DIR REPORT_FILE

Prints "PORTS <frontend> <other>" once both listen. In a page, __FRONTEND__ and __OTHER__ become
the two origins. GET /report?k=NAME&v=VALUE appends one JSON line {"k":..,"v":..} to REPORT_FILE.
A page asked for with "?delay=SECONDS" is answered that much later (a navigation still under way).
"""
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

PAGES, REPORT = sys.argv[1], sys.argv[2]
lock = threading.Lock()
origins = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send(self, status, body, ctype="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/report":
            q = urllib.parse.parse_qs(url.query, keep_blank_values=True)
            line = json.dumps({"k": q.get("k", [""])[0], "v": q.get("v", [""])[0]})
            with lock, open(REPORT, "a", encoding="utf-8") as f:
                f.write(line + "\n")
            self.send(200, b"ok")
            return
        query = urllib.parse.parse_qs(url.query)
        if query.get("redirect"):
            target = query["redirect"][0].replace("__FRONTEND__", origins["frontend"])
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        delay = query.get("delay")
        if delay:
            time.sleep(float(delay[0]))
        name = os.path.basename(url.path) or "main.html"
        path = os.path.join(PAGES, name)
        if not os.path.isfile(path):
            self.send(404, b"not found")
            return
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("__FRONTEND__", origins["frontend"]).replace("__OTHER__", origins["other"])
        self.send(200, text.encode("utf-8"), "text/html; charset=utf-8")


def main():
    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler) for _ in range(2)]
    origins["frontend"] = "http://127.0.0.1:%d" % servers[0].server_address[1]
    origins["other"] = "http://127.0.0.1:%d" % servers[1].server_address[1]
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORTS %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
    try:
        sys.stdin.read()  # runs until the test closes our standard input or kills us
    except KeyboardInterrupt:
        pass


main()
