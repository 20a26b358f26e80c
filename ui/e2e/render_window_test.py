#!/usr/bin/env python3
"""End-to-end render through the real desktop window: the local marketplace stand-in, a local seller
rendering with this machine's Blender, and the program's window under Xvfb driven by WebKitWebDriver.
The user signs in, chooses a tiny .blend through the native picker (answered from the automation
picker queue), approves the plan, picks the output folder, and the frames land there. A second scene
whose frames are too small to count shows the missing-frames note.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/render_window_test.py \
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
import urllib.request

UI_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RENDER_LIMIT = 420.0

# A tiny Cycles scene of two frames: cheap to render on a CPU, and well above the 256 bytes a
# downloaded frame must have.
MAKE_SCENE = """
import bpy, sys
path, width, height = sys.argv[-3], int(sys.argv[-2]), int(sys.argv[-1])
s = bpy.context.scene
s.render.engine = 'CYCLES'
s.cycles.device = 'CPU'
s.cycles.samples = 4
s.cycles.use_denoising = False
s.cycles.use_adaptive_sampling = False
s.render.resolution_x = width
s.render.resolution_y = height
s.render.resolution_percentage = 100
s.frame_start = 1
s.frame_end = 2
bpy.ops.wm.save_as_mainfile(filepath=path)
"""

# Stands in for Blender on the second seller: writes each frame of the range as a few bytes, as a
# broken renderer would.
STUB_BLENDER = """#!/usr/bin/env python3
import sys
a = sys.argv
out, first, last = a[a.index("-o") + 1], int(a[a.index("-s") + 1]), int(a[a.index("-e") + 1])
for f in range(first, last + 1):
    with open(out.replace("####", "%04d" % f) + ".png", "wb") as png:
        png.write(b"\\x89PNG too small")
