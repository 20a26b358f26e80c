#!/usr/bin/env python3
"""The status icon against a stand-in tray host on a private session bus: it registers, shows the
state and today's tally, switches its Pause to Resume, and hands Open and Quit to the program. On a
bus with no tray host it never counts as reachable, so the window keeps the program as before.

    xvfb-run -a python3 status_icon_test.py PROBE FAKE_WATCHER"""
import os
import select
import subprocess
import sys
import tempfile
import time

probe_bin, watcher_bin = sys.argv[1], sys.argv[2]
failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(name)


class Lines:
    """A child's standard output read line by line, with a time limit."""

    def __init__(self, proc):
        self.proc, self.buf = proc, b""

    def next(self, limit=10.0):
        end = time.time() + limit
        while b"\n" not in self.buf:
            left = end - time.time()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def until(self, wanted, limit=10.0):
        end = time.time() + limit
        while time.time() < end:
            line = self.next(end - time.time())
            if line is None:
                return False
            if line == wanted:
                return True
        return False


def start_bus(work):
    bus = subprocess.Popen(["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                            "--print-address=1"], stdout=subprocess.PIPE)
    return bus, Lines(bus).next().strip()


def ask(watcher, lines, command):
    watcher.stdin.write((command + "\n").encode())
    watcher.stdin.flush()
    out = []
    while True:
        line = lines.next()
        if line is None or line in ("end", "clicked", "no such item") or line.startswith("error"):
            return out + ([line] if line else [])
        out.append(line)


def wait_menu(watcher, lines, wanted, limit=10.0):
    end, menu = time.time() + limit, []
    while time.time() < end:
        menu = ask(watcher, lines, "show")
        if all(w in menu for w in wanted):
            return True, menu
        time.sleep(0.3)
    return False, menu


procs = []
try:
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), HOME=work, NO_AT_BRIDGE="1")

        # A bus with a tray host.
        bus, address = start_bus(work)
        procs.append(bus)
        watcher = subprocess.Popen([watcher_bin, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        procs.append(watcher)
        wlines = Lines(watcher)
        check("the stand-in tray host is on the bus", wlines.until("ready"))
        probe = subprocess.Popen([probe_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 env=dict(env, DBUS_SESSION_BUS_ADDRESS=address))
        procs.append(probe)
        plines = Lines(probe)
        check("the icon registers with the tray host", wlines.until("registered", 15))
        check("the icon counts as reachable", plines.until("reachable", 15))
        ok, menu = wait_menu(watcher, wlines, ["status Active", "icon velotrix-waiting",
                                               "item Waiting for work (disabled)",
                                               "item Today: 0 chunks, 0 frames (disabled)", "item Pause sharing",
                                               "item Open Velotrix", "item Quit"])
        check("the menu says the state and today's tally", ok, menu)
        icons = os.path.join(env["XDG_DATA_HOME"], "app.velotrix.desktop", "status-icons", "hicolor", "scalable",
                             "status")
        check("the three looks are in the icon folder", sorted(os.listdir(icons)) ==
              ["velotrix-paused.svg", "velotrix-rendering.svg", "velotrix-waiting.svg"] if os.path.isdir(icons)
              else False, icons)

        probe.stdin.write("look rendering Rendering chunk 01 of a renter’s job (frames 1–2) · 0/2 frames\n".encode())
        probe.stdin.flush()
        ok, menu = wait_menu(watcher, wlines, ["icon velotrix-rendering",
                                               "item Rendering chunk 01 of a renter’s job (frames 1–2) · 0/2 frames (disabled)"])
        check("a new state reaches the icon and its menu", ok, menu)

        check("Pause is chosen", ask(watcher, wlines, "click Pause sharing")[-1:] == ["clicked"])
        check("the program hears Pause", plines.until("pause true"))
        ok, menu = wait_menu(watcher, wlines, ["item Resume sharing"])
        check("Pause becomes Resume", ok, menu)
        ask(watcher, wlines, "click Resume sharing")
        check("the program hears Resume", plines.until("pause false"))
        ask(watcher, wlines, "click Open Velotrix")
        check("the program hears Open", plines.until("open"))
        ask(watcher, wlines, "click Quit")
        check("the program hears Quit", plines.until("quit"))
        try:
            code = probe.wait(timeout=10)
        except subprocess.TimeoutExpired:
            code = None
        check("Quit ends it", code == 0, code)

        # A bus without a tray host: the icon never counts as reachable.
        lone_bus, lone_address = start_bus(work)
        procs.append(lone_bus)
        lone = subprocess.Popen([probe_bin], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                env=dict(env, DBUS_SESSION_BUS_ADDRESS=lone_address))
        procs.append(lone)
        check("without a tray host the icon is not reachable", not Lines(lone).until("reachable", 4))
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()

sys.exit(1 if failures else 0)
