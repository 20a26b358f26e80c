#!/usr/bin/env python3
"""Checks that the set-up declares what the builds and tests use.

Every file outside the source tree that the compilers read (headers from the dependency files CMake
has the compilers write, libraries named on the link lines, the compilers themselves) and every
program the tests start (scripts/test-programs.txt) must belong to a Debian package that
scripts/setup.sh or scripts/apt-packages.txt names, to a package one of those depends on, or to an
essential package. Otherwise a fresh machine cannot build or test, even where this one can because
something was installed by hand.

    scripts/check-declared-packages.py BUILD_DIR...
    scripts/check-declared-packages.py --deps FILE --declared PKG[,PKG...]   (the check's own test)

Prints each undeclared package with one file that needs it, and exits 1; exits 0 when all is
declared. Build folders that do not exist are passed over.
"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def declared_in_setup():
    """The package names scripts/setup.sh installs: its own list and scripts/apt-packages.txt."""
    names = set()
    with open(os.path.join(REPO, "scripts", "setup.sh")) as f:
        text = f.read()
    block = re.search(r"^packages=\((.*?)^\)", text, re.S | re.M)
    if block:
        for line in block.group(1).splitlines():
            names.update(line.split("#", 1)[0].split())
    with open(os.path.join(REPO, "scripts", "apt-packages.txt")) as f:
        for line in f:
            names.update(line.split("#", 1)[0].split())
    return names


def installed_packages():
    """Installed packages: name -> (essential, depended-on names), and virtual name -> providers."""
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package}\t${Essential}\t${Priority}\t${Pre-Depends}\t${Depends}\t${Provides}\t${db:Status-Status}\n"],
        capture_output=True, text=True, check=True).stdout
    packages, providers = {}, {}
    for line in out.splitlines():
        name, essential, priority, pre, deps, provides, status = line.split("\t")
        if status != "installed":
            continue
        wanted = []
        for clause in (pre + "," + deps).split(","):
            # Every installed alternative counts: any of them may be what the build reads.
            wanted.extend(alt.strip().split(" ")[0].split(":")[0] for alt in clause.split("|") if alt.strip())
        packages[name] = (essential == "yes" or priority == "required", wanted)
        for p in provides.split(","):
            p = p.strip().split(" ")[0]
            if p:
                providers.setdefault(p, []).append(name)
    return packages, providers


def closure(roots, packages, providers):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in packages:
            todo.extend(packages[name][1])
        todo.extend(providers.get(name, []))
    seen.update(n for n, (essential, _) in packages.items() if essential)
    return seen


def files_named(root, matches):
    """Files under ROOT whose name MATCHES, never through a link: a build folder may hold a Wine
    prefix, whose drive letters link to the whole file system."""
    for dirpath, _, files in os.walk(root, followlinks=False):
        for f in files:
            if matches(f):
                yield os.path.join(dirpath, f)


def read_depfile(path, into):
    with open(path, errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    for line in text.splitlines():
        if ":" not in line:
            continue
        _, _, deps = line.partition(": ")
        for dep in deps.split():
            if dep.startswith("/"):
                into.setdefault(os.path.normpath(dep), path)


def cache_value(build, key):
    try:
        with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def link_inputs(build, into):
    """Libraries on the link lines: absolute paths as they are, -lNAME as the compiler finds it."""
    compiler = cache_value(build, "CMAKE_CXX_COMPILER")
    names = {}
    for link in files_named(build, lambda f: f == "link.txt"):
        with open(link, errors="replace") as f:
            for word in f.read().split():
                if word.startswith("-l") and len(word) > 2:
                    names.setdefault(word[2:], link)
                elif word.startswith("/") and re.search(r"\.(so(\.\d+)*|a|lib)$", word):
                    into.setdefault(os.path.normpath(word), link)
    for name, link in names.items():
        for candidate in (f"lib{name}.so", f"lib{name}.dll.a", f"lib{name}.a"):
            found = subprocess.run([compiler, f"-print-file-name={candidate}"], capture_output=True, text=True).stdout.strip()
            if found.startswith("/") and os.path.exists(found):
                into.setdefault(os.path.normpath(found), link)
                break
    for key in ("CMAKE_CXX_COMPILER", "CMAKE_C_COMPILER", "CMAKE_AR", "CMAKE_RC_COMPILER"):
        tool = cache_value(build, key)
        if tool.startswith("/"):
            into.setdefault(tool, os.path.join(build, "CMakeCache.txt"))


def test_programs(into):
    """The programs the tests start, as the tests find them, or in the system's folders when the
    first one on PATH is not Debian's (a per-user Python, say): a fresh machine has only the latter."""
    listing = os.path.join(REPO, "scripts", "test-programs.txt")
    modules = []
    with open(listing) as f:
        for line in f:
            entry = line.split("#", 1)[0].strip()
            if not entry:
                continue
            if entry.startswith("python3:"):
                modules.append(entry.split(":", 1)[1])
                continue
            found = entry if entry.startswith("/") else (
                shutil.which(entry, path=SYSTEM_PATH) or shutil.which(entry))
            into.setdefault(found if found and os.path.exists(found) else f"(program {entry})", listing)
    # Debian's Python, since that is what a fresh machine runs them with; found without importing.
    finder = "import importlib.util, sys\nfor m in sys.argv[1:]:\n    s = importlib.util.find_spec(m)\n    print(s.origin if s else '')"
    origins = subprocess.run(["/usr/bin/python3", "-c", finder, *modules], capture_output=True, text=True).stdout.splitlines()
    for module, origin in zip(modules, origins + [""] * len(modules)):
        into.setdefault(origin or f"(python3 module {module})", listing)


