#!/usr/bin/env python3
"""The declared-packages check on a fixture dependency file: a header from a package the given
set-up does not name fails with that package's name; naming it passes."""
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
check = os.path.join(here, "check-declared-packages.py")
fixture = os.path.join(here, "testdata", "undeclared-header.d")


def run(declared):
    return subprocess.run([sys.executable, check, "--deps", fixture, "--declared", declared, "--no-programs"],
                          capture_output=True, text=True)


failures = 0
for declared, want_rc, want_text in [
    ("build-essential", 1, "libsodium-dev: /usr/include/sodium.h"),
    ("build-essential,libsodium-dev", 0, "each from a package the set-up installs"),
]:
    r = run(declared)
    ok = r.returncode == want_rc and want_text in r.stdout + r.stderr
    print(("PASS" if ok else "FAIL") + f" declared {declared}: rc {r.returncode}")
    if not ok:
        print(r.stdout + r.stderr)
        failures += 1
sys.exit(1 if failures else 0)
