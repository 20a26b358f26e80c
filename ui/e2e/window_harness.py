"""Pieces shared by the end-to-end runs that drive the real window: free ports, waiting, a small
W3C WebDriver client, a failure tally, a static server for the built pages and a header-repairing
proxy in front of the local marketplace stand-in."""

import base64
import functools
import http.client
import http.server
import json
import os
import socket
import threading
import time
import urllib.error
import urllib.request

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, limit=30.0, step=0.2):
    deadline = time.monotonic() + limit
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
            if last:
                return last
        except Exception as e:  # the page may be between loads
            last = e
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Driver:
    def __init__(self, base):
        self.base = base
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.session}{path}", body, timeout)["value"]

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def find(self, css):
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def type_into(self, css, text):
        self.s("POST", f"/element/{self.find(css)}/value", {"text": text})

    def click(self, css):
        self.s("POST", f"/element/{self.find(css)}/click", {})

    def text(self):
        return self.script("return document.body.innerText")

    def click_button(self, label):
        clicked = self.script("""
const b = [...document.querySelectorAll('button, a')].find(e => e.textContent.trim() === arguments[0]);
if (!b || b.disabled) return false;
b.click();
return true;""", label)
        if not clicked:
            raise AssertionError(f"no enabled button {label!r}")

    def screenshot(self, path):
        # Synchronous commands hold the window's thread; give the page a moment to paint first.
        time.sleep(0.8)
        png = base64.b64decode(self.s("GET", "/screenshot"))
        with open(path, "wb") as f:
            f.write(png)
        return png


class Failures:
    def __init__(self):
        self.items = []

    def check(self, name, condition, detail=""):
        print(("PASS " if condition else "FAIL ") + name + ("" if condition else f": {detail}"), flush=True)
        if not condition:
            self.items.append(name)


class SpaHandler(http.server.SimpleHTTPRequestHandler):
    """Serves the UI build; unknown paths get index.html, as the window's own pages do."""

    def send_head(self):
        path = self.translate_path(self.path)
        if not os.path.exists(path):
            self.path = "/index.html"
        return super().send_head()

    def log_message(self, *args):
        pass


class CorsRepair(http.server.BaseHTTPRequestHandler):
    """A pass-through in front of the stand-in that keeps one copy of each CORS header: the stand-in
    repeats them on preflight answers, and the web engine refuses an origin named twice."""

    protocol_version = "HTTP/1.1"
    upstream = None

    def relay(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        conn = http.client.HTTPConnection(self.upstream[0], self.upstream[1], timeout=330)
        try:
            conn.request(self.command, self.path, body=body, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            self.send_response_only(answer.status, answer.reason)
            seen = set()
            for name, value in answer.getheaders():
                lower = name.lower()
                if lower in ("connection", "keep-alive", "transfer-encoding", "content-length"):
                    continue
                if lower.startswith("access-control-") or lower == "vary":
                    if lower in seen:
                        continue
                    seen.add(lower)
                self.send_header(name, value)
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)
        finally:
            conn.close()

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = relay

    def log_message(self, *args):
        pass


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
