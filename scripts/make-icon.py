#!/usr/bin/env python3
"""Draws the application icon, desktop/icons/icon.png (512 x 512, RGBA), with the standard
library only. The mark: a rounded dark tile, an accent "V" whose two strokes meet in a green
node, the link of a hash chain. Shapes are signed-distance fields, so edges are anti-aliased by
coverage = clamp(0.5 - distance).

    scripts/make-icon.py [output.png]
"""
import math
import struct
import sys
import zlib

SIZE = 512
BG = (0x0D, 0x11, 0x17)
BORDER = (0x30, 0x36, 0x3D)
ACCENT = (0x58, 0xA6, 0xFF)
GREEN = (0x3F, 0xB9, 0x50)


def rounded_box(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - (half - radius)
    qy = abs(y - cy) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, width):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - width / 2


def cover(distance):
    return max(0.0, min(1.0, 0.5 - distance))


def over(dst, colour, alpha):
    return tuple(d + (c - d) * alpha for d, c in zip(dst, colour))


def pixel(x, y):
    tile = rounded_box(x, y, 256, 256, 248, 104)
    a = cover(tile)
    if a == 0.0:
        return (0, 0, 0, 0)
    rgb = BORDER
    rgb = over(rgb, BG, cover(tile + 10))  # 10-pixel border ring
    vee = min(segment(x, y, 150, 142, 256, 356, 52), segment(x, y, 362, 142, 256, 356, 52))
    rgb = over(rgb, ACCENT, cover(vee))
    node = math.hypot(x - 256, y - 372) - 50
    rgb = over(rgb, BG, cover(node - 12))  # a dark gap separates the node from the strokes
    rgb = over(rgb, GREEN, cover(node))
    rgb = over(rgb, BG, cover(math.hypot(x - 256, y - 372) - 20))
    return (round(rgb[0]), round(rgb[1]), round(rgb[2]), round(a * 255))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "desktop/icons/icon.png"
    rows = [[pixel(x + 0.5, y + 0.5) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
