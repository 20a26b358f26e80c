#!/usr/bin/env python3
"""Renting GPUs through the real desktop window against the local marketplace stand-in. The rented
"GPU" is a real OpenSSH server on loopback, in a mount namespace of its own with a test folder at
/workspace, reached through a fake tunnel client.

1. A remote session for "Terminal (SSH)" from the Connect screen: the program writes the SSH host
   entry and key, and the command it shows logs into the machine.
2. A capsule rented elsewhere (through the API) is reattached from the sessions screen, and "Save
   snapshot & release" measures /workspace over SSH, has the machine stream a tar of it to the
   stand-in's https storage part by part, has the snapshot verified, and only then releases the GPU.
3. Closing the window as a user does (the window manager's close) while a JupyterLab rental is
   live asks "1 GPU is still running and billing …"; "Release and close" releases it at the
   stand-in and only then ends the program.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/rent_window_test.py \
        --binary build/velotrix --devmarket build/devmarket \
        --machine build/src/remote/velotrix_test_machine

Screenshots of every stage go to ui/test-artifacts/ (or --artifacts)."""

import ctypes
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

from window_harness import SkipRun, WindowRun, arguments, market_call, wait_for

SNAPSHOT_LIMIT = 240.0

# Makes the SSH client read the configuration the program writes under $HOME, as it reads the
# account's own home folder on a real machine.
SSH_WRAPPER = '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n'

# A tunnel client that is installed but cannot reach the machine.
BROKEN_TUNNEL = ('#!/bin/sh\nif [ "$1" = "--version" ]; then echo "cloudflared version test"; exit 0; fi\n'
                 'echo "failed to connect to origin" >&2\nexit 1\n')


