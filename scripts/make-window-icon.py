#!/usr/bin/env python3
"""Draws the 96 x 96 window icon (the product mark, light on a dark rounded
square) and writes it as an RGBA PNG. Run once; the PNG is committed."""
import struct, sys, zlib

# The mark's eight quadrilaterals on a nominal 102-unit square (desk/glass.h).
QUADS = [
    [(15, 100), (33.88, 84), (49, 0), (30.12, 16)],
    [(51, 100), (69.88, 84), (85, 0), (66.12, 16)],
    [(-4.32, 74), (13.68, 74), (16.56, 58), (14.56, 58)],
    [(41.68, 74), (49.68, 74), (52.56, 58), (44.56, 58)],
    [(77.68, 74), (79.68, 74), (98.56, 58), (80.56, 58)],
    [(1.44, 42), (19.44, 42), (22.32, 26), (20.32, 26)],
    [(47.44, 42), (55.44, 42), (58.32, 26), (50.32, 26)],
    [(83.44, 42), (85.44, 42), (104.32, 26), (86.32, 26)],
]
SIZE, SS = 96, 4  # pixels, supersamples per axis


def inside_convex(p, q):
    sign = 0
    for i in range(4):
        a, b = q[i], q[(i + 1) % 4]
        c = (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0])
        if c != 0:
            s = 1 if c > 0 else -1
            if sign and s != sign:
                return False
            sign = s
    return True


def inside_rounded(x, y, r):
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def main(out):
    mark_scale, off = 0.56, SIZE * 0.22  # the mark fills the middle of the square
    quads = [[(off + x * mark_scale * SIZE / 102, off + y * mark_scale * SIZE / 102) for x, y in q] for q in QUADS]
    rows = []
    for py in range(SIZE):
        row = bytearray([0])
        for px in range(SIZE):
            bg = ink = 0
            for sy in range(SS):
                for sx in range(SS):
                    x, y = px + (sx + 0.5) / SS, py + (sy + 0.5) / SS
                    if inside_rounded(x, y, 20):
                        bg += 1
                        if any(inside_convex((x, y), q) for q in quads):
                            ink += 1
            n = SS * SS
            a = bg / n
            k = ink / max(bg, 1)
            grey = round(33 + (237 - 33) * k)
            row += bytes([grey, grey, grey, round(255 * a)])
        rows.append(bytes(row))
    raw = b"".join(rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


main(sys.argv[1] if len(sys.argv) > 1 else "apps/desktop/assets/window-icon.png")
