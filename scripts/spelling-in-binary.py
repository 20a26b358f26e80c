#!/usr/bin/env python3
"""Spelling check of a program's own strings, as lintian's spelling-error-in-binary does it, with
the embedded pages left out.

The pages are Brotli-compressed bytes; `strings` finds short printable runs in them that change
with every UI build, and now and then one of them is a word from lintian's list of misspellings.
The packaging check therefore turns lintian's binary spelling tag off and runs this instead: the
section holding the pages is zeroed in a copy, and the rest is checked with lintian's own lists.

Usage: scripts/spelling-in-binary.py BINARY [SECTION]
Prints one line per misspelling ("word -> correction") and exits 1 if there is any.
"""
import re
import struct
import subprocess
import sys
import tempfile

LINTIAN_DATA = "/usr/share/lintian/data"
PAGES_SECTION = ".velotrix_pages"


def load_pairs(path):
    pairs = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "||" not in line:
                continue
            wrong, right = line.split("||", 1)
            pairs.append((wrong, right))
    return pairs


def load_exceptions(path):
    words = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            word = line.split("#", 1)[0].strip()
            if word:
                words.add(word)
    return words


def zero_section(data, name):
    """Returns the ELF image with the named section's bytes zeroed (unchanged if it has none)."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit("spelling-in-binary: only 64-bit little-endian ELF files are read")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)

    def header(i):
        base = shoff + i * shentsize
        sh_name, sh_type = struct.unpack_from("<II", data, base)
        sh_offset, sh_size = struct.unpack_from("<QQ", data, base + 0x18)
        return sh_name, sh_type, sh_offset, sh_size

    _, _, strtab, strtab_size = header(shstrndx)
    out = bytearray(data)
    for i in range(shnum):
        sh_name, sh_type, offset, size = header(i)
        end = data.index(b"\0", strtab + sh_name, strtab + strtab_size)
        if data[strtab + sh_name:end].decode() == name and sh_type != 8:  # 8: no bytes in the file
            out[offset:offset + size] = bytes(size)
    return bytes(out)


def misspellings(text, corrections, multiword, exceptions):
    """The single- and multi-word checks of lintian's check_spelling, without the duplicate check."""
    text = text.replace("[", "").replace("]", "")
    text = re.sub(r"(\((?!s\))|(?<!\(s)\))", "", text, flags=re.I)
    found = {}
    for word in text.split():
        if re.search(r"[.,;:?!]+$", word):
            word = re.sub(r"[.,;:?!]+$", "", word)
        if re.fullmatch(r"[A-Z]{1,5}", word) or word in exceptions:
            continue
        low = word.lower()
        if low in corrections and low not in exceptions:
            found.setdefault(low, corrections[low])
    joined = " ".join(text.split())
    for pattern, right in multiword:
        m = pattern.search(joined)
        if m:
            found.setdefault(m.group(1).lower(), right)
    return found


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    section = argv[2] if len(argv) == 3 else PAGES_SECTION
    with open(argv[1], "rb") as f:
        image = zero_section(f.read(), section)
    with tempfile.NamedTemporaryFile() as copy:
        copy.write(image)
        copy.flush()
        text = subprocess.run(["strings", "--all", "--", copy.name], check=True,
                              capture_output=True).stdout.decode("utf-8", "replace")
    corrections = dict(load_pairs(f"{LINTIAN_DATA}/spelling/corrections"))
    multiword = []
    for wrong, right in load_pairs(f"{LINTIAN_DATA}/spelling/corrections-multiword"):
        flags = re.I if wrong.startswith("(?i)") else 0
        multiword.append((re.compile(r"\b(" + wrong.removeprefix("(?i)") + r")\b", flags), right))
    exceptions = load_exceptions(f"{LINTIAN_DATA}/binaries/spelling-exceptions")
    found = misspellings(text, corrections, multiword, exceptions)
    for wrong, right in sorted(found.items()):
        print(f"{argv[1]}: spelling: {wrong} -> {right}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
