#!/usr/bin/env python3
"""End-to-end render through the local stand-in.

Starts devmarket on a free port, signs a user up through the sign-in API, makes a tiny three-frame
scene with the real Blender, plans and submits it with `velotrix invoke`, lets a local seller
(`velotrix seller`) render it with that Blender, polls until the job is complete and finalizes the
frames into a folder, checking that frame_0001.png to frame_0003.png arrived as PNG files.

usage: e2e_render_test.py DEVMARKET VELOTRIX
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BLENDER = shutil.which("blender") or "/usr/bin/blender"
FRAMES = (1, 3)
SCENE_SCRIPT = f"""
import bpy
scene = bpy.context.scene
scene.frame_start = {FRAMES[0]}
scene.frame_end = {FRAMES[1]}
scene.render.engine = 'CYCLES'
scene.cycles.device = 'CPU'
scene.cycles.samples = 4
scene.cycles.use_denoising = False
scene.render.resolution_x = 64
scene.render.resolution_y = 48
scene.render.resolution_percentage = 100
cube = bpy.data.objects.get('Cube')
if cube is not None:
    cube.rotation_euler = (0.0, 0.0, 0.0)
    cube.keyframe_insert(data_path='rotation_euler', frame={FRAMES[0]})
    cube.rotation_euler = (0.0, 0.0, 1.2)
    cube.keyframe_insert(data_path='rotation_euler', frame={FRAMES[1]})
