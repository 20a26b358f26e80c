#!/usr/bin/env python3
"""Hosting without the window (VELOTRIX_HOSTING=1), with a stand-in tray host on a private session
bus: the user signs in and shares, a renter's job starts rendering, the window is closed while the
chunk renders. The program goes on without its web engine, the icon says what it does, the chunk
is delivered, and a job sent after the first access token ran out is too (the pages renew the
sign-in out of sight); the icon's "Open Velotrix" brings a window back on the running loop, its
Pause and Resume steer the loop, and its "Quit" ends the program. Then `velotrix --hidden`, as the
start at login runs it, shares again with only the icon.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/hosting_background_window_test.py \
        --binary build/velotrix --devmarket build/devmarket --watcher build/src/shell/window/velotrix_fake_sni_watcher

Prints the program's resident memory with and without its window (for the record, not a check)."""

import os
import shutil
import subprocess
import sys
import time

from hosting_window_test import panel_text, submit_job
from render_window_test import MAKE_SCENE
from window_harness import WindowRun, arguments, market_call, wait_for

TOKEN_LIFETIME = 120

# The kernel keeps 15 characters of a process's name: WebKitWebProces, WebKitNetworkPr.
def engine(names):
    return [n for n in names if n.startswith("WebKit")]


def child_processes(pid):
    """(pid, name) of PID's child processes."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
            out.append((int(entry), stat[stat.index("(") + 1:stat.rindex(")")]))
    return out


def children(pid):
    """The names of PID's child processes."""
    return [name for _, name in child_processes(pid)]


def program_pid(binary):
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and os.path.realpath(argv[0].decode(errors="replace")) == os.path.realpath(binary) and \
                len([a for a in argv if a]) == 1:
            return int(entry)
    return None


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[1].split()[0] == "Z"
    except OSError:
        return True


def memory(pid):
    """Resident and anonymous memory of PID in MiB."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


def engine_memory(pid):
    total = 0.0
    for child, _ in child_processes(pid):
        try:
            total += memory(child).get("VmRSS", 0)
        except (OSError, ValueError):
            continue
    return total


class Tray:
    """The stand-in tray host's commands (see fake_sni_watcher.cpp)."""

    def __init__(self, proc):
        self.proc = proc

    def line(self):
        return self.proc.stdout.readline().rstrip("\n")

    def until(self, wanted):
        while True:
            line = self.line()
            if line == wanted or line == "":
                return line == wanted

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = []
        while True:
            line = self.line()
            if line in ("", "end", "clicked", "no such item") or line.startswith("error"):
                return out + [line]
            out.append(line)

    def menu_has(self, text):
        return any(text in line for line in self.ask("show"))


