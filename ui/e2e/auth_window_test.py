#!/usr/bin/env python3
"""End-to-end sign-in and hardware scan through the real desktop window: the local marketplace
stand-in, and the program's window under Xvfb driven by WebKitWebDriver.

The window starts signed out with a stand-in `nvidia-smi` first on PATH. "Continue with Google" asks
the window's opener for the authorize page; a stand-in browser (the default handler for web links in
the test's own desktop settings) records that address instead of showing it. The test follows it
one step, as a browser would, reads the code from the velotrix://auth-callback link it is sent back
to, and launches a second copy of the program with that link. The running copy exchanges the code
and shows the application; its host screen must show the card the stand-in tool reports, exactly as
the headless `scan_system` command reports it.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/auth_window_test.py \
        --binary build/velotrix --devmarket build/devmarket

Screenshots of every stage go to ui/test-artifacts/ (or --artifacts)."""

import argparse
import base64
import functools
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

UI_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RETURN_LINK = "velotrix://auth-callback"

# A card no real machine here has, and not the one of the page's browser sample either.
FAKE_CARD = "NVIDIA GeForce RTX 4090"
FAKE_SMI = """#!/bin/sh
# Answers the one query the scan makes.
case "$*" in
  *--query-gpu=name,memory.total,driver_version*) echo "NVIDIA GeForce RTX 4090, 24564, 550.54" ;;
  *) echo "unexpected nvidia-smi arguments: $*" >&2; exit 2 ;;
esac
"""

# Stands in for the system browser: records each address it is asked to show.
FAKE_BROWSER = """#!/bin/sh
printf '%s\n' "$1" >> "{opened}"
"""

BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Test browser
Exec={browser} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""

MIME_DEFAULTS = """[Default Applications]
x-scheme-handler/http=vx-test-browser.desktop
x-scheme-handler/https=vx-test-browser.desktop
"""