bpy.ops.wm.save_as_mainfile(filepath=bpy.path.abspath(r'{{path}}'))
"""


class Failure(Exception):
    pass


def log(text):
    print(f"[e2e] {text}", flush=True)


def start_devmarket(exe, work):
    proc = subprocess.Popen([exe, "--memory", "--port", "0", "--boot-seconds", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    found = {}

    def read():
        for line in proc.stdout:
            if line.startswith("listening on "):
                found["url"] = line.split("listening on ", 1)[1].strip()

    def drain():
        with open(os.path.join(work, "devmarket.log"), "w") as out:
            for line in proc.stderr:
                out.write(line)
                out.flush()

    threading.Thread(target=read, daemon=True).start()
    threading.Thread(target=drain, daemon=True).start()
    deadline = time.time() + 120
    while "url" not in found:
        if proc.poll() is not None:
            raise Failure(f"devmarket exited with {proc.returncode} before listening")
        if time.time() > deadline:
            raise Failure("devmarket did not print its listening line within 120 s")
        time.sleep(0.05)
    return proc, found["url"]


def post_json(url, body, token=None):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    if token:
        request.add_header("authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read().decode())


def invoke(velotrix, name, args, env):
    run = subprocess.run([velotrix, "invoke", name, json.dumps(args)], capture_output=True, text=True,
                         timeout=900, env=env)
    if run.returncode != 0:
        raise Failure(f"invoke {name} failed ({run.returncode}): {run.stderr.strip()}")
    try:
        return json.loads(run.stdout)
    except json.JSONDecodeError as error:
        raise Failure(f"invoke {name} printed no JSON: {run.stdout!r}") from error


def stop(proc, name):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        log(f"{name} ignored Ctrl-C; killing it")
        proc.kill()
        proc.wait()


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    devmarket_exe, velotrix = (os.path.abspath(p) for p in sys.argv[1:3])
    for exe in (devmarket_exe, velotrix, BLENDER):
        if not os.access(exe, os.X_OK):
            raise Failure(f"{exe} is not an executable")

    work = tempfile.mkdtemp(prefix="devmarket-e2e-")
    devmarket = seller = None
    seller_log = None
    try:
        # The seller scans this machine; with no render-capable GPU here it gets a stand-in report.
        fake_bin = os.path.join(work, "bin")
        os.makedirs(fake_bin)
        with open(os.path.join(fake_bin, "nvidia-smi"), "w") as f:
            f.write("#!/bin/sh\necho 'NVIDIA GeForce RTX 4070, 12282, 552.22'\n")
        os.chmod(os.path.join(fake_bin, "nvidia-smi"), 0o755)
        env = dict(os.environ, PATH=fake_bin + os.pathsep + os.environ.get("PATH", ""), VELOTRIX_BLENDER=BLENDER,
                   HOME=os.path.join(work, "home"))
        os.makedirs(env["HOME"])

        scene = os.path.join(work, "scene.blend")
        log("making the scene with Blender")
        made = subprocess.run([BLENDER, "-b", "--factory-startup", "--python-expr", SCENE_SCRIPT.replace("{path}", scene)],
                              capture_output=True, text=True, timeout=300)
        if made.returncode != 0 or not os.path.exists(scene):
            raise Failure(f"Blender could not make the scene: {made.stdout[-2000:]} {made.stderr[-2000:]}")

        devmarket, api = start_devmarket(devmarket_exe, work)
        log(f"stand-in at {api}")
        session = post_json(api + "/auth/v1/signup", {"email": "e2e@example.test", "password": "e2e-password-1"})
        token = session["access_token"]

        job_input = {"engine": "blender", "frameStart": FRAMES[0], "frameEnd": FRAMES[1], "samples": 4,
                     "resolutionPx": 64 * 48, "minVramMb": 0, "minTier": 0, "deadlineSecsFromNow": 3600,
                     "budgetTotal": 0, "apiBase": api, "token": token}
        plan = invoke(velotrix, "plan_job", {"input": job_input}, env)
        log(f"plan: {plan['chunkCount']} chunk(s), total {plan['buyerTotal']}")
        if plan["chunkCount"] < 1:
            raise Failure(f"empty plan: {plan}")
        chunks = [{"chunkId": c["chunkId"], "sellerId": c["sellerId"], "unitStart": c["frameStart"],
                   "unitEnd": c["frameEnd"], "buyerCost": c["buyerCost"], "sellerEarnings": c["sellerEarnings"],
                   "estSeconds": c["estSeconds"]} for c in plan["chunks"]]
        submitted = invoke(velotrix, "submit_render_job_cmd", {"input": {
            "apiBase": api, "token": token, "scenePath": scene, "engine": "blender", "frameStart": FRAMES[0],
            "frameEnd": FRAMES[1], "chunks": chunks, "quoteTotal": plan["buyerTotal"]}}, env)
        if not submitted.get("ok"):
            raise Failure(f"submit failed: {submitted}")
        job_id = submitted["jobId"]
        log(f"job {job_id} submitted")

        seller_work = os.path.join(work, "seller")
        seller_log = open(os.path.join(work, "seller.log"), "w+")
        seller = subprocess.Popen([velotrix, "seller", "--api", api, "--work", seller_work],
                                  stdout=seller_log, stderr=subprocess.STDOUT, env={**env, "VELOTRIX_TOKEN": token})
        deadline = time.time() + 900
        while True:
            progress = invoke(velotrix, "poll_render_job_cmd", {"apiBase": api, "token": token, "jobId": job_id}, env)
            if progress.get("complete"):
                break
            if progress.get("failed"):
                raise Failure(f"a chunk was rejected: {progress}")
            if seller.poll() is not None:
                raise Failure(f"the seller stopped with {seller.returncode} before the job completed: {progress}")
            if time.time() > deadline:
                raise Failure(f"the job did not complete within 15 minutes: {progress}")
            time.sleep(2)
        log("job complete")
        stop(seller, "seller")

        out_dir = os.path.join(work, "frames")
        report = invoke(velotrix, "finalize_render_job_cmd", {"apiBase": api, "token": token, "jobId": job_id,
                                                              "frameStart": FRAMES[0], "frameEnd": FRAMES[1],
                                                              "outDir": out_dir}, env)
        expected = FRAMES[1] - FRAMES[0] + 1
        if not report.get("ok") or report.get("framesDownloaded") != expected or report.get("missing"):
            raise Failure(f"finalize: {report}")
        for frame in range(FRAMES[0], FRAMES[1] + 1):
            path = os.path.join(out_dir, f"frame_{frame:04d}.png")
            with open(path, "rb") as f:
                if f.read(8) != b"\x89PNG\r\n\x1a\n":
                    raise Failure(f"{path} is not a PNG file")
        log(f"{expected} frames downloaded to {out_dir}")
        return 0
    except Failure as failure:
        print(f"[e2e] FAILED: {failure}", file=sys.stderr)
        for name in ("seller.log", "devmarket.log"):
            path = os.path.join(work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (tail) ---\n{f.read()[-4000:]}", file=sys.stderr)
        return 1
    finally:
        stop(seller, "seller")
        stop(devmarket, "devmarket")
        if seller_log:
            seller_log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
