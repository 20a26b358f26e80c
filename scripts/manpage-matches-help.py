#!/usr/bin/env python3
"""The manual page and `velotrix --help` name the same sub-commands, options and environment
variables. Usage: manpage-matches-help.py MANPAGE HELP_TEXT_FILE (or - for standard input)."""
import re
import sys


def roff_text(source):
    text = re.sub(r"\\f[BIRP]|\\f\(..", "", source)
    text = text.replace("\\-", "-").replace('\\"', '"')
    lines = []
    for line in text.splitlines():
        if line.startswith((".\\\"", "'\\\"")):
            continue
        if line.startswith("."):
            macro, _, rest = line.partition(" ")
            if macro in (".TH", ".SH"):
                continue
            line = rest.replace('"', "")
        lines.append(line)
    return "\n".join(lines)


def names(text):
    return {
        "sub-commands": set(re.findall(r"\bvelotrix (invoke|seller)\b", text)),
        "options": set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", text)),
        "environment variables": set(re.findall(r"\bVELOTRIX_[A-Z_]+\b", text)),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as f:
        man = names(roff_text(f.read()))
    if sys.argv[2] == "-":
        help_text = sys.stdin.read()
    else:
        with open(sys.argv[2], encoding="utf-8") as f:
            help_text = f.read()
    shown = names(help_text)
    differences = []
    for kind in man:
        if man[kind] != shown[kind]:
            differences.append(f"{kind}: only in the manual page {sorted(man[kind] - shown[kind])}, "
                               f"only in --help {sorted(shown[kind] - man[kind])}")
    if not all(man.values()):
        differences.append(f"nothing found in the manual page: {man}")
    if differences:
        sys.exit("the manual page and --help differ:\n  " + "\n  ".join(differences))


main()
