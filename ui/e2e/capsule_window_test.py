#!/usr/bin/env python3
"""End-to-end capsule rental through the real desktop window. A capsule session is rented from the
local marketplace stand-in; its "GPU" is a real OpenSSH server on loopback, in a mount namespace of
its own with a test folder at /workspace, reached through a fake tunnel client. In the window the
renter reattaches the session from the sessions screen and presses "Save snapshot & release": the
program measures /workspace over SSH, has the machine stream a tar of it to the stand-in's https
storage part by part, has the snapshot verified, and only then releases the GPU.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/capsule_window_test.py \
        --binary build/velotrix --devmarket build/devmarket \
        --machine build/src/remote/velotrix_test_machine

Screenshots of every stage go to ui/test-artifacts/ (or --artifacts)."""

import argparse
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from window_harness import CorsRepair, Driver, Failures, SpaHandler, free_port, serve, wait_for

UI_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SNAPSHOT_LIMIT = 240.0

# Makes the SSH client read the configuration the program writes under $HOME, as it reads the
# account's own home folder on a real machine.
SSH_WRAPPER = '#!/bin/sh\nexec /usr/bin/ssh -F "$HOME/.ssh/config" "$@"\n'

# A tunnel client that is installed but cannot reach the machine.
BROKEN_TUNNEL = ('#!/bin/sh\nif [ "$1" = "--version" ]; then echo "cloudflared version test"; exit 0; fi\n'
                 'echo "failed to connect to origin" >&2\nexit 1\n')


def api_call(api, method, path, token=None, body=None):
    headers = {"content-type": "application/json", "apikey": "devmarket-anon-key"}
    if token:
        headers["authorization"] = "Bearer " + token
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(api + path, data=data, method=method, headers=headers)
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read() or b"null")


