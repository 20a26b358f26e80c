#!/usr/bin/env python3
"""`make run` as a newcomer meets it: the demo script (scripts/run-demo.sh) starts the stand-in, a
local seller and the window on the pages the program ships; the account it prints signs in, the
System screen shows the machine's scan, "Share this GPU" registers the machine at the stand-in; and
ending the script ends everything it started.

    scripts/window-run.sh demo python3 ui/e2e/demo_window_test.py \
        --binary build/velotrix --devmarket build/devmarket --demo scripts/run-demo.sh"""

import glob
import os
import re
import shutil
import sys

from window_harness import WindowRun, arguments, market_call, wait_for

CARD = "NVIDIA GeForce RTX 4070"


def printed_account(run):
    """The e-mail and password the demo script printed (its output lands in the driver's log)."""
    text = open(run.path("webdriver.log"), errors="replace").read()
    email = re.search(r"^\s+e-mail:\s+(\S+)$", text, re.M)
    password = re.search(r"^\s+password:\s+(\S+)$", text, re.M)
    return {"email": email.group(1), "password": password.group(1)} if email and password else None


def started_by_run(run):
    """Processes that still carry this run's home in their environment, but for the driver itself."""
    found = []
    mine = f"HOME={run.path('home')}".encode()
    for environ in glob.glob("/proc/[0-9]*/environ"):
        try:
            with open(environ, "rb") as f:
                if mine in f.read().split(b"\0"):
                    with open(environ.replace("environ", "cmdline"), "rb") as c:
                        command = c.read().replace(b"\0", b" ").decode(errors="replace")[:200]
                    if not command.startswith(run.opts.driver):
                        found.append(command)
        except OSError:
            pass
    return found


def demo_run(run):
    opts, check = run.opts, run.check
    build = os.path.dirname(os.path.abspath(opts.binary))
    env = dict(run.env, VELOTRIX_BUILD_DIR=build, TMPDIR=run.path("run"))
    d = run.open_window(env, binary=opts.demo)

    account = wait_for("the demo's printed account", lambda: printed_account(run), limit=60)
    # After sign-in the program opens on the System screen, where the hosting panel is.
    run.sign_in(account, ".hosting-panel")
    wait_for("the scan", lambda: CARD in d.text() or "GeForce" in d.text(), limit=60)
    check("the System screen shows the scan", "GeForce" in d.text(), d.text()[:800])

    wait_for("the hosting switch", lambda: d.script(
        "const s = document.querySelector('.hosting-panel input[role=switch]'); return !!s && !s.disabled"), limit=60)
    d.script('document.querySelectorAll(".hosting-panel input[role=switch]")[0].click()')
    # The first share asks once what will run here.
    wait_for("the consent question", lambda: "Agree and share" in d.text(), limit=30)
    d.click_button("Agree and share")
    api = "http://127.0.0.1:8787"
    token = market_call(api, "POST", "/auth/v1/token?grant_type=password", body=account)["access_token"]

    def registered():
        sellers = market_call(api, "GET", "/sellers/available", token=token)["sellers"]
        return [s for s in sellers if not s["id"].startswith("demo")] or None

    check("hosting registers the machine", bool(wait_for("the machine registered", registered, limit=90)), "")
    d.screenshot(run.shot("demo-hosting.png"))

    # Ending the session ends the script the driver started; the script ends what it started.
    d.call("DELETE", f"/session/{d.session}", timeout=30)
    d.session = None
    try:
        wait_for("everything the demo started to end", lambda: not started_by_run(run), limit=30)
        left = []
    except AssertionError:
        left = started_by_run(run)
    check("ending make run ends everything it started", not left, left)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--demo", required=True)
    opts = ap.parse_args()
    run = WindowRun("make run", "demo", opts, needs=(("blender", shutil.which("blender") is not None),))
    return run.run(demo_run)


if __name__ == "__main__":
    sys.exit(main())
