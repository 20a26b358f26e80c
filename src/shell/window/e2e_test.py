#!/usr/bin/env python3
"""End-to-end test of the desktop window: the built program under Xvfb, driven by WebKitWebDriver
over its W3C WebDriver HTTP interface. Run through CTest (xvfb-run provides the display)."""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# The WebDriver client and helpers are the ones the UI's window runs use.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "ui", "e2e"))
from window_harness import Driver, Failures, free_port, wait_for  # noqa: E402

ESTIMATE_ARGS = {"vendor": "nvidia", "name": "NVIDIA GeForce RTX 4090", "idleHours": 8, "demand": 2, "earlyBird": False}
LINK = "velotrix://auth-callback?code=abc"


SEED_SESSION = """
const expiresAt = arguments[0];
const user = {id: "00000000-0000-4000-8000-000000000001", aud: "authenticated", role: "authenticated",
  email: "e2e@velotrix.test", app_metadata: {provider: "email"}, created_at: "2025-01-01T00:00:00Z",
  user_metadata: {onboarded: true, role: "both"}};
const session = {access_token: "e2e-token", token_type: "bearer", expires_in: 3600, expires_at: expiresAt,
  refresh_token: "e2e-refresh", user};
for (const key of ["sb-127-auth-token"]) localStorage.setItem(key, JSON.stringify(session));
"""

INVOKE = """
const [name, args, done] = arguments;
window.velotrix.invoke(name, args).then(v => done({ok: v}), e => done({err: e}));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--artifacts", required=True)
    opts = ap.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)

    # Keep the program's files and its single-instance socket away from the real user's.
    root = tempfile.mkdtemp(prefix="vx-e2e-")
    env = dict(os.environ)
    for sub in ("run", "home", "data", "config", "cache"):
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
    # A Blender that takes three seconds: read_scene then holds the command thread that long.
    blender = os.path.join(root, "blender")
    with open(blender, "w") as f:
        f.write("#!/bin/sh\nsleep 3\nexit 1\n")
    os.chmod(blender, 0o755)
    env["VELOTRIX_BLENDER"] = blender
    scene = os.path.join(root, "scene.blend")
    open(scene, "wb").close()
    # Scripted answers of the native pickers (honoured only under automation).
    picks = os.path.join(root, "picks.txt")
    with open(picks, "w") as f:
        f.write(scene + "\n\n")
    env["VELOTRIX_TEST_PICKS"] = picks

    failures = Failures()
    port = free_port()
    driver_log = open(os.path.join(opts.artifacts, "webdriver.log"), "w")
    driver_proc = subprocess.Popen([opts.driver, f"--port={port}", "--host=127.0.0.1"], env=env,
                                   stdout=driver_log, stderr=subprocess.STDOUT)
    d = Driver(f"http://127.0.0.1:{port}")
    try:
        wait_for("WebDriver", lambda: d.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(opts.binary), "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["value"]["sessionId"]

        wait_for("the bridge", lambda: d.script("return !!(window.velotrix && window.velotrix.isDesktop)"), limit=60)
        # The pages open the host screen for a signed-in, onboarded user: give them one, as the
        # sign-in client keeps it in local storage, and start the pages again.
        d.script(SEED_SESSION, int(time.time()) + 3600)
        d.script("location.replace('/')")
        time.sleep(0.5)
        wait_for("the bridge after reload", lambda: d.script("return !!(window.velotrix && window.velotrix.isDesktop)"),
                 limit=60)
        route = wait_for("the start route", lambda: (lambda p: p if p == "/system" else None)(
            d.script("return location.pathname")), limit=45)
        failures.check("route is /system", route == "/system", route)
        title = wait_for("the title", lambda: d.s("GET", "/title"))
        failures.check("title is Velotrix", title == "Velotrix", title)

        # The page's estimate equals the command's answer from the headless runner.
        got = d.async_script(INVOKE, "estimate_earnings", ESTIMATE_ARGS)
        headless = subprocess.run([opts.binary, "invoke", "estimate_earnings", json.dumps(ESTIMATE_ARGS)],
                                  env=env, capture_output=True, text=True, timeout=60)
        expected = json.loads(headless.stdout) if headless.returncode == 0 else None
        failures.check("estimate_earnings answers the estimate",
                       "ok" in got and isinstance(got["ok"], dict) and got["ok"] == expected, f"{got} vs {expected}")

        got = d.async_script(INVOKE, "nope", {})
        failures.check("unknown command rejects", got == {"err": "Command nope not found"}, got)
        got = d.async_script(INVOKE, "estimate_earnings", {"vendor": "nvidia"})
        failures.check("bad arguments reject with the decoder's text",
                       got.get("err", "").startswith("invalid args `name` for command `estimate_earnings`"), got)

        got = d.async_script("const done = arguments[0]; window.velotrix.shell('deeplink.current')"
                             ".then(v => done({ok: v}), e => done({err: e}));")
        failures.check("no start link", got == {"ok": None}, got)

        got = d.async_script("const done = arguments[0]; window.velotrix.shell('dialog.open', {title: 'Scene', "
                             "filters: [{name: 'Blender', extensions: ['blend']}]}).then(v => done({ok: v}), e => done({err: e}));")
        failures.check("file picker answers the scripted pick", got == {"ok": scene}, got)
        got = d.async_script("const done = arguments[0]; window.velotrix.shell('dialog.open', {directory: true})"
                             ".then(v => done({ok: v}), e => done({err: e}));")
        failures.check("a cancelled pick answers null", got == {"ok": None}, got)

        got = d.script("localStorage.setItem('velotrix.e2e', 'kept'); return localStorage.getItem('velotrix.e2e')")
        failures.check("local storage works on the app origin", got == "kept", got)

        # A second launch hands its link to this copy and ends at once.
        d.script("window.__links = []; window.velotrix.listen('deep-link', p => window.__links.push(p));")
        started = time.monotonic()
        second = subprocess.run([opts.binary, LINK], env=env, capture_output=True, text=True, timeout=30)
        took = time.monotonic() - started
        failures.check("second launch exits at once", second.returncode == 0 and took < 5,
                       f"code {second.returncode} after {took:.1f}s: {second.stderr}")
        links = wait_for("the deep-link event", lambda: d.script("return window.__links.length ? window.__links : null"),
                         limit=10)
        failures.check("first copy receives exactly the link", links == [LINK], links)
        got = d.async_script("const done = arguments[0]; window.velotrix.shell('deeplink.current')"
                             ".then(v => done({ok: v}), e => done({err: e}));")
        failures.check("the second launch's link is the current link", got == {"ok": [LINK]}, got)
        # Without a link the running copy is only brought to the front.
        plain = subprocess.run([opts.binary], env=env, capture_output=True, text=True, timeout=30)
        time.sleep(0.5)
        links = d.script("return window.__links")
        failures.check("a launch without a link sends no event", plain.returncode == 0 and links == [LINK],
                       f"code {plain.returncode}, events {links}")

        # A three-second sync command: the page keeps its timers and the shell keeps answering.
        got = d.async_script("""
