#!/usr/bin/env python3
"""End-to-end render through the real desktop window: the local marketplace stand-in, a local seller
rendering with this machine's Blender, and the program's window under Xvfb driven by WebKitWebDriver.
The user signs in, chooses a tiny .blend through the native picker (answered from the automation
picker queue), approves the plan, picks the output folder, leaves the screen while the job renders
and comes back to find it kept and resumed; the frames land in the folder and show as thumbnails. A
second scene whose frames are too small to count shows the missing-frames note.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/render_window_test.py \
        --binary build/velotrix --devmarket build/devmarket

Screenshots of every stage go to ui/test-artifacts/ (or --artifacts)."""

import os
import shutil
import subprocess
import sys

from window_harness import WindowRun, arguments, market_call, wait_for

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
if "-o" not in a:
    sys.exit(0)  # the seller's trial run in its sandbox
out, first, last = a[a.index("-o") + 1], int(a[a.index("-s") + 1]), int(a[a.index("-e") + 1])
for f in range(first, last + 1):
    with open(out.replace("####", "%04d" % f) + ".png", "wb") as png:
        png.write(b"\\x89PNG too small")
"""


def render_run(run):
    opts, shot, check = run.opts, run.shot, run.check
    # Scenes first: Blender's start-up is the slowest part of the set-up.
    scene = run.path("tiny.blend")
    subprocess.run([opts.blender, "-b", "--factory-startup", "--python-expr", MAKE_SCENE, "--",
                    scene, "64", "48"], env=run.env, check=True, capture_output=True, timeout=180)

    api = run.start_market()
    accounts = run.accounts

    # A seller on this machine. Without a real NVIDIA card it reports a stand-in one and renders
    # on the CPU.
    seller_env = dict(run.env)
    if shutil.which("nvidia-smi") is None or subprocess.run(["nvidia-smi", "-L"], capture_output=True).returncode != 0:
        run.write_tool("nvidia-smi", '#!/bin/sh\necho "NVIDIA GeForce RTX 4070, 12282, 552.22"\n')
        seller_env["PATH"] = run.path("bin") + os.pathsep + run.env["PATH"]
    seller = accounts["seller"]
    seller_token = market_call(api, "POST", "/auth/v1/token?grant_type=password",
                               body={"email": seller["email"], "password": seller["password"]})["access_token"]
    seller_env["VELOTRIX_TOKEN"] = seller_token
    seller_argv = [opts.binary, "seller", "--api", api, "--work", run.path("seller-work")]
    os.makedirs(run.path("seller-work"))
    real_seller = run.start("seller", seller_argv, seller_env)

    # The native pickers answer from this queue, in order: the scene, then the output folder,
    # then the second run's scene and folder.
    out_dir = run.path("frames")
    out_dir_2 = run.path("frames-stamp")
    picks = run.path("picks")
    with open(picks, "w") as f:
        f.write("\n".join([scene, out_dir, scene, out_dir_2]) + "\n")
    d = run.open_window(dict(run.env, VELOTRIX_TEST_PICKS=picks))

    # Sign in as the stand-in's demo renter.
    run.sign_in(accounts["demo"], 'a[href="/render"]')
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
    check("scene card read from the file", all(t in text for t in
          ("tiny.blend", "read from file", "1–2 (2)", "64 × 48", "8 GB VRAM")), text)
    check("plan within budget", "within budget" in text, text)

    # Approving: the folder comes from the picker, the job runs on the local seller.
    d.click_button("Approve & render")
    wait_for("the run", lambda: any(t in d.text() for t in ("Sending to GPUs…", "Rendering…")), limit=60)
    wait_for("rendering", lambda: "Rendering…" in d.text() or "Your renders" in d.text(), limit=120)
    if "Rendering…" in d.text():
        d.screenshot(shot("render-04-rendering.png"))

    # Leaving the screen while the job renders does not drop it: back on the screen, the job is
    # listed under "Your renders", goes on, and brings its frames home with thumbnails.
    d.click('a[href="/system"]')
    wait_for("another screen", lambda: "Drop a scene. We handle the rest." not in d.text(), limit=30)
    d.click('a[href="/render"]')
    wait_for("the kept job", lambda: "Your renders" in d.text() and "tiny.blend" in d.text(), limit=30)
    d.screenshot(shot("render-05-kept.png"))
    wait_for("the kept job done", lambda: "done · 2/2 frames" in d.text() or "failed:" in d.text(),
             limit=RENDER_LIMIT, step=1.0)
    text = d.text()
    check("the kept job finished with every frame", f"done · 2/2 frames in {out_dir}" in text, text)
    wait_for("thumbnails", lambda: d.script(
        "return [...document.querySelectorAll('.frame-thumb img')]"
        ".filter(i => i.complete && i.naturalWidth > 0).length") == 2, limit=30)
    d.screenshot(shot("render-06-done-kept.png"))
    check("thumbnails show the frames on disk, latest first", d.script(
        "return [...document.querySelectorAll('.frame-thumb img')].map(i => i.alt)") == ["Frame 2", "Frame 1"])
    frames = sorted(os.listdir(out_dir)) if os.path.isdir(out_dir) else []
    check("every frame is in the chosen folder", frames == ["frame_0001.png", "frame_0002.png"], frames)
    sizes = [os.path.getsize(os.path.join(out_dir, f)) for f in frames]
    check("frames are real images", all(s > 256 for s in sizes), sizes)

    # A seller whose frames are too small to count: the done view says they are missing.
    real_seller.terminate()
    real_seller.wait(timeout=30)
    stub = run.write_tool("stub-blender", STUB_BLENDER)
    run.start("stub-seller", seller_argv, dict(seller_env, VELOTRIX_BLENDER=stub))
    d.click(".dropzone")
    wait_for("the second plan", lambda: "Approve & render" in d.text(), limit=120)
    d.click_button("Approve & render")
    wait_for("the second run", lambda: "✓ Rendered" in d.text() or "Try another file" in d.text(),
             limit=RENDER_LIMIT, step=1.0)
    text = d.text()
    d.screenshot(shot("render-07-missing.png"))
    check("missing frames are reported",
          "✓ Rendered 0/2 frames" in text and
          " · 2 frame(s) missing — re-render to fill gaps" in text, text)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--blender", default=shutil.which("blender") or "blender")
    opts = ap.parse_args()
    run = WindowRun("render", "render", opts, needs=((opts.blender, shutil.which(opts.blender) is not None),))
    return run.run(render_run)


if __name__ == "__main__":
    sys.exit(main())
