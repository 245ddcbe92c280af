#!/usr/bin/env python3
"""Plays the system browser for sign-in tests when installed as `xdg-open` first on PATH.

It is given the authorisation URL as its one argument. FAKE_BROWSER_MODE says what it does; a
list such as "ignore,follow" gives the first call the first mode, the second call the second,
and so on (the last mode repeats):
  follow        ask the URL, then send the redirect it is given to the loopback listener (default)
  favicon       ask the listener for its site icon instead (a request line without a query)
  ignore        do nothing: the user left the browser
  preconnect    open a spare connection first and leave it idle, then follow on a second one
  closed_spare  open a spare connection and close it unused, then follow
  junk          send bytes that are no request line on two connections first (a TLS hello left
                open, a text without a line end then closed), then follow
Call N (from 0) writes {"url", "answer"} to FAKE_BROWSER_RECORD, with ".N" added from the second
call on, when done (through a rename, so a reader never sees half of it). Runs in the background
so the opener is not held up.
"""
import http.client
import json
import os
import socket
import sys
import time
import urllib.parse


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=20)


def loopback_exchange(port, request):
    with connect(port) as s:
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


def claim_call_number(record, ordered):
    """Each call takes the lowest number not yet taken. When calls get modes of their own, the
    number follows the order in which the program started them (process ids grow with time):
    the opener no longer waits for us, so two calls may run at once."""
    if ordered:
        folder = record + ".claims"
        os.makedirs(folder, exist_ok=True)
        me = int(os.environ["FAKE_BROWSER_PID"])  # the process the program started
        os.close(os.open(os.path.join(folder, str(me)), os.O_CREAT | os.O_WRONLY))
        time.sleep(0.3)  # every call started before us has written its claim by now
        return sum(1 for name in os.listdir(folder) if int(name) < me)
    n = 0
    while True:
        try:
            os.close(os.open("%s.call%d" % (record, n), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            return n
        except FileExistsError:
            n += 1


def redirect_request(parts, port):
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
    conn.request("GET", parts.path + "?" + parts.query)
    reply = conn.getresponse()
    location = reply.getheader("Location") or ""
    reply.read()
    target = urllib.parse.urlsplit(location)
    path = (target.path or "/") + ("?" + target.query if target.query else "")
    return "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: fake\r\n\r\n" % (path, port)


def main():
    url = sys.argv[1]
    record = os.environ.get("FAKE_BROWSER_RECORD")
    modes = os.environ.get("FAKE_BROWSER_MODE", "follow").split(",")
    call = claim_call_number(record, len(modes) > 1) if record else 0
    mode = modes[min(call, len(modes) - 1)]
    parts = urllib.parse.urlsplit(url)
    query = dict(urllib.parse.parse_qsl(parts.query))
    port = urllib.parse.urlsplit(query["redirect_uri"]).port
    spares = []
    answer = b""
    if mode == "preconnect":
        spares.append(connect(port))
    elif mode == "closed_spare":
        connect(port).close()
    elif mode == "junk":
        hello = connect(port)
        hello.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        spares.append(hello)
        with connect(port) as text:
            text.sendall(b"hello")
    if spares or mode == "closed_spare":
        time.sleep(0.3)  # the spare connections are in before the real request
    if mode == "favicon":
        answer = loopback_exchange(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
    elif mode != "ignore":
        answer = loopback_exchange(port, redirect_request(parts, port))
    for s in spares:
        s.close()
    if record:
        path = record if call == 0 else "%s.%d" % (record, call)
        with open(path + ".part", "w") as f:
            json.dump({"url": url, "answer": answer.decode("utf-8", "replace")}, f)
        os.rename(path + ".part", path)


if __name__ == "__main__":
    os.environ["FAKE_BROWSER_PID"] = str(os.getpid())
    if os.fork() == 0:
        try:
            main()
        finally:
            os._exit(0)
