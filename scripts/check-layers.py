#!/usr/bin/env python3
"""Keeps includes pointing one way: common <- platform <- dispatch <- modules <- shell.

A source file may include headers of its own layer and of the layers below it, never of a layer
above. `matching/` is a module that depends on `common` only. Prints each include that points up,
with its file and line, and exits 1; exits 0 when there is none.

    scripts/check-layers.py [ROOT]    (ROOT defaults to the repository; a fixture tree in the check's test)
"""
import os
import re
import sys

LAYERS = {"common": 0, "platform": 1, "dispatch": 2, "shell": 4}
MODULE = 3
# Besides the layer order: what a folder may include at all.
ONLY = {"matching": {"common", "matching"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def layer_of(folder):
    return LAYERS.get(folder, MODULE)


def folders(root):
    """(folder name, path) of every source folder: each of src/, and matching/."""
    src = os.path.join(root, "src")
    for name in sorted(os.listdir(src)) if os.path.isdir(src) else []:
        if os.path.isdir(os.path.join(src, name)):
            yield name, os.path.join(src, name)
    if os.path.isdir(os.path.join(root, "matching")):
        yield "matching", os.path.join(root, "matching")


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
    known = {name for name, _ in folders(root)}
    wrong = []
    for name, path in folders(root):
        for dirpath, _, files in os.walk(path):
            for f in sorted(files):
                if not f.endswith((".cpp", ".hpp", ".h", ".cpp.in")):
                    continue
                full = os.path.join(dirpath, f)
                with open(full, errors="replace") as text:
                    for number, line in enumerate(text, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in known:
                            continue
                        target = m.group(1)
                        allowed = ONLY.get(name)
                        if (allowed is not None and target not in allowed) or layer_of(target) > layer_of(name):
                            wrong.append(f"{os.path.relpath(full, root)}:{number}: {name} includes {target}/, "
                                         "a layer above its own")
    if wrong:
        print("check-layers: includes that point up (common <- platform <- dispatch <- modules <- shell):",
              file=sys.stderr)
        for w in wrong:
            print("  " + w, file=sys.stderr)
        return 1
    print("check-layers: every include points down or within its layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
