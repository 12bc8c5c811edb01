#!/usr/bin/env python3
"""Draws the Tavrel mark: a white T on a rounded indigo-to-sky square.

Writes icon.png (512 px) and icon.ico (PNG images of 16 to 256 px). Each
size is drawn from the shapes' distance fields, so small sizes stay crisp.
Run from any folder: python3 icons/draw_icon.py
"""
import math
import os
import struct
import zlib

ICO_SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]
HERE = os.path.dirname(os.path.abspath(__file__))

TOP = (79, 70, 229)      # indigo
BOTTOM = (14, 165, 233)  # sky


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def coverage(distance, pixel):
    """Share of a pixel covered by the inside of a distance field."""
    return min(max(0.5 - distance / pixel, 0.0), 1.0)


def draw(size):
    pixel = 1.0 / size
    rows = []
    for y in range(size):
        row = bytearray([0])  # PNG filter: none
        v = (y + 0.5) / size
        for x in range(size):
            u = (x + 0.5) / size
            back = coverage(rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.11), pixel)
            bar = rounded_box(u, v, 0.5, 0.325, 0.25, 0.065, 0.05)
            stem = rounded_box(u, v, 0.5, 0.53, 0.07, 0.235, 0.05)
            mark = coverage(min(bar, stem), pixel)
            t = min(max((u * 0.35 + v * 0.65 - 0.1) / 0.8, 0.0), 1.0)
            colour = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
            colour = [c + (255 - c) * mark for c in colour]
            row += bytes(int(round(c)) for c in colour) + bytes([int(round(255 * back))])
        rows.append(bytes(row))
    return rows


def png(size):
    rows = draw(size)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        edge = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    with open(os.path.join(HERE, "icon.png"), "wb") as f:
        f.write(png(512))
    with open(os.path.join(HERE, "icon.ico"), "wb") as f:
        f.write(ico([(s, png(s)) for s in ICO_SIZES]))


if __name__ == "__main__":
    main()