from window_harness import CorsRepair, Driver, Failures, SpaHandler, free_port, serve, wait_for


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def follow_once(url):
    """Asks for the address as a browser would and answers where it is sent, without going there."""
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(url, timeout=30) as resp:
            raise AssertionError(f"authorize answered {resp.status} instead of a redirect")
    except urllib.error.HTTPError as e:
        if e.code not in (301, 302, 303, 307, 308):
            raise AssertionError(f"authorize answered {e.code}: {e.read().decode(errors='replace')}") from None
        return e.headers["Location"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--devmarket", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--artifacts", default=os.path.join(UI_DIR, "test-artifacts"))
    opts = ap.parse_args()
    missing = [what for what, ok in (
        (opts.binary, os.access(opts.binary, os.X_OK)),
        (opts.devmarket, os.access(opts.devmarket, os.X_OK)),
        (opts.driver, shutil.which(opts.driver) is not None),
        ("npx", shutil.which("npx") is not None),
    ) if not ok]
    if missing:
        print("SKIP sign-in end-to-end: missing " + ", ".join(missing))
        return 0
    if not os.environ.get("DISPLAY"):
        print("SKIP sign-in end-to-end: no display (run under xvfb-run)")
        return 0
    os.makedirs(opts.artifacts, exist_ok=True)
    shot = lambda name: os.path.join(opts.artifacts, name)

    root = tempfile.mkdtemp(prefix="vx-auth-e2e-")
    env = dict(os.environ)
    for sub in ("run", "home", "data", "config", "cache", "market", "bin", "ui-dist", "data/applications"):
        os.makedirs(os.path.join(root, sub), mode=0o700)
    env.update({
        "XDG_RUNTIME_DIR": os.path.join(root, "run"),
        "HOME": os.path.join(root, "home"),
        "XDG_DATA_HOME": os.path.join(root, "data"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "NO_AT_BRIDGE": "1",
    })
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    # The stand-in GPU tool, and the stand-in browser as the default for web links.
    bin_dir = os.path.join(root, "bin")
    opened = os.path.join(root, "opened.txt")
    for name, text in (("nvidia-smi", FAKE_SMI), ("vx-test-browser", FAKE_BROWSER.format(opened=opened))):
        with open(os.path.join(bin_dir, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(bin_dir, name), 0o755)
    with open(os.path.join(root, "data", "applications", "vx-test-browser.desktop"), "w") as f:
        f.write(BROWSER_ENTRY.format(browser=os.path.join(bin_dir, "vx-test-browser")))
    with open(os.path.join(root, "config", "mimeapps.list"), "w") as f:
        f.write(MIME_DEFAULTS)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")

    procs = []
    logs = []
    failures = Failures()
    d = None
    servers = []

    def start(name, argv, proc_env):
        log = open(os.path.join(root, name + ".log"), "w")
        logs.append((name, log.name))
        p = subprocess.Popen(argv, env=proc_env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(p)
        return p

    try:
        # What the native scan reports with the stand-in tool on PATH.
        headless = subprocess.run([opts.binary, "invoke", "scan_system", "{}"], env=env,
                                  capture_output=True, text=True, timeout=60)
        if headless.returncode != 0:
            raise AssertionError(f"headless scan_system failed: {headless.stderr}")
        report = json.loads(headless.stdout)
        card = report["gpus"][0] if report["gpus"] else {}
        failures.check("the scan reads the stand-in tool",
                       card.get("name") == FAKE_CARD and card.get("source") == "nvidia-smi" and
                       card.get("vramMb") == 24564 and card.get("driver") == "550.54", report)

        # The stand-in, behind the CORS repair, on a port the UI build is told about.
        port = free_port()
        market_dir = os.path.join(root, "market")
        market = start("devmarket", [opts.devmarket, "--port", str(port), "--data", market_dir,
                                     "--token-lifetime", "86400"], env)
        wait_for("the stand-in", lambda: market.poll() is None and
                 "listening on" in open(os.path.join(root, "devmarket.log")).read(), limit=60)
        with open(os.path.join(market_dir, "demo-credentials.json")) as f:
            demo = json.load(f)["demo"]
        proxy = serve(type("Repair", (CorsRepair,), {"upstream": ("127.0.0.1", port)}))
        servers.append(proxy)
        api = f"http://127.0.0.1:{proxy.server_address[1]}"

        # The pages, built against this stand-in and served to the window as its development URL.
        dist = os.path.join(root, "ui-dist")
        build_env = dict(env, VITE_API_BASE=api, VITE_SUPABASE_URL=api, VITE_SITE=api,
                         VITE_SUPABASE_ANON_KEY="devmarket-anon-key", HOME=os.environ.get("HOME", "/root"))
        subprocess.run(["npx", "vite", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"],
                       cwd=UI_DIR, env=build_env, check=True, timeout=600)
        httpd = serve(functools.partial(SpaHandler, directory=dist))
        servers.append(httpd)
        pages = f"http://127.0.0.1:{httpd.server_address[1]}/"
        window_env = dict(env, VELOTRIX_DEV_URL=pages)

        driver_port = free_port()
        start("webdriver", [opts.driver, f"--port={driver_port}", "--host=127.0.0.1"], window_env)
        d = Driver(f"http://127.0.0.1:{driver_port}")
        wait_for("WebDriver", lambda: d.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(opts.binary), "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["value"]["sessionId"]
        d.s("POST", "/window/rect", {"width": 1280, "height": 900})

        # Signed out: the sign-in screen. Google sign-in hands the authorize page to the opener.
        wait_for("the sign-in screen", lambda: "Continue with Google" in d.text(), limit=60)
        d.screenshot(shot("auth-01-signed-out.png"))
        d.click_button("Continue with Google")
        url = wait_for("the opened authorize page",
                       lambda: os.path.exists(opened) and open(opened).read().strip(), limit=30)
        failures.check("the opener gets exactly one address", len(url.splitlines()) == 1, url)
        parts = urllib.parse.urlsplit(url)
        query = urllib.parse.parse_qs(parts.query)
        failures.check("the opened address is the stand-in's Google authorize page",
                       url.startswith(api + "/auth/v1/authorize?") and query.get("provider") == ["google"] and
                       query.get("redirect_to") == [RETURN_LINK] and
                       query.get("code_challenge_method", [""])[0].lower() == "s256" and
                       len(query.get("code_challenge", [""])[0]) >= 43, url)
        wait_for("the busy button", lambda: "Signing you in…" in d.text(), limit=10)
        failures.check("no session before the return link",
                       d.script("return Object.keys(localStorage).filter(k => k.endsWith('-auth-token'))"
                                ".map(k => localStorage.getItem(k)).filter(Boolean)") == [], "")
        d.screenshot(shot("auth-02-waiting.png"))

        # The stand-in "Google" sends the browser back to the return link with a code.
        link = follow_once(url)
        code = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query).get("code", [""])[0]
        failures.check("authorize sends back a velotrix link with a code",
                       link.startswith(RETURN_LINK + "?code=") and code, link)

        # The system hands the link to a second launch, which passes it to the running copy.
        second = subprocess.run([opts.binary, link], env=window_env, capture_output=True, text=True, timeout=30)
        failures.check("the second launch hands over and exits", second.returncode == 0,
                       f"code {second.returncode}: {second.stderr[-2000:]}")

        # Signed in as the account the stand-in's Google vouched for: onboarding, or straight in.
        state = wait_for("the signed-in application",
                         lambda: ("app" if d.script("return !!document.querySelector('a[href=\"/system\"]')")
                                  else "onboarding" if "What brings you here?" in d.text() else None), limit=60)
        email = d.script("""
for (const k of Object.keys(localStorage)) {
  if (!k.endsWith('-auth-token')) continue;
  try { const s = JSON.parse(localStorage.getItem(k)); if (s && s.user) return s.user.email; } catch (e) {}
}
return null;""")
        failures.check("the session is the Google account's", email == demo["email"], email)
        d.screenshot(shot("auth-03-signed-in.png"))
        if state == "onboarding":
            d.click_button("Continue")
            wait_for("the machine step", lambda: "Your machine" in d.text() and FAKE_CARD in d.text(), limit=60)
            d.screenshot(shot("auth-04-onboarding-machine.png"))
            text = d.text()
            failures.check("onboarding shows the scanned card", FAKE_CARD in text and "Yes" in text, text)
            d.click_button("Enter Velotrix")
            wait_for("the application", lambda: d.script("return !!document.querySelector('a[href=\"/system\"]')"),
                     limit=60)

        # The host screen shows what the native scan found.
        d.click('a[href="/system"]')
        wait_for("the host screen's components", lambda: "Detected components" in d.text() and
                 FAKE_CARD in d.text(), limit=60)
        text = d.text()
        d.screenshot(shot("auth-05-system.png"))
        failures.check("host screen names the scanned card", FAKE_CARD in text and "RTX 4070" not in text, text)
        failures.check("host screen shows its memory, driver and source",
                       "24.0 GB" in text and "550.54" in text and "nvidia-smi" in text, text)
        failures.check("host screen shows the scan's CPU",
                       report["cpuBrand"] in text and f"{report['cpuCores']}C / {report['cpuThreads']}T" in text, text)
        failures.check("host screen calls the machine render-capable", "Render-capable" in text, text)
        failures.check("the link code is not left in the address", "code=" not in d.script("return location.href"),
                       d.script("return location.href"))
    except Exception as e:
        failures.check("end-to-end run", False, repr(e))
        if d and d.session:
            try:
                d.screenshot(shot("auth-failure.png"))
            except Exception:
                pass
    finally:
        if d and d.session:
            try:
                d.call("DELETE", f"/session/{d.session}", timeout=30)
            except Exception:
                pass
        for server in servers:
            server.shutdown()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        if failures.items:
            for name, path in logs:
                with open(path, errors="replace") as f:
                    tail = f.read()[-3000:]
                print(f"--- {name} log (tail) ---\n{tail}")
        shutil.rmtree(root, ignore_errors=True)

    if failures.items:
        print("FAILED: " + ", ".join(failures.items))
        return 1
    print("all sign-in end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
