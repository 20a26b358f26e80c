#!/usr/bin/env python3
"""The binary spelling check on a small program: a misspelling among the program's own strings is
reported, the same word inside the pages' section is not, and a stripped program checks alike."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
check = os.path.join(here, "spelling-in-binary.py")

SOURCE = r'''
__attribute__((section(".velotrix_pages"), used)) static const char pages[] = "x ofo boun y";
const char* message(int i) { return i ? "could not recieve the frame" : "fine"; }
int main(int argc, char** argv) { (void)argv; return message(argc)[0] == 'c'; }
'''

failures = 0
with tempfile.TemporaryDirectory() as work:
    src = os.path.join(work, "program.c")
    with open(src, "w") as f:
        f.write(SOURCE)
    program = os.path.join(work, "program")
    subprocess.run(["gcc", "-O1", "-g", src, "-o", program], check=True)
    stripped = program + ".stripped"
    subprocess.run(["strip", "-o", stripped, program], check=True)
    for name, args, want_rc, want, unwanted in [
        ("own strings are checked, the pages are not", [program], 1, ["recieve -> receive"], ["ofo", "boun"]),
        ("stripped alike", [stripped], 1, ["recieve -> receive"], ["ofo", "boun"]),
        ("another section name leaves the pages in", [stripped, ".nothing"], 1,
         ["recieve -> receive", "ofo -> of", "boun -> bound"], []),
    ]:
        run = subprocess.run([sys.executable, check, *args], capture_output=True, text=True)
        out = run.stdout + run.stderr
        ok = run.returncode == want_rc and all(w in out for w in want) and not any(u in out for u in unwanted)
        print(("PASS " if ok else "FAIL ") + name)
        if not ok:
            print(out)
            failures += 1
sys.exit(1 if failures else 0)