const [path, done] = arguments;
let ticks = 0;
const timer = setInterval(() => ticks++, 50);
const t0 = performance.now();
let shellAnswered = null;
const scene = window.velotrix.invoke('read_scene', {path}).then(v => ({ok: v}), e => ({err: e}));
window.velotrix.shell('deeplink.current').then(() => { shellAnswered = performance.now() - t0; });
scene.then(r => { clearInterval(timer); done({r, ticks, elapsed: performance.now() - t0, shellAnswered}); });
""", scene, timeout=120)
        if got["r"].get("err") == "Command read_scene not found":
            print("SKIP three-second command: read_scene is not built into this program", flush=True)
        else:
            elapsed = got["elapsed"] / 1000
            failures.check("read_scene held its thread about three seconds", elapsed >= 2.5, got)
            failures.check("page timers keep running", got["ticks"] >= elapsed * 20 * 0.5, got)
            failures.check("shell answers while a sync command runs",
                           got["shellAnswered"] is not None and got["shellAnswered"] < 1000, got)

        # Let the host screen finish its first paint before the picture is taken.
        try:
            wait_for("the host screen", lambda: d.script("return document.body.innerText.length > 200"), limit=10)
            time.sleep(1)
        except AssertionError:
            pass
        png = base64.b64decode(d.s("GET", "/screenshot"))
        with open(os.path.join(opts.artifacts, "window.png"), "wb") as f:
            f.write(png)
        failures.check("screenshot saved", png[:8] == b"\x89PNG\r\n\x1a\n")

        # Closing the window while a sync command waits on a child that never ends: the program
        # ends at once, and so does the child.
        blender_pid = os.path.join(root, "blender.pid")
        with open(blender, "w") as f:
            f.write(f"#!/bin/sh\necho $$ > '{blender_pid}'\nexec sleep 300\n")
        d.script("window.velotrix.invoke('read_scene', {path: arguments[0]}).catch(() => {});", scene)
        child = int(wait_for("the long command's child", lambda: open(blender_pid).read().strip()
                             if os.path.exists(blender_pid) and open(blender_pid).read().strip() else None, limit=30))
        program = [int(p) for p in subprocess.run(["pgrep", "-f", "-x", os.path.abspath(opts.binary) + ".*"],
                                                  capture_output=True, text=True).stdout.split()]
        started = time.monotonic()
        try:
            d.call("DELETE", f"/session/{d.session}/window", timeout=30)
        except Exception:
            pass
        def gone(pid):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
            # A zombie has ended too.
            try:
                with open(f"/proc/{pid}/stat") as st:
                    return st.read().split(")")[-1].split()[0] == "Z"
            except OSError:
                return True
        try:
            wait_for("the program to end", lambda: all(gone(p) for p in program) or None, limit=10)
            wait_for("the command's child to end", lambda: gone(child) or None, limit=10)
            took = time.monotonic() - started
            failures.check("closing during a long command ends the program and its child at once",
                           bool(program) and took < 8, f"{took:.1f}s, program {program}")
        except AssertionError as e:
            failures.check("closing during a long command ends the program and its child at once", False, repr(e))
            for p in program + [child]:
                try:
                    os.kill(p, 9)
                except OSError:
                    pass
    except Exception as e:
        failures.check("end-to-end run", False, repr(e))
    finally:
        if d.session:
            try:
                d.call("DELETE", f"/session/{d.session}", timeout=30)
            except Exception:
                pass
        driver_proc.terminate()
        try:
            driver_proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        driver_log.close()
        shutil.rmtree(root, ignore_errors=True)

    if failures.items:
        print("FAILED: " + ", ".join(failures.items))
        return 1
    print("all end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
