#!/usr/bin/env python3
"""End-to-end sign-in and hardware scan through the real desktop window: the local marketplace
stand-in, and the program's window under Xvfb driven by WebKitWebDriver.

The window starts signed out with a stand-in `nvidia-smi` first on PATH. "Continue with Google" asks
the window's opener for the authorize page; a stand-in browser (the default handler for web links in
the test's own desktop settings) records that address instead of showing it. The test follows it
one step, as a browser would, reads the code from the velotrix://auth-callback link it is sent back
to, and launches a second copy of the program with that link. The running copy exchanges the code
and shows the application; its host screen must show the card the stand-in tool reports, exactly as
the headless `scan_system` command reports it.

    xvfb-run -a -s "-screen 0 1400x1000x24" python3 ui/e2e/auth_window_test.py \
        --binary build/velotrix --devmarket build/devmarket

Screenshots of every stage go to ui/test-artifacts/ (or --artifacts)."""

import json
import os
import re
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

from window_harness import WindowRun, arguments, wait_for

RETURN_LINK = "velotrix://auth-callback"

# A card no real machine here has, and not the one of the page's browser sample either.
FAKE_CARD = "NVIDIA GeForce RTX 4090"
FAKE_SMI = """#!/bin/sh
# Answers the one query the scan makes.
case "$*" in
  *--query-gpu=name,memory.total,driver_version*) echo "NVIDIA GeForce RTX 4090, 24564, 550.54" ;;
  *) echo "unexpected nvidia-smi arguments: $*" >&2; exit 2 ;;
esac
"""

# Stands in for the system browser: records each address it is asked to show.
FAKE_BROWSER = """#!/bin/sh
printf '%s\n' "$1" >> "{opened}"
"""

BROWSER_ENTRY = """[Desktop Entry]
Type=Application
Name=Test browser
Exec={browser} %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
"""

MIME_DEFAULTS = """[Default Applications]
x-scheme-handler/http=vx-test-browser.desktop
x-scheme-handler/https=vx-test-browser.desktop
"""


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def choose_account(url, email, password):
    """Does what a user does on the stand-in's account page: confirms the account with its
    password. Answers where the browser is sent, without going there."""
    with urllib.request.urlopen(url, timeout=30) as resp:
        page = resp.read().decode()
    found = re.search(r'name="request" value="([^"]+)"', page)
    if resp.status != 200 or not found:
        raise AssertionError(f"authorize answered {resp.status} without an account page: {page[:500]}")
    form = urllib.parse.urlencode({"request": found.group(1), "email": email, "password": password,
                                   "action": "continue"}).encode()
    parts = urllib.parse.urlsplit(url)
    target = f"{parts.scheme}://{parts.netloc}{parts.path}"
    opener = urllib.request.build_opener(NoRedirect)
    try:
        with opener.open(urllib.request.Request(target, data=form), timeout=30) as resp:
            raise AssertionError(f"the account page answered {resp.status} instead of a redirect")
    except urllib.error.HTTPError as e:
        if e.code not in (301, 302, 303, 307, 308):
            raise AssertionError(f"the account page answered {e.code}: {e.read().decode(errors='replace')}") from None
        return e.headers["Location"]


