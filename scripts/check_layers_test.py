#!/usr/bin/env python3
"""The layering check on small fixture trees: each include that points up fails with its file and
line; includes that point down or stay within a layer pass."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
check = os.path.join(here, "check-layers.py")


def tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)


BASE = {
    "src/common/json.hpp": "#pragma once\n",
    "src/platform/fs.hpp": '#include "common/json.hpp"\n',
    "src/dispatch/command_table.hpp": '#include "platform/fs.hpp"\n',
    "src/seller/loop.cpp": '#include "dispatch/command_table.hpp"\n#include "render_live/jobs.hpp"\n',
    "src/render_live/jobs.hpp": '#include "seller/loop.hpp"\n',
    "src/shell/main.cpp": '#include "seller/loop.hpp"\n#include "dispatch/command_table.hpp"\n',
    "matching/render.hpp": '#include "common/json.hpp"\n',
}

failures = 0
for name, extra, want_rc, want_text in [
    ("one way", {}, 0, "every include points down"),
    ("module includes shell", {"src/seller/hosting.cpp": '// x\n#include "shell/commands.hpp"\n'}, 1,
     "src/seller/hosting.cpp:2: seller includes shell/"),
    ("dispatch includes a module", {"src/dispatch/events.cpp": '#include "render_live/jobs.hpp"\n'}, 1,
     "src/dispatch/events.cpp:1: dispatch includes render_live/"),
    ("platform includes dispatch", {"src/platform/process.cpp": '#include "dispatch/task_queue.hpp"\n'}, 1,
     "src/platform/process.cpp:1: platform includes dispatch/"),
    ("matching includes platform", {"matching/price.cpp": '#include "platform/fs.hpp"\n'}, 1,
     "matching/price.cpp:1: matching includes platform/"),
]:
    with tempfile.TemporaryDirectory() as root:
        tree(root, {**BASE, **extra})
        r = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
    ok = r.returncode == want_rc and want_text in r.stdout + r.stderr
    print(("PASS" if ok else "FAIL") + f" {name}: rc {r.returncode}")
    if not ok:
        print(r.stdout + r.stderr)
        failures += 1
sys.exit(1 if failures else 0)