def path_variants(path):
    """The names dpkg may know a file by: as given, its target, and with or without /usr in front
    (Debian 12 merges /bin into /usr/bin, but each package lists the name it ships)."""
    out = []
    for p in (path, os.path.realpath(path)):
        out.append(p)
        if p.startswith("/usr/"):
            out.append(p[4:])
        else:
            out.append("/usr" + p)
    return list(dict.fromkeys(out))


def owners(paths):
    """path -> owning packages, read from dpkg's file lists in one pass (asking dpkg-query -S about
    thousands of names searches every list once per name)."""
    variants = {p: path_variants(p) for p in paths if p.startswith("/")}
    names = {v for vs in variants.values() for v in vs}
    owner_of = {}
    info = "/var/lib/dpkg/info"
    for listing in glob.glob(os.path.join(info, "*.list")):
        package = os.path.basename(listing)[: -len(".list")].split(":")[0]
        with open(listing, errors="replace") as f:
            for line in f:
                path = line.rstrip("\n")
                if path in names:
                    owner_of.setdefault(path, set()).add(package)
    return {p: set().union(*(owner_of.get(v, set()) for v in vs)) for p, vs in variants.items()}


def outside_tree(path, builds):
    roots = [REPO] + [os.path.abspath(b) for b in builds]
    real = os.path.realpath(path)
    return not any(real == r or real.startswith(r + os.sep) for r in roots)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("builds", nargs="*")
    ap.add_argument("--deps", action="append", default=[], help="a dependency file to read besides the builds'")
    ap.add_argument("--declared", help="comma-separated package names in place of the set-up's")
    ap.add_argument("--no-programs", action="store_true", help="leave out the programs the tests start")
    opts = ap.parse_args()

    needed = {}
    for build in opts.builds:
        if not os.path.isdir(build):
            continue
        for depfile in files_named(build, lambda f: f.endswith(".d")):
            read_depfile(depfile, needed)
        link_inputs(build, needed)
    for depfile in opts.deps:
        read_depfile(depfile, needed)
    if not opts.no_programs:
        test_programs(needed)
    needed = {p: why for p, why in needed.items() if not p.startswith("/") or outside_tree(p, opts.builds)}

    packages, providers = installed_packages()
    roots = set(opts.declared.split(",")) if opts.declared else declared_in_setup()
    allowed = closure(roots, packages, providers)

    problems = {}
    for path, pkgs in sorted(owners(needed).items()):
        if not pkgs:
            if os.path.realpath(path).startswith(("/usr/local/", "/opt/", os.path.expanduser("~") + "/")):
                problems.setdefault("(no Debian package)", (path, needed[path]))
            continue
        if not pkgs & allowed:
            problems.setdefault(sorted(pkgs)[0], (path, needed[path]))
    for path, why in needed.items():
        if not path.startswith("/"):
            problems.setdefault(path, ("not found on this machine", why))

    checked = len(needed)
    if not problems:
        print(f"check-declared-packages: {checked} files and programs, each from a package the set-up installs")
        return 0
    print("check-declared-packages: the set-up does not install what the build or tests use:", file=sys.stderr)
    for pkg, (path, why) in sorted(problems.items()):
        print(f"  {pkg}: {path} (needed by {os.path.relpath(why, REPO) if why.startswith('/') else why})",
              file=sys.stderr)
    print("Add each package to scripts/apt-packages.txt.", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