"""


from window_harness import CorsRepair, Driver, Failures, SpaHandler, free_port, serve, wait_for


def post_json(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"content-type": "application/json", "apikey": "devmarket-anon-key"})
    with urllib.request.urlopen(req, timeout=30) as resp:
        return json.loads(resp.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--devmarket", required=True)
    ap.add_argument("--driver", default="WebKitWebDriver")
    ap.add_argument("--blender", default=shutil.which("blender") or "blender")
    ap.add_argument("--artifacts", default=os.path.join(UI_DIR, "test-artifacts"))
    opts = ap.parse_args()
    missing = [what for what, ok in (
        (opts.binary, os.access(opts.binary, os.X_OK)),
        (opts.devmarket, os.access(opts.devmarket, os.X_OK)),
        (opts.driver, shutil.which(opts.driver) is not None),
        (opts.blender, shutil.which(opts.blender) is not None),
        ("npx", shutil.which("npx") is not None),
    ) if not ok]
    if missing:
        print("SKIP render end-to-end: missing " + ", ".join(missing))
        return 0
    if not os.environ.get("DISPLAY"):
        print("SKIP render end-to-end: no display (run under xvfb-run)")
        return 0
    os.makedirs(opts.artifacts, exist_ok=True)
    shot = lambda name: os.path.join(opts.artifacts, name)

    root = tempfile.mkdtemp(prefix="vx-render-e2e-")
    env = dict(os.environ)
    for sub in ("run", "home", "data", "config", "cache", "market", "bin", "seller-work", "ui-dist"):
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
    env.pop("VELOTRIX_BLENDER", None)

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
        # Scenes first: Blender's start-up is the slowest part of the set-up.
        scene = os.path.join(root, "tiny.blend")
        subprocess.run([opts.blender, "-b", "--factory-startup", "--python-expr", MAKE_SCENE, "--",
                        scene, "64", "48"], env=env, check=True, capture_output=True, timeout=180)

        # The stand-in, on a port the UI build is told about.
        port = free_port()
        api = f"http://127.0.0.1:{port}"
        market_dir = os.path.join(root, "market")
        market = start("devmarket", [opts.devmarket, "--port", str(port), "--data", market_dir,
                                     "--token-lifetime", "86400"], env)
        wait_for("the stand-in", lambda: market.poll() is None and
                 "listening on" in open(os.path.join(root, "devmarket.log")).read(), limit=60)
        with open(os.path.join(market_dir, "demo-credentials.json")) as f:
            accounts = json.load(f)
        proxy = serve(type("Repair", (CorsRepair,), {"upstream": ("127.0.0.1", port)}))
        servers.append(proxy)
        api = f"http://127.0.0.1:{proxy.server_address[1]}"

        # A seller on this machine. Without a real NVIDIA card it reports a stand-in one and renders
        # on the CPU.
        seller_env = dict(env)
        if subprocess.run(["sh", "-c", "nvidia-smi -L"], capture_output=True).returncode != 0:
            fake = os.path.join(root, "bin", "nvidia-smi")
            with open(fake, "w") as f:
                f.write('#!/bin/sh\necho "NVIDIA GeForce RTX 4070, 12282, 552.22"\n')
            os.chmod(fake, 0o755)
            seller_env["PATH"] = os.path.join(root, "bin") + os.pathsep + env.get("PATH", "")
        seller = accounts["seller"]
        seller_token = post_json(f"{api}/auth/v1/token?grant_type=password",
                                 {"email": seller["email"], "password": seller["password"]})["access_token"]
        seller_argv = [opts.binary, "seller", "--api", api, "--token", seller_token,
                       "--work", os.path.join(root, "seller-work")]
        real_seller = start("seller", seller_argv, seller_env)

        # The pages, built against this stand-in and served to the window as its development URL.
        dist = os.path.join(root, "ui-dist")
        build_env = dict(env, VITE_API_BASE=api, VITE_SUPABASE_URL=api, VITE_SITE=api,
                         VITE_SUPABASE_ANON_KEY="devmarket-anon-key", HOME=os.environ.get("HOME", "/root"))
        subprocess.run(["npx", "vite", "build", "--outDir", dist, "--emptyOutDir", "--logLevel", "warn"],
                       cwd=UI_DIR, env=build_env, check=True, timeout=600)
        httpd = serve(functools.partial(SpaHandler, directory=dist))
        servers.append(httpd)
        pages = f"http://127.0.0.1:{httpd.server_address[1]}/"

        # The native pickers answer from this queue, in order: the scene, then the output folder,
        # then the second run's scene and folder.
        out_dir = os.path.join(root, "frames")
        out_dir_2 = os.path.join(root, "frames-stamp")
        picks = os.path.join(root, "picks")
        with open(picks, "w") as f:
            f.write("\n".join([scene, out_dir, scene, out_dir_2]) + "\n")
        window_env = dict(env, VELOTRIX_DEV_URL=pages, VELOTRIX_TEST_PICKS=picks)

        driver_port = free_port()
        start("webdriver", [opts.driver, f"--port={driver_port}", "--host=127.0.0.1"], window_env)
        d = Driver(f"http://127.0.0.1:{driver_port}")
        wait_for("WebDriver", lambda: d.call("GET", "/status", timeout=2)["value"]["ready"])
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": os.path.abspath(opts.binary), "args": []}}}}
        d.session = d.call("POST", "/session", caps, timeout=120)["value"]["sessionId"]
        d.s("POST", "/window/rect", {"width": 1280, "height": 900})

        # Sign in as the stand-in's demo renter.
        wait_for("the sign-in form", lambda: d.script("return !!document.querySelector('input[type=email]')"),
                 limit=60)
        demo = accounts["demo"]
        d.type_into("input[type=email]", demo["email"])
        d.type_into("input[type=password]", demo["password"])
        d.click("button[type=submit]")
        wait_for("the application", lambda: d.script("return !!document.querySelector('a[href=\"/render\"]')"),
                 limit=60)
        d.click('a[href="/render"]')
        wait_for("the render screen", lambda: "Drop a scene. We handle the rest." in d.text())
        d.screenshot(shot("render-01-empty.png"))

        # Choosing the file: the window reads it with Blender, then plans.
        d.click(".dropzone")
        wait_for("the reading stage", lambda: "Reading the scene…" in d.text() or
                           "tiny.blend" in d.text(), limit=30)
        if "Reading the scene…" in d.text():
            d.screenshot(shot("render-02-reading.png"))
        wait_for("the plan", lambda: "Approve & render" in d.text(), limit=120)
        text = d.text()
        d.screenshot(shot("render-03-ready.png"))
        failures.check("scene card read from the file", all(t in text for t in
                       ("tiny.blend", "read from file", "1–2 (2)", "64 × 48", "8 GB VRAM")), text)
        failures.check("plan within budget", "within budget" in text, text)

        # Approving: the folder comes from the picker, the job runs on the local seller.
        d.click_button("Approve & render")
        wait_for("the run", lambda: any(t in d.text() for t in ("Sending to GPUs…", "Rendering…")), limit=60)
        wait_for("rendering", lambda: "Rendering…" in d.text() or "✓ Rendered" in d.text(), limit=120)
        if "Rendering…" in d.text():
            d.screenshot(shot("render-04-rendering.png"))
        wait_for("the finished run", lambda: "✓ Rendered" in d.text() or "Try another file" in d.text(),
                 limit=RENDER_LIMIT, step=1.0)
        text = d.text()
        d.screenshot(shot("render-05-done.png"))
        failures.check("done view counts every frame", "✓ Rendered 2/2 frames" in text, text)
        failures.check("done view names the folder", f"saved to {out_dir}" in text and "missing" not in text, text)
        frames = sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []
        failures.check("every frame is in the chosen folder", frames == ["frame_0001.png", "frame_0002.png"], frames)
        sizes = [os.path.getsize(os.path.join(out_dir, f)) for f in frames]
        failures.check("frames are real images", all(s > 256 for s in sizes), sizes)

        # A seller whose frames are too small to count: the done view says they are missing.
        real_seller.terminate()
        real_seller.wait(timeout=30)
        stub = os.path.join(root, "bin", "stub-blender")
        with open(stub, "w") as f:
            f.write(STUB_BLENDER)
        os.chmod(stub, 0o755)
        start("stub-seller", seller_argv, dict(seller_env, VELOTRIX_BLENDER=stub))
        d.click_button("Render another")
        d.click(".dropzone")
        wait_for("the second plan", lambda: "Approve & render" in d.text(), limit=120)
        d.click_button("Approve & render")
        wait_for("the second run", lambda: "✓ Rendered" in d.text() or "Try another file" in d.text(),
                 limit=RENDER_LIMIT, step=1.0)
        text = d.text()
        d.screenshot(shot("render-06-missing.png"))
        failures.check("missing frames are reported",
                       "✓ Rendered 0/2 frames" in text and
                       " · 2 frame(s) missing — re-render to fill gaps" in text, text)
    except Exception as e:
        failures.check("end-to-end run", False, repr(e))
        if d and d.session:
            try:
                d.screenshot(shot("render-failure.png"))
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
    print("all render end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
