#!/usr/bin/env python3
"""The Windows program's window under Wine: build-windows/velotrix.exe serves its pages and bridge on
loopback and shows them in a browser's app window, here Debian's Chromium standing in for the
system's Edge. The same walk as the Linux browser window (browser_window_walk.mjs) signs in against
the stand-in, checks the host screen's scan of the Windows program (os "windows"), makes a render
plan, and hands a second launch's link to the running copy over its named pipe; closing the
window ends the program.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/wine_window_test.py \\
        --binary build-windows/velotrix.exe --devmarket build/devmarket \\
        --wine /usr/lib/wine/wine64 --prefix build-windows/wine-prefix \\
        --fake-tool build-windows/src/platform/velotrix_fake_tool.exe"""

import glob
import json
import os
import shutil
import subprocess
import sys

from window_harness import UI_DIR, WindowRun, arguments, free_port, wait_for

FAKE_CARD = "NVIDIA GeForce RTX 4090"
# Debian's Chromium standing in for Edge, with its debugging port for the walk (and no sandbox as
# root). Wine starts it as a program of the build machine; it is given the Windows program's
# arguments, which it records, with the launch page's Windows path turned into the prefix's own.
BROWSER = """#!/usr/bin/env python3
import json, os, sys
with open({args!r}, "w") as f:
    json.dump(sys.argv[1:], f)
drive = os.environ["WINEPREFIX"] + "/drive_c/"
args = []
for a in sys.argv[1:]:
    if a.startswith("--app=file:///C:/"):
        a = "--app=file://" + drive + a[len("--app=file:///C:/"):]
    elif a.startswith("--user-data-dir="):
        a = "--user-data-dir=" + {profile!r}
    args.append(a)
os.execv("/usr/bin/chromium", ["chromium", "--no-sandbox", "--disable-gpu", "--disable-quic",
                               "--remote-debugging-port={port}", *args])
"""


def wine_run(run):
    opts = run.opts
    prefix = os.path.abspath(opts.prefix)
    # The program's data from an earlier run in the same prefix goes first.
    for old in glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", "app.velotrix.desktop")):
        shutil.rmtree(old, ignore_errors=True)
    tools = run.path("winbin")
    os.makedirs(tools)
    shutil.copy(opts.fake_tool, os.path.join(tools, "nvidia-smi.exe"))
    with open(os.path.join(tools, "nvidia-smi.out"), "w") as f:
        f.write(f"{FAKE_CARD}, 24564, 550.54\n")
    cdp = free_port()
    browser = run.write_tool("browser", BROWSER.format(port=cdp, args=run.path("browser-args.json"),
                                                       profile=run.path("browser-profile")))
    run.start_market()
    demo = run.accounts["demo"]
    wine_env = dict(run.env, WINEPREFIX=prefix, WINEDEBUG="-all", WINEPATH="Z:" + tools.replace("/", "\\\\"))
    env = dict(wine_env, VELOTRIX_BROWSER=browser)
    program = run.start("velotrix", [opts.wine, os.path.abspath(opts.binary)], env)

    walk = subprocess.run(["node", os.path.join(UI_DIR, "e2e", "browser_window_walk.mjs"), "--cdp", str(cdp),
                           "--email", demo["email"], "--password", demo["password"], "--card", FAKE_CARD,
                           "--artifacts", opts.artifacts, "--os", "windows",
                           "--second-launch", json.dumps([opts.wine, os.path.abspath(opts.binary)]),
                           # The folder as the Windows program names it: a drive, backslashes, a Unicode name.
                           "--frames", "Z:" + run.write_frames("кадры-帧").replace("/", "\\")],
                          cwd=UI_DIR, env=wine_env, capture_output=True, text=True, timeout=400)
    for line in walk.stdout.splitlines():
        name = line[5:]
        run.check(name.split(":")[0], line.startswith("PASS"), name)
    run.check("the walk ran to its end", walk.returncode == 0, walk.stderr[-2000:])
    with open(run.path("browser-args.json")) as f:
        given = json.load(f)
    run.check("the browser is started in its app mode with a profile of the program's own",
              given[0].startswith("--app=file:///C:/") and "--no-first-run" in given and
              any(a.startswith("--user-data-dir=C:\\") and a.endswith("\\browser-window\\profile") for a in given),
              given)
    run.check("no browser argument carries the launch code", not any("code=" in a for a in given), given)
    pages = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "AppData", "Roaming", "*", "webview",
                                   "browser-window", "launch.html"))
    run.check("the launch page is gone once used", pages == [], pages)
    scheme = subprocess.run([opts.wine, "reg", "query", r"HKCU\Software\Classes\velotrix\shell\open\command"],
                            env=wine_env, capture_output=True, text=True, timeout=120)
    run.check("the program registered its link scheme for this user", "velotrix.exe\" \"%1\"" in scheme.stdout,
              scheme.stdout + scheme.stderr)
    wait_for("the program to end with its window", lambda: program.poll() is not None, limit=60)
    run.check("the program ends cleanly", program.returncode == 0, program.returncode)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--wine", default="/usr/lib/wine/wine64")
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--fake-tool", required=True)
    opts = ap.parse_args()
    run = WindowRun("Windows window under Wine", "wine-window", opts,
                    needs=(("chromium", os.access("/usr/bin/chromium", os.X_OK)),
                           (opts.wine, os.access(opts.wine, os.X_OK)),
                           (opts.fake_tool, os.path.exists(opts.fake_tool))))
    return run.run(wine_run)


if __name__ == "__main__":
    sys.exit(main())
