#!/usr/bin/env python3
"""Soak of the render road under faults.

The stand-in runs with faults on (5xx answers, resets, cut-off bodies, latency, short storage
writes, and in the long form stalls past the caller's time limit). Three headless sellers
(`velotrix seller`) render with a stand-in renderer that writes deterministic frame files (their
bytes name the job, the frame and this run's marker, so a wrong or foreign frame shows); in the
short form the first chunk handed out is rendered by the real Blender. A job is planned, submitted,
polled and finalized with the program's own commands (`velotrix invoke`), while every few seconds
one seller is killed with SIGKILL (with its renderer) and started again.

At the end every frame must be in the output folder exactly once with the bytes it must have, no
partial or temporary file may be left (output folder, seller folders, stand-in storage), every
chunk must be "uploaded" at the stand-in and no seller or renderer may still run. One summary line
gives the figures; the exit status is 0 only when all checks hold.

usage: soak.py --build DIR [--long] [--seed N]
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"

FORMS = {
    "short": {
        "frames": (1, 300),
        "per_frame": 0.03,
        "kill_every": (5, 9),
        "max_kills": 4,
        "lease": 8,
        "real_first_chunk": True,
        "limit": 150,
        # The stand-in itself killed this long after the submit and started again after the outage:
        # longer than a chunk step's own tries, so sellers give chunks up while it is gone.
        "outage_at": (4, 7),
        "outage": 20,
        "faults": "api:latency=0.03,500=0.01,502=0.01,503=0.01,reset=0.01,truncate=0.01,latency-ms=150;"
                  "storage:latency=0.03,503=0.01,reset=0.01,truncate=0.01,short=0.02,latency-ms=100;"
                  "auth:503=0.05",
    },
    "long": {
        "frames": (1, 900),
        "per_frame": 0.05,
        "kill_every": (8, 16),
        "max_kills": 25,
        "lease": 15,
        "real_first_chunk": False,
        "limit": 1500,
        "outage_at": (20, 40),
        "outage": 40,
        "faults": "api:latency=0.05,500=0.01,502=0.01,503=0.02,reset=0.01,truncate=0.01,stall=0.002,latency-ms=300,stall-s=35;"
                  "storage:latency=0.05,503=0.01,reset=0.01,truncate=0.01,short=0.02,latency-ms=200;"
                  "auth:503=0.05,reset=0.02",
    },
}

SCENE_SCRIPT = """
import bpy
scene = bpy.context.scene
scene.frame_start = {start}
scene.frame_end = {end}
scene.render.engine = 'CYCLES'
scene.cycles.device = 'CPU'
scene.cycles.samples = 1
scene.cycles.use_denoising = False
scene.render.resolution_x = 32
scene.render.resolution_y = 24
scene.render.resolution_percentage = 100
bpy.ops.wm.save_as_mainfile(filepath=r'{path}')
"""

# The renderer the sellers find as VELOTRIX_BLENDER. Called as Blender is:
#   -b --factory-startup --disable-autoexec SCENE -o OUT/frame_#### -F PNG -s FIRST -e LAST -a
#   -- --cycles-device DEVICE
FAKE_BLENDER = r'''#!/usr/bin/env python3
import hashlib, os, sys, time
args = sys.argv[1:]
scene = args[args.index("--disable-autoexec") + 1]
pattern = args[args.index("-o") + 1]
first, last = int(args[args.index("-s") + 1]), int(args[args.index("-e") + 1])
job = os.path.basename(os.path.dirname(os.path.dirname(scene))).split(".")[0]
soak = os.environ["SOAK_DIR"]
if os.environ.get("SOAK_REAL_BLENDER"):
    try:
        os.close(os.open(os.path.join(soak, "real-claimed"), os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        with open(os.path.join(soak, "real-frames"), "a") as f:
            f.write(f"{job} {first} {last} {os.environ['SOAK_SELLER']}\n")
        os.execv(os.environ["SOAK_REAL_BLENDER"], [os.environ["SOAK_REAL_BLENDER"]] + args)
    except FileExistsError:
        pass
marker = os.environ["SOAK_MARKER"]
per_frame = float(os.environ.get("SOAK_PER_FRAME", "0.04"))
parent = os.getppid()
for frame in range(first, last + 1):
    if os.getppid() != parent:
        sys.exit(1)  # the seller is gone
    head = f"VELOTRIX-SOAK job={job} frame={frame} marker={marker}\n".encode()
    data = head + hashlib.sha256(head).hexdigest().encode() * 8
    with open(pattern.replace("####", f"{frame:04d}") + ".png", "wb") as f:
        f.write(data)
    time.sleep(per_frame)
    print(f"Fra:{frame} rendered", flush=True)
'''


class Failure(Exception):
    pass


def log(text):
    print(f"[soak] {text}", flush=True)


def frame_bytes(job, frame, marker):
    head = f"VELOTRIX-SOAK job={job} frame={frame} marker={marker}\n".encode()
    return head + hashlib.sha256(head).hexdigest().encode() * 8


def with_retries(what, action, tries=20, pause=1.0):
    last = None
    for _ in range(tries):
        try:
            return action()
        except Exception as error:  # faults on purpose: the next try may pass
            last = error
            time.sleep(pause)
    raise Failure(f"{what} kept failing: {last}")


def post_json(url, body, token=None, timeout=40):
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    if token:
        request.add_header("authorization", "Bearer " + token)
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read().decode())


def get_json(url, token, timeout=40):
    request = urllib.request.Request(url, headers={"authorization": "Bearer " + token})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read().decode())


class Soak:
    def __init__(self, build, form, seed):
        self.build = os.path.abspath(build)
        self.velotrix = os.path.join(self.build, "velotrix")
        self.devmarket_exe = os.path.join(self.build, "devmarket")
        self.form = FORMS[form]
        self.form_name = form
        self.seed = seed
        self.random = random.Random(seed)
        self.marker = f"{seed}-{os.getpid()}-{time.time_ns()}"
        self.work = tempfile.mkdtemp(prefix="velotrix-soak-")
        self.devmarket = None
        self.sellers = {}  # index -> Popen
        self.seller_logs = {}
        self.peak_rss_kib = 0
        self.kills = 0
        self.outages = 0
        self.orphans = []
        self.stop_killing = threading.Event()
        self.lock = threading.Lock()
        self.started = time.time()

    # ---- set-up ----

    def tools(self):
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        tools = {
            "nvidia-smi": "#!/bin/sh\necho 'NVIDIA GeForce RTX 4070, 12282, 552.22'\n",
            # No Docker engine: the seller renders with the local renderer below.
            "docker": "#!/bin/sh\nexit 1\n",
            "fake-blender": FAKE_BLENDER,
        }
        for name, text in tools.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        # The stand-in renderer reads the soak's settings from the environment and writes beside the
        # work folder, which no sandbox would show it: the sellers render outside one, on purpose.
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                        VELOTRIX_DEV_UNSANDBOXED_RENDER="1",
                        VELOTRIX_BLENDER=os.path.join(bin_dir, "fake-blender"), SOAK_DIR=self.work,
                        SOAK_MARKER=self.marker, SOAK_PER_FRAME=str(self.form["per_frame"]),
                        HOME=os.path.join(self.work, "home"))
        os.makedirs(self.env["HOME"])
        real = shutil.which("blender")
        if self.form["real_first_chunk"]:
            if not real:
                raise Failure("the short form renders its first chunk with Blender, which is not installed")
            self.env["SOAK_REAL_BLENDER"] = real
        return real

    def make_scene(self, blender):
        self.scene = os.path.join(self.work, "scene.blend")
        start, end = self.form["frames"]
        if blender:
            made = subprocess.run([blender, "-b", "--factory-startup", "--python-expr",
                                   SCENE_SCRIPT.format(start=start, end=end, path=self.scene)],
                                  capture_output=True, text=True, timeout=300)
            if made.returncode != 0 or not os.path.exists(self.scene):
                raise Failure(f"Blender could not make the scene: {made.stderr[-2000:]}")
        else:
            with open(self.scene, "wb") as f:
                f.write(b"BLENDER-v300 soak scene\n" * 64)

    def start_devmarket(self, port=0):
        self.fault_log = os.path.join(self.work, "faults.log")
        self.market_dir = os.path.join(self.work, "market")
        self.devmarket_err = open(os.path.join(self.work, "devmarket.log"), "a+")
        self.devmarket = subprocess.Popen(
            [self.devmarket_exe, "--data", self.market_dir, "--port", str(port), "--no-demo-sellers",
             "--lease", str(self.form["lease"]), "--heartbeat-window", "30",
             "--faults", self.form["faults"], "--seed", str(self.seed), "--fault-log", self.fault_log],
            stdout=subprocess.PIPE, stderr=self.devmarket_err, text=True)
        line = self.devmarket.stdout.readline()
        if not line.startswith("listening on "):
            raise Failure(f"devmarket did not start: {line!r}")
        self.api = line.split("listening on ", 1)[1].strip()
        market = self.devmarket
        threading.Thread(target=lambda: market.stdout.read(), daemon=True).start()

    def market_outage(self):
        """Kills the stand-in outright mid-run and starts it again on the same port and data: what it
        had stored must carry the job to the end, with nothing lost and no chunk stuck."""
        low, high = self.form["outage_at"]
        if self.stop_killing.wait(self.random.uniform(low, high)):
            return
        port = int(self.api.rsplit(":", 1)[1])
        self.devmarket.kill()
        self.devmarket.wait()
        self.outages += 1
        self.devmarket_err.write(f"--- killed at {time.time() - self.started:.1f} s\n")
        self.devmarket_err.flush()
        log(f"stand-in killed; back in {self.form['outage']} s")
        time.sleep(self.form["outage"])
        for _ in range(50):
            try:
                self.start_devmarket(port)
                break
            except Failure:
                time.sleep(0.2)  # the port may still be held for a moment
        else:
            raise Failure("the stand-in did not start again on its port")
        log("stand-in back")

    def sign_up(self, name):
        body = {"email": f"{name}-{self.marker}@soak.test".replace(" ", ""), "password": "soak-password-" + name}

        def attempt():
            try:
                return post_json(self.api + "/auth/v1/signup", body)["access_token"]
            except urllib.error.HTTPError:
                # The sign-up may have gone through with its answer lost: sign in instead.
                return post_json(self.api + "/auth/v1/token?grant_type=password", body)["access_token"]
        return with_retries(f"sign-up of {name}", attempt)

    def invoke(self, name, args, timeout=900):
        run = subprocess.run([self.velotrix, "invoke", name, json.dumps(args)], capture_output=True, text=True,
                             timeout=timeout, env=self.env)
        if run.returncode != 0:
            raise Failure(f"invoke {name} failed ({run.returncode}): {run.stderr.strip()[-500:]}")
        return json.loads(run.stdout)

    # ---- sellers ----

    def start_seller(self, index):
        work = os.path.join(self.work, f"seller{index}")
        env = dict(self.env, VELOTRIX_TOKEN=self.seller_tokens[index], SOAK_SELLER=str(index))
        out = self.seller_logs.setdefault(index, open(os.path.join(self.work, f"seller{index}.log"), "a"))
        out.write(f"--- start at {time.time() - self.started:.1f} s\n")
        out.flush()
        # A session of its own: a kill takes the seller's renderer along, as a power cut would.
        self.sellers[index] = subprocess.Popen(
            [self.velotrix, "seller", "--api", self.api, "--work", work, "--heartbeat-seconds", "2"],
            stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)

    def sample_rss(self):
        with self.lock:
            for proc in self.sellers.values():
                try:
                    with open(f"/proc/{proc.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.peak_rss_kib = max(self.peak_rss_kib, int(line.split()[1]))
                except OSError:
                    pass

    def busy_sellers(self):
        busy = []
        for index in self.sellers:
            work = os.path.join(self.work, f"seller{index}")
            if os.path.isdir(work) and any("." in name for name in os.listdir(work)):
                busy.append(index)
        return busy

    def real_render_running(self):
        """The seller rendering the one real chunk, until that chunk is reported: it is spared, or the
        real frames would hardly ever survive."""
        path = os.path.join(self.work, "real-frames")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            _, first, last, index = f.read().split()
        with open(os.path.join(self.work, f"seller{index}.log"), errors="replace") as f:
            if f" frames {first}-{last}: " in f.read():
                return None
        return int(index)

    def killer(self):
        low, high = self.form["kill_every"]
        next_kill = time.time() + self.random.uniform(low, high)
        while not self.stop_killing.wait(0.25):
            self.sample_rss()
            if time.time() < next_kill or self.kills >= self.form["max_kills"]:
                continue
            with self.lock:
                spared = self.real_render_running()
                candidates = [i for i in (self.busy_sellers() or list(self.sellers)) if i != spared]
                if not candidates:
                    continue
                index = self.random.choice(sorted(candidates))
                proc = self.sellers[index]
                # Every other kill takes the seller alone: whatever it started must die with it.
                alone = self.kills % 2 == 1
                try:
                    if alone:
                        proc.kill()
                    else:
                        os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
                if alone:
                    self.check_no_orphans(proc.pid, index)
                self.kills += 1
                self.seller_logs[index].write(f"--- killed at {time.time() - self.started:.1f} s\n")
                self.seller_logs[index].flush()
                time.sleep(self.random.uniform(0.2, 1.5))
                self.start_seller(index)
            next_kill = time.time() + self.random.uniform(low, high)

    def check_no_orphans(self, group, index):
        deadline = time.time() + 3
        while True:
            try:
                os.killpg(group, 0)
            except ProcessLookupError:
                return
            if time.time() > deadline:
                self.orphans.append(f"seller {index}'s children outlived it")
                os.killpg(group, signal.SIGKILL)
                return
            time.sleep(0.05)

    # ---- the job ----

    def submit(self):
        start, end = self.form["frames"]
        job_input = {"engine": "blender", "frameStart": start, "frameEnd": end, "samples": 1,
                     "resolutionPx": 32 * 24, "minVramMb": 0, "minTier": 0, "deadlineSecsFromNow": 3600,
                     "budgetTotal": 0, "apiBase": self.api, "token": self.buyer}
        plan = with_retries("plan_job", lambda: self.invoke("plan_job", {"input": job_input}, timeout=120), tries=10)
        if plan["chunkCount"] < 1:
            raise Failure(f"empty plan: {plan}")
        chunks = [{"chunkId": c["chunkId"], "sellerId": c["sellerId"], "unitStart": c["frameStart"],
                   "unitEnd": c["frameEnd"], "buyerCost": c["buyerCost"], "sellerEarnings": c["sellerEarnings"],
                   "estSeconds": c["estSeconds"]} for c in plan["chunks"]]
        log(f"plan: {len(chunks)} chunks for frames {start}-{end}")

        def attempt():
            submitted = self.invoke("submit_render_job_cmd", {"input": {
                "apiBase": self.api, "token": self.buyer, "scenePath": self.scene, "engine": "blender",
                "frameStart": start, "frameEnd": end, "chunks": chunks, "quoteTotal": plan["buyerTotal"]}}, timeout=300)
            if not submitted.get("ok"):
                raise Failure(f"submit: {submitted.get('error')}")
            return submitted["jobId"]
        self.job = with_retries("submit_render_job_cmd", attempt, tries=10)
        self.chunk_count = len(chunks)
        log(f"job {self.job} submitted")

    def wait_complete(self):
        deadline = time.time() + self.form["limit"]
        while time.time() < deadline:
            try:
                progress = self.invoke("poll_render_job_cmd", {"apiBase": self.api, "token": self.buyer,
                                                               "jobId": self.job}, timeout=60)
                if progress.get("failed"):
                    raise Failure(f"a chunk was rejected for good: {progress}")
                if progress.get("complete"):
                    return
            except Failure as failure:
                if "rejected" in str(failure):
                    raise
            time.sleep(2)
        raise Failure(f"the job did not complete within {self.form['limit']} s")

    def stop_sellers(self):
        slow = []
        with self.lock:
            for index, proc in self.sellers.items():
                if proc.poll() is None:
                    proc.send_signal(signal.SIGTERM)
            for index, proc in self.sellers.items():
                t = time.time()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    slow.append(index)
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
                if time.time() - t > 6:
                    slow.append(index)
        return slow

    def finalize(self):
        """One finalize run must bring every frame home: it waits out passing faults itself."""
        start, end = self.form["frames"]
        self.out_dir = os.path.join(self.work, "frames")
        report = self.invoke("finalize_render_job_cmd", {"apiBase": self.api, "token": self.buyer, "jobId": self.job,
                                                         "frameStart": start, "frameEnd": end, "outDir": self.out_dir})
        log(f"finalize: {report.get('framesDownloaded')} downloaded, {len(report.get('missing', []))} missing")
        if not report.get("ok"):
            raise Failure(f"one finalize run did not bring every frame: {json.dumps(report)[:500]}")

    # ---- checks ----

    def check(self):
        problems = []
        start, end = self.form["frames"]
        real = {}
        real_file = os.path.join(self.work, "real-frames")
        if os.path.exists(real_file):
            for line in open(real_file):
                job, first, last, _ = line.split()
                for f in range(int(first), int(last) + 1):
                    real.setdefault(job, set()).add(f)
        names = set(os.listdir(self.out_dir))
        wanted = {f"frame_{f:04d}.png": f for f in range(start, end + 1)}
        lost = 0
        checked = 0
        real_seen = 0
        for name, frame in wanted.items():
            path = os.path.join(self.out_dir, name)
            if name not in names:
                lost += 1
                problems.append(f"{name} missing")
                continue
            with open(path, "rb") as f:
                data = f.read()
            checked += 1
            if data == frame_bytes(self.job, frame, self.marker):
                continue
            if data.startswith(PNG_SIGNATURE) and frame in real.get(self.job, set()):
                real_seen += 1
                continue
            lost += 1
            problems.append(f"{name} holds the wrong bytes ({data[:60]!r})")
        for extra in sorted(names - set(wanted)):
            problems.append(f"stray file in the output folder: {extra}")
        temp = []
        for root in [self.out_dir] + [os.path.join(self.work, f"seller{i}") for i in self.sellers] + \
                [os.path.join(self.market_dir, "objects")]:
            for dirpath, dirnames, filenames in os.walk(root):
                for n in filenames:
                    p = os.path.join(dirpath, n)
                    if root != self.out_dir and "objects" in root and not n.endswith(".part"):
                        continue
                    if root == self.out_dir and n in wanted:
                        continue
                    temp.append(p)
                if root != self.out_dir and "objects" not in root:
                    # A chunk folder left after the sellers stopped is a leftover too.
                    temp.extend(os.path.join(dirpath, d) for d in dirnames if dirpath == root)
        problems.extend(f"left behind: {p}" for p in temp)
        record = with_retries("reading the job", lambda: get_json(f"{self.api}/jobs/{self.job}", self.buyer))
        chunks = record.get("chunks", [])
        reassigned = sum(int(c.get("leasesLost") or 0) for c in chunks)
        redelivered = sum(int(c.get("attempts") or 0) for c in chunks)
        not_uploaded = [c["SK"] for c in chunks if c.get("state") != "uploaded"]
        if not_uploaded:
            problems.append(f"chunks not uploaded: {not_uploaded}")
        running = []
        for index, proc in self.sellers.items():
            if proc.poll() is None:
                running.append(index)
            try:
                os.killpg(proc.pid, 0)
                running.append(f"{index} (renderer)")
            except (ProcessLookupError, PermissionError):
                pass
        if running:
            problems.append(f"still running: sellers {running}")
        return problems, {"checked": checked, "lost": lost, "temp": len(temp), "reassigned": reassigned,
                          "redelivered": redelivered, "real": real_seen}

    def fault_counts(self):
        requests = 0
        kinds = {}
        with open(self.fault_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 5:
                    continue
                requests += 1
                if parts[-1] != "none":
                    kinds[parts[-1]] = kinds.get(parts[-1], 0) + 1
        return requests, kinds

    # ---- the run ----

    def run(self):
        for exe in (self.velotrix, self.devmarket_exe):
            if not os.access(exe, os.X_OK):
                raise Failure(f"{exe} is not an executable")
        blender = self.tools()
        self.make_scene(blender)
        self.start_devmarket()
        log(f"stand-in at {self.api} with faults {self.form['faults']!r}, seed {self.seed}")
        self.buyer = self.sign_up("buyer")
        self.seller_tokens = {i: self.sign_up(f"seller{i}") for i in range(3)}
        for i in range(3):
            self.start_seller(i)
        # The plan matches the sellers on offer: wait until all three are.
        deadline = time.time() + 60
        while True:
            try:
                offered = get_json(self.api + "/sellers/available", self.buyer)["sellers"]
                if len(offered) >= 3:
                    break
            except Exception:
                pass
            if time.time() > deadline:
                raise Failure("the sellers did not register within 60 s")
            time.sleep(0.5)
        self.submit()
        killer = threading.Thread(target=self.killer, daemon=True)
        killer.start()
        outage_failed = []

        def outage():
            try:
                self.market_outage()
            except Failure as failure:
                outage_failed.append(str(failure))
                self.stop_killing.set()
        outage_thread = threading.Thread(target=outage, daemon=True)
        outage_thread.start()
        try:
            self.wait_complete()
        finally:
            self.stop_killing.set()
            killer.join()
            outage_thread.join()
        if outage_failed:
            raise Failure(outage_failed[0])
        log("job complete")
        self.sample_rss()
        slow = self.stop_sellers()
        self.finalize()
        problems, figures = self.check()
        if slow:
            problems.append(f"sellers {slow} took more than a few seconds to stop")
        problems.extend(self.orphans)
        requests, kinds = self.fault_counts()
        faults = " ".join(f"{k}={v}" for k, v in sorted(kinds.items())) or "none"
        wall = time.time() - self.started
        print(f"soak {self.form_name}: requests {requests}, faults {sum(kinds.values())} ({faults}), "
              f"seller kills {self.kills}, stand-in outages {self.outages}, chunks reassigned {figures['reassigned']} "
              f"(redelivered {figures['redelivered']}) of {self.chunk_count}, frames checked {figures['checked']} "
              f"({figures['real']} by Blender), frames lost {figures['lost']}, "
              f"temp files left {figures['temp']}, "
              f"seller peak RSS {self.peak_rss_kib / 1024:.1f} MiB, wall {wall:.0f} s", flush=True)
        if self.peak_rss_kib > 64 * 1024:
            problems.append(f"a seller's peak memory was {self.peak_rss_kib / 1024:.1f} MiB (goal under 64 MiB)")
        if problems:
            raise Failure("; ".join(problems[:20]))

    def close(self, keep):
        self.stop_killing.set()
        with self.lock:
            for proc in self.sellers.values():
                if proc.poll() is None:
                    try:
                        os.killpg(proc.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    proc.wait()
        if self.devmarket and self.devmarket.poll() is None:
            self.devmarket.send_signal(signal.SIGINT)
            try:
                self.devmarket.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.devmarket.kill()
                self.devmarket.wait()
        for f in self.seller_logs.values():
            f.close()
        if keep:
            log(f"logs kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--long", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="keep the soak folder with its logs")
    options = parser.parse_args()
    soak = Soak(options.build, "long" if options.long else "short", options.seed)
    failed = False
    try:
        soak.run()
        return 0
    except Failure as failure:
        failed = True
        print(f"[soak] FAILED: {failure}", file=sys.stderr)
        for name in ("devmarket.log", "seller0.log", "seller1.log", "seller2.log"):
            path = os.path.join(soak.work, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    print(f"--- {name} (tail) ---\n{f.read()[-3000:]}", file=sys.stderr)
        return 1
    finally:
        soak.close(keep=failed or options.keep)


if __name__ == "__main__":
    sys.exit(main())