def authorize(run, api, token, session_id):
    """Lets the session's key into the machine, as the marketplace does on a real rental."""
    details = market_call(api, "GET", f"/sessions/{session_id}", token)
    key_file = run.path(f"{session_id}.key")
    with open(key_file, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
        f.write(details["ssh"]["privateKey"])
    public = subprocess.run(["ssh-keygen", "-y", "-f", key_file], check=True, capture_output=True, text=True).stdout
    with open(run.path("sshd", "authorized_keys"), "a") as f:
        f.write(public)


def ssh_session(run, d, api, token):
    """Connect → Terminal (SSH), then log in with the command the panel shows."""
    shot, check = run.shot, run.check
    d.click('a[href="/ai"]')
    wait_for("the Connect screen", lambda: "Search GPUs" in d.text(), limit=30)
    d.script("""
const region = [...document.querySelectorAll('label')].find(l => l.firstChild.textContent.trim() === 'Region');
const select = region.querySelector('select');
Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'any');
select.dispatchEvent(new Event('change', {bubbles: true}));""")
    d.click_button("Search GPUs")
    wait_for("the offers", lambda: "Configure" in d.text(), limit=30)
    d.script("[...document.querySelectorAll('button.card')].find(b => b.textContent.includes('RTX 4080 SUPER')).click()")
    # The app list comes from the tool search; Terminal (SSH) is there once ssh is found.
    wait_for("the Terminal (SSH) app", lambda: d.script(
        "const b = [...document.querySelectorAll('button.card')].find(b => b.textContent.includes('Terminal (SSH)'));"
        "if (!b || b.disabled) return false; b.click(); return true;"), limit=60)
    wait_for("the SSH connect button", lambda: "Connect → Terminal (SSH)" in d.text(), limit=10)
    d.click_button("Connect → Terminal (SSH)")
    wait_for("the live session", lambda: "Session live" in d.text(), limit=60)
    session_id = re.search(r"session (nb-\d+)", d.text()).group(1)
    authorize(run, api, token, session_id)
    # The first attach may have run before the key was in place; "Reopen" attaches again.
    wait_for("the first attach", lambda: "Preparing SSH access…" not in d.text(), limit=120)
    if "Ready — run: ssh " not in d.text():
        d.click_button("Reopen Terminal (SSH)")
    alias = wait_for("the SSH command", lambda: (lambda m: m and m.group(1))(
        re.search(r"Ready — run: ssh (\S+)", d.text())), limit=120)
    d.screenshot(shot("rent-window-01-ssh-ready.png"))
    login = subprocess.run(["ssh", "-o", "BatchMode=yes", alias, "cat", "/workspace/notebooks/train.py"],
                           env=run.window_env, capture_output=True, text=True, timeout=60)
    check("the shown command logs into the rented machine", login.stdout == "print('training')\n",
          f"{login.returncode}: {login.stdout!r} {login.stderr[-500:]!r}")
    d.click_button("End session")
    wait_for("the wizard after the release", lambda: "Connect → Terminal (SSH)" in d.text(), limit=60)
    status = market_call(api, "GET", f"/sessions/{session_id}", token)
    check("the SSH session was released", status["status"] == "ended", status)


class ClientMessage(ctypes.Structure):
    """XClientMessageEvent, padded to the size of an XEvent."""
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_like_the_user(title):
    """Asks the top-level window named TITLE to close, as a window manager's close button does
    (WM_DELETE_WINDOW), so the program's own close handling runs."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    found = [m for m in re.finditer(r"(0x[0-9a-f]+) \"" + re.escape(title) + r"\": .*?(\d+)x(\d+)\+", tree)
             if int(m.group(2)) >= 400]
    if not found:
        raise AssertionError("no window named " + title)
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    window = int(found[0].group(1), 16)
    event = ClientMessage(type=33, send_event=1, window=window, format=32,
                          message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0))
    event.l[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def close_with_live_rental(run, d, api, token):
    """A JupyterLab rental goes live; closing the window asks, and "Release and close" releases it
    before the program ends."""
    shot, check = run.shot, run.check
    d.click('a[href="/ai"]')
    wait_for("the Connect screen", lambda: "Search GPUs" in d.text(), limit=30)
    d.script("""
const region = [...document.querySelectorAll('label')].find(l => l.firstChild.textContent.trim() === 'Region');
const select = region.querySelector('select');
Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, 'any');
select.dispatchEvent(new Event('change', {bubbles: true}));""")
    d.click_button("Search GPUs")
    wait_for("the offers", lambda: "Configure" in d.text(), limit=30)
    d.script("[...document.querySelectorAll('button.card')].find(b => b.textContent.includes('RTX 4080 SUPER')).click()")
    d.script("[...document.querySelectorAll('button.card')].find(b => b.textContent.includes('JupyterLab')).click()")
    wait_for("the JupyterLab connect button", lambda: "Connect → JupyterLab" in d.text(), limit=10)
    d.click_button("Connect → JupyterLab")
    wait_for("the live session", lambda: "Session live" in d.text(), limit=60)
    session_id = re.search(r"session (nb-\d+)", d.text()).group(1)
    # The page has told the window to ask once the rental counts as running.
    time.sleep(1)

    close_like_the_user("Velotrix")
    question = wait_for("the close question", lambda: (lambda m: m and m.group(0))(
        re.search(r"1 GPU is still running and billing \$\d+\.\d\d/hr\.", d.text())), limit=30)
    text = d.text()
    d.screenshot(shot("rent-window-02-close-question.png"))
    check("the close question offers its three answers",
          all(t in text for t in ("Release and close", "Keep running and close", "Cancel")), text)
    check("the window stays while it asks", market_call(api, "GET", f"/sessions/{session_id}", token)["active"],
          question)

    d.click_button("Release and close")

    def program_gone():
        try:
            d.script("return 1")
            return False
        except Exception:
            return True

    wait_for("the program to end after the release", program_gone, limit=60)
    status = market_call(api, "GET", f"/sessions/{session_id}", token)
    check("nothing bills at the stand-in after \"Release and close\"",
          status["status"] == "ended" and not status["active"], status)
    live = [s for s in market_call(api, "GET", "/sessions?limit=50", token)["sessions"] if s.get("active")]
    check("no rental of the account is left running", not live, live)


def rent_run(run):
    shot, check = run.shot, run.check
    # The stand-in, fast to boot.
    api = run.start_market("--boot-seconds", "1")
    demo = run.accounts["demo"]

    # The capsule rental, made as another of the renter's devices would make it.
    token = market_call(api, "POST", "/auth/v1/token?grant_type=password", body={
        "email": demo["email"], "password": demo["password"]})["access_token"]
    session_id = f"capsule-{int(time.time() * 1000)}"
    started = market_call(api, "POST", "/sessions/start", token, {
        "sessionId": session_id, "sellerId": "auto", "mode": "capsule", "capsuleName": "e2e workspace"})
    capsule_id = started["capsule"]["capsuleId"]
    ready = wait_for("the capsule to be ready", lambda: (lambda s: s if s.get("ready") else None)(
        market_call(api, "GET", f"/sessions/{session_id}", token)), limit=30)

    # The rented machine accepts the session's key; its /workspace holds a little of everything
    # and more than one 5 MiB part of data.
    key_file = run.path("session_key")
    with open(key_file, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
        f.write(ready["ssh"]["privateKey"])
    public_key = run.path("session_key.pub")
    with open(public_key, "w") as f:
        f.write(subprocess.run(["ssh-keygen", "-y", "-f", key_file], check=True, capture_output=True,
                               text=True).stdout)
    workspace = run.path("workspace")
    os.makedirs(os.path.join(workspace, "notebooks"))
    with open(os.path.join(workspace, "notebooks", "train.py"), "w") as f:
        f.write("print('training')\n")
    with open(os.path.join(workspace, "weights.bin"), "wb") as f:
        f.write(os.urandom(7 * 1024 * 1024))
    bin_dir = run.path("bin")
    cert = os.path.join(run.market_dir, "tls-cert.pem")
    machine = run.start("machine", [run.opts.machine, "--dir", run.path("sshd"), "--authorized-key", public_key,
                                    "--workspace", workspace, "--cloudflared-bin", bin_dir,
                                    "--env", "CURL_CA_BUNDLE=" + cert, "--env", "SSL_CERT_FILE=" + cert],
                        run.env, stdout=subprocess.PIPE, text=True)
    first = machine.stdout.readline()
    if not first and machine.wait(timeout=10) == 77:
        raise SkipRun(open(run.path("machine.log")).read().strip())
    if not first.startswith("port "):
        raise AssertionError("the test machine did not start")
    run.write_tool("ssh", SSH_WRAPPER)
    # JupyterLab is not packaged for this system: the window finds it (a module of Python) through
    # a python3 that says it has it and hands everything else to the real one.
    real_python = shutil.which("python3", path=run.env["PATH"])
    run.write_tool("python3", '#!/bin/sh\ncase "$2" in "import jupyterlab;"*) echo ok; exit 0;; esac\n'
                              f'exec {shlex.quote(real_python)} "$@"\n')

    run.window_env = dict(run.env, PATH=bin_dir + os.pathsep + run.env["PATH"])
    d = run.open_window(run.window_env)
    run.sign_in(demo, 'a[href="/sessions"]')

    ssh_session(run, d, api, token)

    # The running capsule is listed and reattaches as a capsule.
    d.click('a[href="/sessions"]')
    # The list refreshes every few seconds; the SSH session ended just before.
    wait_for("the running capsule alone", lambda: d.script(
        "const cards = [...document.querySelectorAll('[data-testid=running-card]')];"
        "return cards.length === 1 && cards[0].textContent.includes('Capsule')"), limit=30)
    d.screenshot(shot("capsule-01-sessions.png"))
    d.click_button("Reattach →")
    wait_for("the live capsule", lambda: "Save snapshot & release" in d.text(), limit=60)
    text = d.text()
    d.screenshot(shot("capsule-02-live.png"))
    check("live capsule view", all(t in text for t in (
        "Session live", "Native Capsule", "Persistent /workspace attached to",
        "Files under /workspace will be snapshotted before release.", f"session {session_id}")), text)
    check("no pause for a capsule", "Pause GPU" not in text, text)

    # With the tunnel down the snapshot cannot start: nothing is released, and the panel offers a
    # retry and a release without saving.
    tunnel = os.path.join(bin_dir, "cloudflared")
    os.rename(tunnel, tunnel + ".up")
    run.write_tool("cloudflared", BROKEN_TUNNEL)
    d.click_button("Save snapshot & release")
    wait_for("the failed snapshot", lambda: "Snapshot was not promoted." in d.text(), limit=120)
    text = d.text()
    d.screenshot(shot("capsule-03-snapshot-failed.png"))
    check("failed snapshot keeps the GPU", "Session live" in text and "Release without saving" in text
          and "Save snapshot & release" in text, text)
    check("the GPU stays rented", market_call(api, "GET", f"/sessions/{session_id}", token)["active"], "")
    os.replace(tunnel + ".up", tunnel)

    # Save and release: every stage runs against the machine and the stand-in's storage.
    d.click_button("Save snapshot & release")
    seen = set()

    def released():
        t = d.text()
        for stage in ("Checking /workspace before streaming the snapshot…",
                      "Authorizing a size-bounded multipart snapshot…",
                      "Streaming /workspace from the GPU to encrypted object storage…",
                      "Verifying snapshot before releasing the GPU…",
                      "Snapshot saved. Releasing the GPU…"):
            if stage in t and stage not in seen:
                seen.add(stage)
                if stage.startswith("Streaming"):
                    d.screenshot(shot("capsule-04-streaming.png"))
        if "Snapshot was not promoted." in t or "Retry GPU release" in t:
            raise AssertionError("the snapshot failed: " + t)
        return "History" in t and "Save snapshot & release" not in t

    wait_for("the snapshot and the release", released, limit=SNAPSHOT_LIMIT, step=0.1)
    wait_for("the ended session in the history", lambda: d.script(
        "return [...document.querySelectorAll('[data-testid=history-row]')]"
        ".some(r => r.textContent.includes('Capsule') && r.textContent.includes('Ended'))"), limit=30)
    d.screenshot(shot("capsule-05-released.png"))
    check("the streaming stage was shown",
          "Streaming /workspace from the GPU to encrypted object storage…" in seen, sorted(seen))

    # The stand-in promoted the snapshot only after checking every part against the reported size
    # and digest; the session is over, and the capsule's next rental restores it.
    status = market_call(api, "GET", f"/sessions/{session_id}", token)
    check("the GPU was released", status["status"] == "ended" and not status["active"], status)
    again = market_call(api, "POST", "/sessions/start", token, {
        "sessionId": session_id + "-next", "sellerId": "auto", "mode": "capsule", "capsuleId": capsule_id})
    check("the next rental restores the snapshot", bool(again["capsule"]["restoredSnapshotId"]), again)
    market_call(api, "POST", f"/sessions/{session_id}-next/end", token, {})
    leftovers = [p for p in ("velotrix-capsule-upload.part", "velotrix-capsule-upload.headers")
                 if os.path.exists(run.path("sshd", "root", "upper", "tmp", p))]
    check("no scratch file left on the machine", not leftovers, leftovers)

    close_with_live_rental(run, d, api, token)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--machine", required=True)
    opts = ap.parse_args()
    run = WindowRun("renting", "rent-window", opts, needs=(
        (opts.machine, os.access(opts.machine, os.X_OK)),
        ("/usr/bin/ssh", os.access("/usr/bin/ssh", os.X_OK)),
        ("socat", shutil.which("socat") is not None),
    ))
    return run.run(rent_run)


if __name__ == "__main__":
    sys.exit(main())