def background_run(run):
    opts, shot, check = run.opts, run.shot, run.check
    scene = run.path("tiny.blend")
    subprocess.run([opts.blender, "-b", "--factory-startup", "--python-expr", MAKE_SCENE, "--",
                    scene, "64", "48"], env=run.env, check=True, capture_output=True, timeout=180)
    # Access tokens that last two minutes: the loop outlives its first one without the window.
    api = run.start_market("--token-lifetime", str(TOKEN_LIFETIME))
    demo = run.accounts["demo"]

    # A bus of the run's own that starts no services: the accessibility bus it would otherwise start
    # for the web engine is not what this run is about.
    config = run.path("bus.conf")
    with open(config, "w") as f:
        f.write('<busconfig><type>session</type><listen>unix:tmpdir=' + run.path("run") + '</listen>'
                '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>')
    bus = run.start("bus", ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"], run.env,
                    stdout=subprocess.PIPE, text=True)
    address = bus.stdout.readline().strip()
    tray_proc = subprocess.Popen([opts.watcher, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env=run.env)
    run.procs.append(tray_proc)
    tray = Tray(tray_proc)
    check("the stand-in tray host is on the bus", tray.until("ready"))

    window_env = dict(run.env, VELOTRIX_HOSTING="1", DBUS_SESSION_BUS_ADDRESS=address)
    if shutil.which("nvidia-smi") is None or subprocess.run(["nvidia-smi", "-L"], capture_output=True).returncode != 0:
        run.write_tool("nvidia-smi", '#!/bin/sh\necho "NVIDIA GeForce RTX 4070, 12282, 552.22"\n')
        window_env["PATH"] = run.path("bin") + os.pathsep + run.env["PATH"]
    d = run.open_window(window_env)
    pid = program_pid(opts.binary)
    check("the program is found", pid is not None)
    run.sign_in(demo, ".hosting-panel")
    wait_for("the hosting panel", lambda: "Share this GPU" in panel_text(d) and
             d.script("return !document.querySelector('.hosting-panel input[role=switch]').disabled"), limit=60)
    switches = 'document.querySelectorAll(".hosting-panel input[role=switch]")'
    d.script(f"{switches}[1].click()")
    d.script(f"{switches}[0].click()")
    wait_for("the consent", lambda: "Before you share this GPU" in panel_text(d), limit=30)
    wait_for("the renderer named", lambda: "bubblewrap sandbox" in panel_text(d), limit=120)
    d.click_button("Agree and share")
    wait_for("waiting for work", lambda: "Waiting for work" in panel_text(d), limit=90)
    check("the icon registers while hosting", tray.until("registered"))
    wait_for("the icon's state", lambda: tray.menu_has("item Waiting for work"), limit=15)
    with_window, with_engine = memory(pid), engine_memory(pid)
    check("the web engine runs with the window", "WebKitWebProces" in children(pid), children(pid))

    def fresh_token():
        return market_call(api, "POST", "/auth/v1/token?grant_type=password",
                           body={"email": demo["email"], "password": demo["password"]})["access_token"]

    def submit():
        submitted, _ = submit_job(run, api, fresh_token(), scene)
        check("job submitted", submitted.get("ok") is True, submitted)
        return submitted

    def complete(submitted):
        job = market_call(api, "GET", f"/jobs/{submitted['jobId']}", token=fresh_token())
        return job["job"]["state"] == "complete"

    submitted = submit()
    wait_for("rendering", lambda: "Rendering chunk" in panel_text(d), limit=120, step=0.1)
    d.screenshot(shot("background-01-rendering.png"))

    # The window closes while the chunk renders.
    # Closing takes the automation's own session with the web engine, so the driver never answers.
    try:
        d.s("DELETE", "/window", timeout=5)
    except OSError:
        pass
    d.session = None
    time.sleep(1)
    check("the program goes on without its window", pid is not None and os.path.exists(f"/proc/{pid}"))
    wait_for("the web engine gone", lambda: not engine(children(pid)), limit=30)
    check("no web engine process is left", not engine(children(pid)), children(pid))
    wait_for("the chunk delivered without the window", lambda: complete(submitted), limit=420, step=1.0)
    check("the job is complete at the marketplace", complete(submitted))
    wait_for("the icon's tally", lambda: tray.menu_has("1 chunk, 2 frames") or
             tray.menu_has(f"{len(chunks)} chunks, 2 frames"), limit=15)
    # Beside the tally, what the marketplace's ledger says the machine earned today.
    ledger = market_call(api, "GET", "/credits/ledger", token=fresh_token())["entries"]
    earned = sum(e["deltaUsd"] for e in ledger if e["reason"] == "render-earnings")
    amount = f"${earned:.4f}" if 0 < earned < 0.01 else f"${earned:.2f}"
    check("the ledger pays the chunk", earned > 0, ledger)
    wait_for("today's earnings in the icon", lambda: tray.menu_has(f"item Today: {amount} · "), limit=15)
    check("the icon says what the ledger paid today", tray.menu_has(f"item Today: {amount} · "), tray.ask("show"))
    time.sleep(3)
    without_window = memory(pid)
    check("the program still runs", os.path.exists(f"/proc/{pid}"))

    # The loop's token runs out: the pages load out of sight to renew it and go again, and a job
    # submitted after the token's lifetime is rendered.
    renewed, until = False, time.time() + TOKEN_LIFETIME + 60
    while time.time() < until and not renewed:
        renewed = "WebKitWebProces" in children(pid)
        time.sleep(0.5)
    check("the pages load out of sight to renew the sign-in", renewed)
    wait_for("the renewing pages gone again", lambda: not engine(children(pid)), limit=90)
    time.sleep(TOKEN_LIFETIME - 60 + 5)
    later = submit()
    wait_for("a job after the first token ran out, delivered", lambda: complete(later), limit=420, step=1.0)
    check("the loop works on with a renewed token", complete(later))

    # Pause and Resume from the icon.
    check("Pause chosen", tray.ask("click Pause sharing")[-1] == "clicked")
    wait_for("paused by the host", lambda: tray.menu_has("item Paused by you") and
             tray.menu_has("item Resume sharing"), limit=20)
    tray.ask("click Resume sharing")
    wait_for("sharing again", lambda: tray.menu_has("item Waiting for work"), limit=20)

    # The icon brings the window back on the running loop.
    check("Open chosen", tray.ask("click Open Velotrix")[-1] == "clicked")
    wait_for("the web engine back", lambda: "WebKitWebProces" in children(pid), limit=30)
    check("the same program", os.path.exists(f"/proc/{pid}"))
    print(f"memory with the window: program {with_window}, its web engine's processes {with_engine:.1f} MiB")
    print(f"memory without the window: program {without_window}, web engine processes none")
    print(f"memory with the window opened again: program {memory(pid)}")

    # Quit ends everything.
    check("Quit chosen", tray.ask("click Quit")[-1] == "clicked")
    wait_for("the program ended", lambda: ended(pid), limit=20)

    # Started at login: the pages load out of sight, sign in as they were left and share again;
    # then only the icon is left.
    hidden = run.start("hidden", [opts.binary, "--hidden"], window_env)
    check("started at login, the icon registers", tray.until("registered"))
    wait_for("sharing as it was left", lambda: tray.menu_has("item Waiting for work"), limit=120)
    wait_for("the out-of-sight pages gone", lambda: not engine(children(hidden.pid)), limit=60)
    check("hosting without a window from the start", hidden.poll() is None and not engine(children(hidden.pid)))
    tray.ask("click Quit")
    wait_for("the hidden start ended by Quit", lambda: hidden.poll() is not None, limit=20)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--blender", default=shutil.which("blender") or "blender")
    ap.add_argument("--watcher", required=True)
    opts = ap.parse_args()
    run = WindowRun("hosting without the window", "background", opts,
                    needs=((opts.blender, shutil.which(opts.blender) is not None),
                           ("dbus-daemon", shutil.which("dbus-daemon") is not None)))
    return run.run(background_run)


if __name__ == "__main__":
    sys.exit(main())
