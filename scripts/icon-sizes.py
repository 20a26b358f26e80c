#!/usr/bin/env python3
"""Writes icons/icon-<N>.png for the menu sizes, scaled down from icons/icon.png by area averaging
(premultiplied, so the transparent corners do not darken the edge). Run after changing the icon."""
import struct
import sys
import zlib
from pathlib import Path

SIZES = (48, 64, 128)


def read_rgba(path):
    data = path.read_bytes()
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, interlace) != (8, 6, 0):
                sys.exit(f"{path}: only 8-bit RGBA, not interlaced")
        elif kind == b"IDAT":
            idat += body
    raw, stride, rows, prev, i = zlib.decompress(idat), width * 4, [], bytearray(width * 4), 0
    for _ in range(height):
        kind, line = raw[i], bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b, c = prev[x], prev[x - 4] if x >= 4 else 0
            if kind == 1: line[x] = (line[x] + a) & 255
            elif kind == 2: line[x] = (line[x] + b) & 255
            elif kind == 3: line[x] = (line[x] + ((a + b) >> 1)) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def scaled(width, height, rows, size):
    out = []
    for oy in range(size):
        y0, y1 = oy * height / size, (oy + 1) * height / size
        line = bytearray()
        for ox in range(size):
            x0, x1 = ox * width / size, (ox + 1) * width / size
            acc = [0.0] * 4
            for y in range(int(y0), min(height, int(y1 + 0.999999))):
                wy = min(y + 1, y1) - max(y, y0)
                for x in range(int(x0), min(width, int(x1 + 0.999999))):
                    w = wy * (min(x + 1, x1) - max(x, x0))
                    r, g, b, a = rows[y][x * 4:x * 4 + 4]
                    acc[0] += w * r * a; acc[1] += w * g * a; acc[2] += w * b * a; acc[3] += w * a
            area = (x1 - x0) * (y1 - y0)
            alpha = acc[3] / area
            rgb = [round(v / acc[3]) if acc[3] else 0 for v in acc[:3]]
            line += bytes(rgb + [round(alpha)])
        out.append(line)
    return out


def write_png(path, size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
                     + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


icons = Path(__file__).resolve().parent.parent / "icons"
source = read_rgba(icons / "icon.png")
for size in SIZES:
    write_png(icons / f"icon-{size}.png", size, scaled(*source, size))