def write_executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--devmarket", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--artifacts", default=os.path.join(UI_DIR, "test-artifacts"))
    opts = ap.parse_args()
    missing = [what for what, ok in (
        (opts.binary, os.access(opts.binary, os.X_OK)),
        (opts.devmarket, os.access(opts.devmarket, os.X_OK)),
        (opts.machine, os.access(opts.machine, os.X_OK)),
        (opts.driver, shutil.which(opts.driver) is not None),
        ("/usr/bin/ssh", os.access("/usr/bin/ssh", os.X_OK)),
        ("socat", shutil.which("socat") is not None),
        ("npx", shutil.which("npx") is not None),
    ) if not ok]
    if missing:
        print("SKIP capsule end-to-end: missing " + ", ".join(missing))
        return 0
    if not os.environ.get("DISPLAY"):
        print("SKIP capsule end-to-end: no display (run under xvfb-run)")
        return 0
    os.makedirs(opts.artifacts, exist_ok=True)
    shot = lambda name: os.path.join(opts.artifacts, name)

    root = tempfile.mkdtemp(prefix="vx-capsule-e2e-")
    env = dict(os.environ)
    for sub in ("run", "home", "data", "config", "cache", "market", "bin", "workspace", "ui-dist"):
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

    procs = []
    logs = []
    failures = Failures()
    d = None
    servers = []
    machine = None

    def start(name, argv, proc_env, **kw):
        log = open(os.path.join(root, name + ".log"), "w")
        logs.append((name, log.name))
        p = subprocess.Popen(argv, env=proc_env, stdout=kw.pop("stdout", log), stderr=log, **kw)
        procs.append(p)
        return p

    try:
        # The stand-in, fast to boot, behind the header-repairing proxy the pages talk to.
        port = free_port()
        market_dir = os.path.join(root, "market")
        market = start("devmarket", [opts.devmarket, "--port", str(port), "--data", market_dir,
                                     "--boot-seconds", "1", "--token-lifetime", "86400"], env)
        wait_for("the stand-in", lambda: market.poll() is None and
                 "listening on" in open(os.path.join(root, "devmarket.log")).read(), limit=60)
        with open(os.path.join(market_dir, "demo-credentials.json")) as f:
            demo = json.load(f)["demo"]
        proxy = serve(type("Repair", (CorsRepair,), {"upstream": ("127.0.0.1", port)}))
        servers.append(proxy)
        api = f"http://127.0.0.1:{proxy.server_address[1]}"

        # The capsule rental, made as another of the renter's devices would make it.
        token = api_call(api, "POST", "/auth/v1/token?grant_type=password", body={
            "email": demo["email"], "password": demo["password"]})["access_token"]
        session_id = f"capsule-{int(time.time() * 1000)}"
        started = api_call(api, "POST", "/sessions/start", token, {
            "sessionId": session_id, "sellerId": "auto", "mode": "capsule", "capsuleName": "e2e workspace"})
        capsule_id = started["capsule"]["capsuleId"]
        ready = wait_for("the capsule to be ready", lambda: (lambda s: s if s.get("ready") else None)(
            api_call(api, "GET", f"/sessions/{session_id}", token)), limit=30)

        # The rented machine accepts the session's key; its /workspace holds a little of everything
        # and more than one 5 MiB part of data.
        key_file = os.path.join(root, "session_key")
        with open(key_file, "w", opener=lambda p, f: os.open(p, f, 0o600)) as f:
            f.write(ready["ssh"]["privateKey"])
        public_key = os.path.join(root, "session_key.pub")
        with open(public_key, "w") as f:
            f.write(subprocess.run(["ssh-keygen", "-y", "-f", key_file], check=True, capture_output=True,
                                   text=True).stdout)
        workspace = os.path.join(root, "workspace")
        os.makedirs(os.path.join(workspace, "notebooks"))
        with open(os.path.join(workspace, "notebooks", "train.py"), "w") as f:
            f.write("print('training')\n")
        with open(os.path.join(workspace, "weights.bin"), "wb") as f:
            f.write(os.urandom(7 * 1024 * 1024))
        bin_dir = os.path.join(root, "bin")
        cert = os.path.join(market_dir, "tls-cert.pem")
        machine = start("machine", [opts.machine, "--dir", os.path.join(root, "sshd"), "--authorized-key", public_key,
                                    "--workspace", workspace, "--cloudflared-bin", bin_dir,
                                    "--env", "CURL_CA_BUNDLE=" + cert, "--env", "SSL_CERT_FILE=" + cert],
                        env, stdout=subprocess.PIPE, text=True)
        first = machine.stdout.readline()
        if machine.poll() == 77 or (not first and machine.wait(timeout=10) == 77):
            print("SKIP capsule end-to-end: " + open(os.path.join(root, "machine.log")).read().strip())
            return 0
        if not first.startswith("port "):
            raise AssertionError("the test machine did not start")
        write_executable(os.path.join(bin_dir, "ssh"), SSH_WRAPPER)

        # The pages, built against this stand-in and served to the window as its development URL.
        dist = os.path.join(root, "ui-dist")
        build_env = dict(env, VITE_API_BASE=api, VITE_SUPABASE_URL=api, VITE_SITE=api,
                         VITE_SUPABASE_ANON_KEY="devmarket-anon-key", HOME=os.environ.get("HOME", "/root"))
        subprocess.run(["npx", "vite", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"],
                       cwd=UI_DIR, env=build_env, check=True, timeout=600)
        httpd = serve(functools.partial(SpaHandler, directory=dist))
        servers.append(httpd)
        pages = f"http://127.0.0.1:{httpd.server_address[1]}/"

        window_env = dict(env, VELOTRIX_DEV_URL=pages, PATH=bin_dir + os.pathsep + env.get("PATH", ""))
        driver_port = free_port()
        start("webdriver", [opts.driver, f"--port={driver_port}", "--host=127.0.0.1"], window_env)
        d = Driver(f"http://127.0.0.1:{driver_port}")
        wait_for("WebDriver", lambda: d.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(opts.binary), "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["value"]["sessionId"]
        d.s("POST", "/window/rect", {"width": 1280, "height": 900})

        wait_for("the sign-in form", lambda: d.script("return !!document.querySelector('input[type=email]')"),
                 limit=60)
        d.type_into("input[type=email]", demo["email"])
        d.type_into("input[type=password]", demo["password"])
        d.click("button[type=submit]")
        wait_for("the application", lambda: d.script("return !!document.querySelector('a[href=\"/sessions\"]')"),
                 limit=60)

        # The running capsule is listed and reattaches as a capsule.
        d.click('a[href="/sessions"]')
        wait_for("the running capsule", lambda: d.script(
            "return [...document.querySelectorAll('[data-testid=running-card]')]"
            ".some(c => c.textContent.includes('Capsule'))"), limit=30)
        d.screenshot(shot("capsule-01-sessions.png"))
        d.click_button("Reattach →")
        wait_for("the live capsule", lambda: "Save snapshot & release" in d.text(), limit=60)
        text = d.text()
        d.screenshot(shot("capsule-02-live.png"))
        failures.check("live capsule view", all(t in text for t in (
            "Session live", "Native Capsule", "Persistent /workspace attached to",
            "Files under /workspace will be snapshotted before release.", f"session {session_id}")), text)
        failures.check("no pause for a capsule", "Pause GPU" not in text, text)

        # With the tunnel down the snapshot cannot start: nothing is released, and the panel offers a
        # retry and a release without saving.
        tunnel = os.path.join(bin_dir, "cloudflared")
        os.rename(tunnel, tunnel + ".up")
        write_executable(tunnel, BROKEN_TUNNEL)
        d.click_button("Save snapshot & release")
        wait_for("the failed snapshot", lambda: "Snapshot was not promoted." in d.text(), limit=120)
        text = d.text()
        d.screenshot(shot("capsule-03-snapshot-failed.png"))
        failures.check("failed snapshot keeps the GPU", "Session live" in text and "Release without saving" in text
                       and "Save snapshot & release" in text, text)
        failures.check("the GPU stays rented", api_call(api, "GET", f"/sessions/{session_id}", token)["active"], "")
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
        failures.check("the streaming stage was shown",
                       "Streaming /workspace from the GPU to encrypted object storage…" in seen, sorted(seen))

        # The stand-in promoted the snapshot only after checking every part against the reported size
        # and digest; the session is over, and the capsule's next rental restores it.
        status = api_call(api, "GET", f"/sessions/{session_id}", token)
        failures.check("the GPU was released", status["status"] == "ended" and not status["active"], status)
        again = api_call(api, "POST", "/sessions/start", token, {
            "sessionId": session_id + "-next", "sellerId": "auto", "mode": "capsule", "capsuleId": capsule_id})
        failures.check("the next rental restores the snapshot", bool(again["capsule"]["restoredSnapshotId"]), again)
        api_call(api, "POST", f"/sessions/{session_id}-next/end", token, {})
        leftovers = [p for p in ("velotrix-capsule-upload.part", "velotrix-capsule-upload.headers")
                     if os.path.exists(os.path.join(root, "sshd", "root", "upper", "tmp", p))]
        failures.check("no scratch file left on the machine", not leftovers, leftovers)
    except Exception as e:
        failures.check("end-to-end run", False, repr(e))
        if d and d.session:
            try:
                d.screenshot(shot("capsule-failure.png"))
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
                p.wait(timeout=15)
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
    print("all capsule end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
