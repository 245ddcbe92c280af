#!/usr/bin/env python3
"""A fake of Google's OAuth 2.0 endpoints (authorisation, token, userinfo) on 127.0.0.1.

Usage: google_fake.py --mode MODE --record FILE
Prints its port on the first line of standard output. Each request it sees is appended to
FILE as one JSON line.

  GET  /o/oauth2/v2/auth   checks the query, remembers the PKCE challenge and answers 302 to
                           redirect_uri with ?code=...&scope=... (or ?error=access_denied)
  POST /token              checks the form body and that SHA-256(code_verifier) matches the
                           challenge; answers tokens (or the error the mode asks for)
  GET  /oauth2/v2/userinfo checks the bearer token; answers the e-mail address

MODE: ok, deny, token_error, token_not_json, token_stall, no_email, userinfo_not_json,
      userinfo_401 (Google's answer to a token it does not accept), userinfo_500_utf8 (a long
      body with a two-byte character at its 200th), token_endless, userinfo_endless (200, then
      a body without end)
"""
import base64
import hashlib
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from fake_http import send_endless

CODE = "4/0AX4XfWh-fake+code"
ACCESS = "ya29.fake-access/token"
ID_TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.sig"
EXPECTED_AUTH_KEYS = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                      "code_challenge_method", "access_type", "prompt"]

# Google's reply to a bearer token it does not accept, as it formats it.
USERINFO_401 = json.dumps({"error": {
    "code": 401,
    "message": "Request had invalid authentication credentials. Expected OAuth 2 access token, login "
               "cookie or other valid authentication credential. "
               "See https://developers.google.com/identity/sign-in/web/devconsole-project.",
    "status": "UNAUTHENTICATED"}}, indent=2)

# PKCE challenges by redirect URI, so that overlapping sign-ins each check their own.
challenges = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, entry):
        with open(self.server.record_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, status, body, ctype="application/json", extra=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        mode = self.server.mode
        if url.path == "/o/oauth2/v2/auth":
            pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            q = dict(pairs)
            problems = []
            if [k for k, _ in pairs] != EXPECTED_AUTH_KEYS:
                problems.append("keys %r" % [k for k, _ in pairs])
            fixed = {"response_type": "code", "scope": "openid email profile",
                     "code_challenge_method": "S256", "access_type": "offline",
                     "prompt": "select_account"}
            for k, v in fixed.items():
                if q.get(k) != v:
                    problems.append("%s=%r" % (k, q.get(k)))
            if not q.get("redirect_uri", "").startswith("http://127.0.0.1:"):
                problems.append("redirect_uri=%r" % q.get("redirect_uri"))
            if len(q.get("code_challenge", "")) != 43:
                problems.append("challenge length")
            challenges[q.get("redirect_uri")] = q.get("code_challenge")
            self.record({"endpoint": "auth", "query": url.query, "problems": problems})
            if problems:
                self.send(400, json.dumps({"problems": problems}))
                return
            if mode == "deny":
                target = q["redirect_uri"] + "?error=access_denied"
            else:
                target = q["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"code": CODE, "scope": "email openid"}, quote_via=urllib.parse.quote)
            self.send(302, "", "text/html", [("Location", target)])
        elif url.path == "/oauth2/v2/userinfo":
            auth = self.headers.get("Authorization")
            self.record({"endpoint": "userinfo", "authorization": auth})
            if auth != "Bearer " + ACCESS:
                self.send(401, json.dumps({"error": {"code": 401}}))
            elif mode == "userinfo_endless":
                send_endless(self, "application/json")
            elif mode == "userinfo_401":
                self.send(401, USERINFO_401, "application/json; charset=UTF-8",
                          [("WWW-Authenticate", 'Bearer realm="https://accounts.google.com/", error="invalid_token"')])
            elif mode == "userinfo_500_utf8":
                self.send(500, "x" * 199 + "\u0110\u0103ng nh\u1eadp", "text/plain; charset=utf-8")
            elif mode == "userinfo_not_json":
                self.send(200, "<html>sign in again</html>", "text/html")
            elif mode == "no_email":
                self.send(200, json.dumps({"id": "1234", "verified_email": True}))
            else:
                self.send(200, json.dumps({"id": "1234", "email": "first.last@example.com",
                                           "verified_email": True}))
        else:
            self.send(404, "not here", "text/plain")

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        if url.path != "/token":
            self.send(404, "not here", "text/plain")
            return
        form = dict(urllib.parse.parse_qsl(body, keep_blank_values=True))
        verifier = form.get("code_verifier", "")
        digest = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
        challenge = challenges.get(form.get("redirect_uri"))
        self.record({"endpoint": "token", "body": body, "content_type": self.headers.get("Content-Type"),
                     "verifier_matches": digest == challenge})
        mode = self.server.mode
        if mode == "token_stall":
            time.sleep(20)
            return
        if mode == "token_endless":
            send_endless(self, "application/json")
            return
        if mode == "token_error":
            self.send(400, json.dumps({"error": "invalid_grant", "error_description": "Bad Request"}))
        elif mode == "token_not_json":
            self.send(502, "<html>Bad Gateway</html>", "text/html")
        elif form.get("code") != CODE or digest != challenge:
            self.send(400, json.dumps({"error": "invalid_grant", "error_description": "code or verifier"}))
        else:
            self.send(200, json.dumps({"access_token": ACCESS, "expires_in": 3599, "scope": "openid email",
                                       "token_type": "Bearer", "id_token": ID_TOKEN}))


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    args = sys.argv[1:]
    server = Server(("127.0.0.1", 0), Handler)
    server.mode = args[args.index("--mode") + 1]
    server.record_file = args[args.index("--record") + 1]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
