#!/usr/bin/env python3
"""Plays the system browser for sign-in tests when installed as `xdg-open` first on PATH.

It is given the authorisation URL as its one argument. FAKE_BROWSER_MODE says what it does:
  follow   ask the URL, then send the redirect it is given to the loopback listener (default)
  favicon  ask the listener for its site icon instead (a request line without a query)
  empty    connect to the listener and close without sending
It writes {"url", "answer"} to FAKE_BROWSER_RECORD when done (through a rename, so a reader
never sees half of it). Runs in the background so the opener is not held up.
"""
import http.client
import json
import os
import socket
import sys
import urllib.parse


def loopback_exchange(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        if request is None:
            s.shutdown(socket.SHUT_WR)
        else:
            s.sendall(request.encode())
        answer = b""
        while True:
            try:
                piece = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not piece:
                break
            answer += piece
    return answer


def main():
    url = sys.argv[1]
    mode = os.environ.get("FAKE_BROWSER_MODE", "follow")
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    port = urllib.parse.urlsplit(query["redirect_uri"]).port
    if mode == "follow":
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
        conn.request("GET", parts.path + "?" + parts.query)
        reply = conn.getresponse()
        location = reply.getheader("Location") or ""
        reply.read()
        target = urllib.parse.urlsplit(location)
        path = (target.path or "/") + ("?" + target.query if target.query else "")
        request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: fake\r\n\r\n" % (path, port)
    elif mode == "favicon":
        request = "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
    else:
        request = None
    answer = loopback_exchange(port, request)
    record = os.environ.get("FAKE_BROWSER_RECORD")
    if record:
        with open(record + ".part", "w") as f:
            json.dump({"url": url, "answer": answer.decode("utf-8", "replace")}, f)
        os.rename(record + ".part", record)


if __name__ == "__main__":
    if os.fork() == 0:
        try:
            main()
        finally:
            os._exit(0)