def auth_run(run):
    opts, shot, check = run.opts, run.shot, run.check
    # The stand-in GPU tool, and the stand-in browser as the default for web links.
    opened = run.path("opened.txt")
    run.write_tool("nvidia-smi", FAKE_SMI)
    browser = run.write_tool("vx-test-browser", FAKE_BROWSER.format(opened=opened))
    os.makedirs(run.path("data", "applications"))
    with open(run.path("data", "applications", "vx-test-browser.desktop"), "w") as f:
        f.write(BROWSER_ENTRY.format(browser=browser))
    with open(run.path("config", "mimeapps.list"), "w") as f:
        f.write(MIME_DEFAULTS)
    run.env["PATH"] = run.path("bin") + os.pathsep + run.env["PATH"]

    # What the native scan reports with the stand-in tool on PATH.
    headless = subprocess.run([opts.binary, "invoke", "scan_system", "{}"], env=run.env,
                              capture_output=True, text=True, timeout=60)
    if headless.returncode != 0:
        raise AssertionError(f"headless scan_system failed: {headless.stderr}")
    report = json.loads(headless.stdout)
    card = report["gpus"][0] if report["gpus"] else {}
    check("the scan reads the stand-in tool",
          card.get("name") == FAKE_CARD and card.get("source") == "nvidia-smi" and
          card.get("vramMb") == 24564 and card.get("driver") == "550.54", report)

    api = run.start_market()
    demo = run.accounts["demo"]
    window_env = dict(run.env)
    d = run.open_window(window_env)

    # Signed out: the sign-in screen. Google sign-in hands the authorize page to the opener.
    wait_for("the sign-in screen", lambda: "Continue with Google" in d.text(), limit=60)
    d.screenshot(shot("auth-01-signed-out.png"))
    d.click_button("Continue with Google")
    url = wait_for("the opened authorize page",
                   lambda: os.path.exists(opened) and open(opened).read().strip(), limit=30)
    check("the opener gets exactly one address", len(url.splitlines()) == 1, url)
    parts = urllib.parse.urlsplit(url)
    query = urllib.parse.parse_qs(parts.query)
    check("the opened address is the stand-in's Google authorize page",
          url.startswith(api + "/auth/v1/authorize?") and query.get("provider") == ["google"] and
          query.get("redirect_to") == [RETURN_LINK] and
          query.get("code_challenge_method", [""])[0].lower() == "s256" and
          len(query.get("code_challenge", [""])[0]) >= 43, url)
    wait_for("the busy button", lambda: "Signing you in…" in d.text(), limit=10)
    check("no session before the return link",
          d.script("return Object.keys(localStorage).filter(k => k.endsWith('-auth-token'))"
                   ".map(k => localStorage.getItem(k)).filter(Boolean)") == [], "")
    d.screenshot(shot("auth-02-waiting.png"))

    # The stand-in "Google" asks for the account, then sends the browser back with a code.
    link = choose_account(url, demo["email"], demo["password"])
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query).get("code", [""])[0]
    check("authorize sends back a velotrix link with a code",
          link.startswith(RETURN_LINK + "?code=") and code, link)

    # The system hands the link to a second launch, which passes it to the running copy.
    second = subprocess.run([opts.binary, link], env=window_env, capture_output=True, text=True, timeout=30)
    check("the second launch hands over and exits", second.returncode == 0,
          f"code {second.returncode}: {second.stderr[-2000:]}")

    # Signed in as the account the stand-in's Google vouched for: onboarding, or straight in.
    state = wait_for("the signed-in application",
                     lambda: ("app" if d.script("return !!document.querySelector('a[href=\"/system\"]')")
                              else "onboarding" if "What brings you here?" in d.text() else None), limit=60)
    email = d.script("""
for (const k of Object.keys(localStorage)) {
  if (!k.endsWith('-auth-token')) continue;
  try { const s = JSON.parse(localStorage.getItem(k)); if (s && s.user) return s.user.email; } catch (e) {}
}
return null;""")
    check("the session is the Google account's", email == demo["email"], email)
    d.screenshot(shot("auth-03-signed-in.png"))
    if state == "onboarding":
        d.click_button("Continue")
        wait_for("the machine step", lambda: "Your machine" in d.text() and FAKE_CARD in d.text(), limit=60)
        d.screenshot(shot("auth-04-onboarding-machine.png"))
        text = d.text()
        check("onboarding shows the scanned card", FAKE_CARD in text and "Yes" in text, text)
        d.click_button("Enter Velotrix")
        wait_for("the application", lambda: d.script("return !!document.querySelector('a[href=\"/system\"]')"),
                 limit=60)

    # The host screen shows what the native scan found.
    d.click('a[href="/system"]')
    wait_for("the host screen's components", lambda: "Detected components" in d.text() and
             FAKE_CARD in d.text(), limit=60)
    text = d.text()
    d.screenshot(shot("auth-05-system.png"))
    check("host screen names the scanned card", FAKE_CARD in text and "RTX 4070" not in text, text)
    check("host screen shows its memory, driver and source",
          "24.0 GB" in text and "550.54" in text and "nvidia-smi" in text, text)
    check("host screen shows the scan's CPU",
          report["cpuBrand"] in text and f"{report['cpuCores']}C / {report['cpuThreads']}T" in text, text)
    check("host screen calls the machine render-capable", "Render-capable" in text, text)
    check("the link code is not left in the address", "code=" not in d.script("return location.href"),
          d.script("return location.href"))


def main():
    run = WindowRun("sign-in", "auth", arguments(__doc__).parse_args())
    return run.run(auth_run)


if __name__ == "__main__":
    sys.exit(main())
