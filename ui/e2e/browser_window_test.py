#!/usr/bin/env python3
"""The program's pages in a browser's app window (velotrix --browser-window) with Debian's Chromium:
the stand-in, the embedded pages, and the walk in browser_window_walk.mjs over the browser's
debugging port. Checks too that the one-time launch code is on no command line, that its page is
removed once used, that closing the window ends the program, that the profile offers no
password saving or translation, and that the browser window closes when the program is ended.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/browser_window_test.py \
        --binary build/velotrix --devmarket build/devmarket"""

import glob
import json
import os
import signal
import subprocess
import sys
import urllib.request

from window_harness import UI_DIR, WindowRun, arguments, free_port, wait_for

FAKE_CARD = "NVIDIA GeForce RTX 4090"
FAKE_SMI = """#!/bin/sh
case "$*" in
  *--query-gpu=name,memory.total,driver_version*) echo "NVIDIA GeForce RTX 4090, 24564, 550.54" ;;
  *) echo "unexpected nvidia-smi arguments: $*" >&2; exit 2 ;;
esac
"""
# Debian's Chromium as the browser, with its debugging port for the walk (and no sandbox as root).
BROWSER = """#!/bin/sh
exec /usr/bin/chromium --no-sandbox --disable-gpu --disable-quic --remote-debugging-port={port} "$@"
"""


def command_lines():
    found = []
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as f:
                found.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return found


def page_open(port):
    """Whether the browser on debugging port PORT shows a page of ours."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
            return any(t.get("type") == "page" and t.get("url", "").startswith("http://127.0.0.1:")
                       for t in json.load(r))
    except OSError:
        return False


def browser_run(run):
    opts = run.opts
    run.write_tool("nvidia-smi", FAKE_SMI)
    cdp = free_port()
    browser = run.write_tool("browser", BROWSER.format(port=cdp))
    run.env["PATH"] = run.path("bin") + os.pathsep + run.env["PATH"]
    run.start_market()
    demo = run.accounts["demo"]
    env = dict(run.env, VELOTRIX_BROWSER=browser)
    program = run.start("velotrix", [opts.binary, "--browser-window"], env)

    walk = subprocess.run(["node", os.path.join(UI_DIR, "e2e", "browser_window_walk.mjs"), "--cdp", str(cdp),
                           "--email", demo["email"], "--password", demo["password"], "--card", FAKE_CARD,
                           "--artifacts", opts.artifacts, "--os", "linux",
                           "--second-launch", json.dumps([os.path.abspath(opts.binary)]),
                           "--frames", run.write_frames("кадры-帧")],
                          cwd=UI_DIR, env=run.env, capture_output=True, text=True, timeout=300)
    for line in walk.stdout.splitlines():
        name = line[5:]
        run.check(name.split(":")[0], line.startswith("PASS"), name)
    run.check("the walk ran to its end", walk.returncode == 0, walk.stderr[-2000:])
    run.check("no command line carries the launch code", not any("launch?code=" in c for c in command_lines()), "")
    pages = glob.glob(run.path("data", "*", "webview", "browser-window", "launch.html"))
    run.check("the launch page is gone once used", pages == [], pages)
    wait_for("the program to end with its window", lambda: program.poll() is not None, limit=30)
    run.check("the program ends cleanly", program.returncode == 0, program.returncode)
    prefs = glob.glob(run.path("data", "*", "webview", "browser-window", "profile", "Default", "Preferences"))
    kept = json.load(open(prefs[0])) if prefs else {}
    run.check("the profile offers no password saving or translation",
              kept.get("credentials_enable_service") is False and
              kept.get("profile", {}).get("password_manager_enabled") is False and
              kept.get("translate", {}).get("enabled") is False, json.dumps(kept)[:500])

    # A browser window left open by a program that has gone looks alive but answers nothing.
    for how in (signal.SIGTERM, signal.SIGKILL):
        again = run.start(f"velotrix-{how.name}", [opts.binary, "--browser-window"], env)
        wait_for("the browser window", lambda: any(f"--remote-debugging-port={cdp}" in c for c in command_lines()),
                 limit=60)
        wait_for("the page", lambda: page_open(cdp), limit=60)
        again.send_signal(how)
        again.wait(timeout=30)
        try:
            wait_for("the browser to close", lambda: not any(f"--remote-debugging-port={cdp}" in c
                                                             for c in command_lines()), limit=20)
            closed = True
        except AssertionError:
            closed = False
        run.check(f"the browser window closes when the program is ended by {how.name}", closed, "")
        subprocess.run(["pkill", "-f", "--", f"--remote-debugging-port={cdp}"], check=False)


def main():
    run = WindowRun("browser window", "browser-window", arguments(__doc__).parse_args(),
                    needs=(("chromium", os.access("/usr/bin/chromium", os.X_OK)),))
    return run.run(browser_run)


if __name__ == "__main__":
    sys.exit(main())
