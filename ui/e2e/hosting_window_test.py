#!/usr/bin/env python3
"""Hosting from the real desktop window (VELOTRIX_HOSTING=1): the user signs in, switches on
"Share this GPU" on the System screen, a renter's job submitted with `velotrix invoke` is rendered
by the window's own seller loop with this machine's Blender, the hosting panel shows the delivered
chunks and what they earned, and switching off sends the machine to "paused". "Start Velotrix at
login" writes and removes the autostart entry in the run's own configuration folder.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/hosting_window_test.py \
        --binary build/velotrix --devmarket build/devmarket

Screenshots go to ui/test-artifacts/ (or --artifacts)."""

import glob
import json
import os
import shutil
import subprocess
import sys

from render_window_test import MAKE_SCENE
from window_harness import WindowRun, arguments, market_call, wait_for

RENDER_LIMIT = 420.0


def invoke(run, name, args, timeout=300):
    done = subprocess.run([run.opts.binary, "invoke", name, json.dumps(args)], env=run.env, capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise AssertionError(f"invoke {name}: {done.stderr.strip()[-500:]}")
    return json.loads(done.stdout)


def submit_job(run, api, token, scene):
    """A renter's two-frame job on SCENE, planned and submitted headless: answers the submission and
    the planned chunks."""
    job_input = {"engine": "blender", "frameStart": 1, "frameEnd": 2, "samples": 4, "resolutionPx": 64 * 48,
                 "minVramMb": 0, "minTier": 0, "deadlineSecsFromNow": 3600, "budgetTotal": 0, "apiBase": api,
                 "token": token}
    plan = invoke(run, "plan_job", {"input": job_input}, timeout=120)
    chunks = [{"chunkId": c["chunkId"], "sellerId": c["sellerId"], "unitStart": c["frameStart"],
               "unitEnd": c["frameEnd"], "buyerCost": c["buyerCost"], "sellerEarnings": c["sellerEarnings"],
               "estSeconds": c["estSeconds"]} for c in plan["chunks"]]
    submitted = invoke(run, "submit_render_job_cmd", {"input": {
        "apiBase": api, "token": token, "scenePath": scene, "engine": "blender", "frameStart": 1, "frameEnd": 2,
        "chunks": chunks, "quoteTotal": plan["buyerTotal"]}})
    return submitted, chunks


def panel_text(d):
    return d.script("const p = document.querySelector('.hosting-panel'); return p ? p.innerText : ''")


def hosting_run(run):
    opts, shot, check = run.opts, run.shot, run.check
    scene = run.path("tiny.blend")
    subprocess.run([opts.blender, "-b", "--factory-startup", "--python-expr", MAKE_SCENE, "--",
                    scene, "64", "48"], env=run.env, check=True, capture_output=True, timeout=180)
    api = run.start_market()
    demo = run.accounts["demo"]

    # Without a real NVIDIA card the window registers a stand-in one and renders on the CPU.
    window_env = dict(run.env, VELOTRIX_HOSTING="1")
    if shutil.which("nvidia-smi") is None or subprocess.run(["nvidia-smi", "-L"], capture_output=True).returncode != 0:
        run.write_tool("nvidia-smi", '#!/bin/sh\necho "NVIDIA GeForce RTX 4070, 12282, 552.22"\n')
        window_env["PATH"] = run.path("bin") + os.pathsep + run.env["PATH"]
    d = run.open_window(window_env)
    run.sign_in(demo, ".hosting-panel")
    wait_for("the hosting panel", lambda: "Share this GPU" in panel_text(d) and
             d.script("return !document.querySelector('.hosting-panel input[role=switch]').disabled"), limit=60)
    check("no interest panel while hosting is open", "I'm interested in sharing" not in d.text())
    d.screenshot(shot("hosting-01-off.png"))

    # Start at login: the entry lands in the run's own configuration folder, naming this program.
    entry = os.path.join(run.env["XDG_CONFIG_HOME"], "autostart", "app.velotrix.desktop.desktop")
    login = 'document.querySelector(".hosting-login input[role=switch]")'
    wait_for("the login switch read", lambda: d.script(f"return !{login}.disabled"), limit=30)
    check("start at login is off at first", d.script(f"return {login}.checked") is False and not os.path.exists(entry))
    d.script(f"{login}.click()")
    wait_for("the autostart entry", lambda: os.path.exists(entry), limit=30)
    with open(entry, encoding="utf-8") as f:
        text = f.read()
    check("the entry starts this program hidden", f'Exec="{os.path.realpath(opts.binary)}" --hidden\n' in text, text)
    wait_for("the login switch on", lambda: d.script(f"return {login}.checked && !{login}.disabled"), limit=30)
    d.script(f"{login}.click()")
    wait_for("the autostart entry removed", lambda: not os.path.exists(entry), limit=30)

    # Idle-only off (the test machine's idle time is no measure), then share.
    switches = 'document.querySelectorAll(".hosting-panel input[role=switch]")'
    d.script(f"{switches}[1].click()")
    d.script(f"{switches}[0].click()")
    # The first start asks once, saying what runs here and with which renderer: no Docker engine
    # here, so this machine's Blender in its bubblewrap sandbox.
    wait_for("the consent", lambda: "Before you share this GPU" in panel_text(d), limit=30)
    # The renderer's trial run in the sandbox takes a moment; the question names it once known.
    wait_for("the renderer named", lambda: "bubblewrap sandbox" in panel_text(d), limit=120)
    text = panel_text(d)
    check("the consent says what will run", "no network and no access to your files" in text and
          "not your home network" in text and "bubblewrap sandbox" in text, text)
    d.screenshot(shot("hosting-02-consent-asked.png"))
    d.click_button("Agree and share")
    wait_for("waiting for work", lambda: "Waiting for work" in panel_text(d), limit=90)
    d.screenshot(shot("hosting-02-waiting.png"))

    # A renter's job, planned and submitted headless.
    token = market_call(api, "POST", "/auth/v1/token?grant_type=password",
                        body={"email": demo["email"], "password": demo["password"]})["access_token"]
    submitted, chunks = submit_job(run, api, token, scene)
    check("job submitted", submitted.get("ok") is True, submitted)
    expected_earnings = sum(c["sellerEarnings"] or 0 for c in chunks)

    wait_for("rendering", lambda: "Rendering chunk" in panel_text(d) or "Delivered" in panel_text(d), limit=120)
    if "Rendering chunk" in panel_text(d):
        d.screenshot(shot("hosting-03-rendering.png"))
    want = f"{len(chunks)} chunk" + ("" if len(chunks) == 1 else "s")
    wait_for("every chunk delivered", lambda: d.script(
        "const t = document.querySelector('[aria-label=Today]'); return !!t && t.innerText.includes(arguments[0])",
        want) or "Failed" in panel_text(d), limit=RENDER_LIMIT, step=1.0)
    # The panel shows fractions of a cent with four digits.
    digits = 4 if 0 < expected_earnings < 0.01 else 2
    earned = f"${expected_earnings:,.{digits}f} earned"
    wait_for("the earnings", lambda: earned in panel_text(d), limit=30)
    text = panel_text(d)
    d.screenshot(shot("hosting-04-delivered.png"))
    check("the panel lists the delivered chunks", text.count("Delivered") == len(chunks) and "Failed" not in text, text)
    check("today's frames", "2 frames" in text, text)
    check("the earnings from the ledger", expected_earnings > 0 and earned in text, text)
    job = market_call(api, "GET", f"/jobs/{submitted['jobId']}", token=token)
    check("the job is complete at the marketplace", job["job"]["state"] == "complete", job)

    # Signing out ends the loop; another account sees nothing of it; the demo user finds it again.
    sign_out = ("const b = [...document.querySelectorAll('button')].find(b => b.innerText === 'Sign out');"
                " b.click(); return !!b")
    check("signed out", d.script(sign_out))
    run.sign_in(run.accounts["seller"], ".hosting-panel")
    wait_for("the other account's panel", lambda: "Not sharing" in panel_text(d) and
             "No chunks rendered yet." in panel_text(d), limit=60)
    d.screenshot(shot("hosting-04b-other-account.png"))
    text = panel_text(d)
    check("another account sees none of the demo user's hosting", "Delivered" not in text and
          "Sharing\n" not in text, text)
    kept_files = glob.glob(os.path.join(run.env["XDG_DATA_HOME"], "app.velotrix.desktop", "accounts", "*",
                                        "hosting.json"))
    check("each account keeps its own hosting file", len(kept_files) >= 1, kept_files)
    check("signed out again", d.script(sign_out))
    run.sign_in(demo, ".hosting-panel")
    wait_for("the demo user's own hosting again", lambda: "Delivered" in panel_text(d), limit=60)
    wait_for("sharing again after signing in", lambda: "Waiting for work" in panel_text(d), limit=90)

    # Switching off: the loop ends and the marketplace hears "paused".
    d.script(f"{switches}[0].click()")
    wait_for("off", lambda: d.script(
        "const s = document.querySelector('[aria-label=\"Hosting state\"]'); return !!s && s.innerText === 'Off'"),
        limit=30)
    d.screenshot(shot("hosting-05-off.png"))
    # Signing out in the window ended the user's earlier sessions, the one above among them.
    token = market_call(api, "POST", "/auth/v1/token?grant_type=password",
                        body={"email": demo["email"], "password": demo["password"]})["access_token"]
    sellers = market_call(api, "GET", "/sellers/available", token=token)["sellers"]
    check("a switched-off machine is not offered", all(s["id"].startswith("demo") for s in sellers), sellers)
    kept = None
    for name in glob.glob(os.path.join(run.env["XDG_DATA_HOME"], "app.velotrix.desktop", "accounts", "*",
                                       "hosting.json")):
        with open(name) as f:
            candidate = json.load(f)
        if candidate["history"]:
            kept = candidate
    check("the demo user's hosting file", kept is not None)
    check("the consent is kept", kept is not None and kept.get("consented") is True, kept)
    check("the switch is remembered off, with the delivered chunks", kept["share"] is False and
          sum(1 for r in kept["history"] if r["outcome"] == "ok") == len(chunks), kept)


def main():
    ap = arguments(__doc__)
    ap.add_argument("--blender", default=shutil.which("blender") or "blender")
    opts = ap.parse_args()
    run = WindowRun("hosting", "hosting", opts, needs=((opts.blender, shutil.which(opts.blender) is not None),))
    return run.run(hosting_run)


if __name__ == "__main__":
    sys.exit(main())
