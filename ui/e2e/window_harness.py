"""Pieces shared by the end-to-end runs that drive the real window: free ports, waiting, a small
W3C WebDriver client, a failure tally, a static server for the built pages, a header-repairing
proxy in front of the local marketplace stand-in, and `WindowRun`, which owns one run's folders,
processes and servers from set-up to tear-down."""

import argparse
import base64
import http.client
import http.server
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import traceback
import threading
import time
import urllib.error
import urllib.request
import zlib

UI_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The marketplace address built into the shipped pages (ui/src/config.ts).
MARKET_PORT = 8787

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

    def async_script(self, source, *args, timeout=60):
        return self.s("POST", "/execute/async", {"script": source, "args": list(args)}, timeout=timeout)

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


def serve(handler):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def market_call(api, method, path, token=None, body=None):
    """One JSON request to the stand-in (its API or its sign-in service), as a program would make it."""
    headers = {"content-type": "application/json", "apikey": "devmarket-anon-key"}
    if token:
        headers["authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(api + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read() or b"null")


def arguments(doc):
    """The options every window run takes; a run adds its own before parsing."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", required=True)
    ap.add_argument("--devmarket", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--artifacts", default=os.path.join(UI_DIR, "test-artifacts"))
    return ap


class SkipRun(Exception):
    """Raised by a run that finds, once under way, that this machine cannot do it."""


class WindowRun:
    """One run against the real window: a private home and desktop folders, the processes and servers
    it starts, its checks, and a tear-down that stops everything (and prints the logs when a check
    failed). `tag` names the temporary folder and the failure screenshot."""

    def __init__(self, label, tag, opts, needs=()):
        self.label, self.tag, self.opts = label, tag, opts
        self.failures = Failures()
        self.procs, self.logs, self.servers = [], [], []
        self.driver = None
        self.root = None
        missing = [what for what, ok in (
            (opts.binary, os.access(opts.binary, os.X_OK)),
            (opts.devmarket, os.access(opts.devmarket, os.X_OK)),
            (opts.driver, shutil.which(opts.driver) is not None),
            *needs,
        ) if not ok]
        self.skip = ("missing " + ", ".join(missing) if missing else
                     None if os.environ.get("DISPLAY") else "no display (run under xvfb-run)")

    def _prepare(self):
        os.makedirs(self.opts.artifacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix=f"vx-{self.tag}-e2e-")
        for sub in ("run", "home", "data", "config", "cache", "market", "bin"):
            os.makedirs(self.path(sub), mode=0o700)
        self.env = dict(os.environ)
        self.env.update({
            "XDG_RUNTIME_DIR": self.path("run"),
            "HOME": self.path("home"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "NO_AT_BRIDGE": "1",
        })
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def shot(self, name):
        return os.path.join(self.opts.artifacts, name)

    def check(self, name, condition, detail=""):
        self.failures.check(name, condition, detail)

    def write_frames(self, folder):
        """A job's output folder holding frame_0001.png (a 2 × 1 image); answers its path."""
        path = self.path(folder)
        os.makedirs(path, exist_ok=True)
        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 1, 8, 2, 0, 0, 0)) +
               chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00\x00\x00\xff")) + chunk(b"IEND", b""))
        with open(os.path.join(path, "frame_0001.png"), "wb") as f:
            f.write(png)
        with open(os.path.join(path, "notes.txt"), "w") as f:
            f.write("not a frame")
        return path

    def write_tool(self, name, text, folder="bin"):
        """Writes an executable script into one of the run's folders and answers its path."""
        path = self.path(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
        return path

    def start(self, name, argv, env, stdout=None, text=False):
        """Starts a process whose standard error (and output, unless piped) goes to NAME.log."""
        log = open(self.path(name + ".log"), "w")
        self.logs.append((name, log.name))
        p = subprocess.Popen(argv, env=env, stdout=log if stdout is None else stdout,
                             stderr=subprocess.STDOUT if stdout is None else log, text=text)
        self.procs.append(p)
        return p

    def start_market(self, *extra):
        """The stand-in at the address the shipped pages are built against, with its data in market/;
        sets `api`, `market_dir` and `accounts`. Runs share that address, so each runs in a network
        namespace of its own (scripts/window-run.sh)."""
        self.market_dir = self.path("market")
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", MARKET_PORT))
            except OSError:
                raise AssertionError(f"127.0.0.1:{MARKET_PORT} is taken: run this through scripts/window-run.sh, "
                                     "which gives the run a loopback of its own") from None
        market = self.start("devmarket", [self.opts.devmarket, "--port", str(MARKET_PORT), "--data",
                                          self.market_dir, "--token-lifetime", "86400", *extra], self.env)
        wait_for("the stand-in", lambda: market.poll() is None and
                 "listening on" in open(self.path("devmarket.log")).read(), limit=60)
        with open(os.path.join(self.market_dir, "demo-credentials.json")) as f:
            self.accounts = json.load(f)
        self.api = f"http://127.0.0.1:{MARKET_PORT}"
        return self.api

    def open_window(self, env, binary=None):
        """WebKitWebDriver with ENV, and a session that starts the program (or BINARY, which starts
        it with the arguments it is given): answers the driver."""
        driver_port = free_port()
        self.start("webdriver", [self.opts.driver, f"--port={driver_port}", "--host=127.0.0.1"], env)
        d = Driver(f"http://127.0.0.1:{driver_port}")
        wait_for("WebDriver", lambda: d.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(binary or self.opts.binary), "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["value"]["sessionId"]
        self.driver = d
        d.s("POST", "/window/rect", {"width": 1280, "height": 900})
        return d

    def sign_in(self, account, landmark):
        """Signs in through the form; LANDMARK is a CSS selector present once the application shows."""
        d = self.driver
        wait_for("the sign-in form", lambda: d.script("return !!document.querySelector('input[type=email]')"),
                 limit=60)
        d.type_into("input[type=email]", account["email"])
        d.type_into("input[type=password]", account["password"])
        d.click("button[type=submit]")
        wait_for("the application", lambda: d.script("return !!document.querySelector(arguments[0])", landmark),
                 limit=60)

    def run(self, body):
        """Runs BODY(self) and answers the exit status: 0 when every check passed or the run was
        skipped, 1 otherwise."""
        if self.skip:
            print(f"SKIP {self.label} end-to-end: {self.skip}")
            return 0
        self._prepare()
        skipped = None
        try:
            body(self)
        except SkipRun as e:
            skipped = str(e)
        except Exception as e:
            traceback.print_exc()
            self.check("end-to-end run", False, repr(e))
            if self.driver and self.driver.session:
                try:
                    self.driver.screenshot(self.shot(f"{self.tag}-failure.png"))
                except Exception:
                    pass
        finally:
            self._tear_down()
        if skipped is not None:
            print(f"SKIP {self.label} end-to-end: {skipped}")
            return 0
        if self.failures.items:
            print("FAILED: " + ", ".join(self.failures.items))
            return 1
        print(f"all {self.label} end-to-end checks passed")
        return 0

    def _tear_down(self):
        d = self.driver
        if d and d.session:
            try:
                d.call("DELETE", f"/session/{d.session}", timeout=30)
            except Exception:
                pass
        for server in self.servers:
            server.shutdown()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        if self.failures.items:
            for name, path in self.logs:
                with open(path, errors="replace") as f:
                    tail = f.read()[-3000:]
                print(f"--- {name} log (tail) ---\n{tail}")
        shutil.rmtree(self.root, ignore_errors=True)
