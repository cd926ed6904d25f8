#!/usr/bin/env python3
"""Draws the built-in AI teammate template avatars: a coloured badge on a light ring with the
template's initial, on a transparent surround. 600x600 RGBA PNGs, standard library only.

    python3 scripts/draw_teammate_avatars.py [out_dir]
"""
import math
import os
import struct
import sys
import zlib

SIZE = 600
# code -> (initial, badge colour)
TEMPLATES = [
    ("bid-strategist", "B", (0x2F, 0x6F, 0xEB)),
    ("contract-review-expert", "C", (0x7A, 0x4C, 0xD9)),
    ("data-analysis-expert", "D", (0x12, 0x9E, 0x8A)),
    ("document-generation-expert", "W", (0xE0, 0x8A, 0x1E)),
    ("ai-ppt-expert", "P", (0xE0, 0x4F, 0x5F)),
    ("recruiting-expert", "R", (0x2A, 0x9D, 0xD8)),
    ("stock-investment-expert", "S", (0x3F, 0x9A, 0x3A)),
]

# 5x7 glyphs, one string per row, '#' set.
GLYPHS = {
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "C": [".####", "#....", "#....", "#....", "#....", "#....", ".####"],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
}

SAMPLES = 4  # supersampling per axis at edges


def coverage(inside, x, y):
    hit = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            if inside(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES):
                hit += 1
    return hit / (SAMPLES * SAMPLES)


def draw(initial, colour):
    c = SIZE / 2
    r_ring, r_badge = 285.0, 240.0
    glyph = GLYPHS[initial]
    cell = 40.0
    gx0, gy0 = c - 2.5 * cell, c - 3.5 * cell

    def in_glyph(px, py):
        col, row = int((px - gx0) // cell), int((py - gy0) // cell)
        return 0 <= row < 7 and 0 <= col < 5 and glyph[row][col] == "#"

    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            d = math.hypot(x + 0.5 - c, y + 0.5 - c)
            if d > r_ring + 1:
                row += b"\0\0\0\0"
                continue
            ring_a = 1.0 if d < r_ring - 1 else coverage(lambda a, b: math.hypot(a - c, b - c) <= r_ring, x, y)
            # light ring, then the badge with a soft top-to-bottom shade
            shade = 1.0 - 0.18 * (y / SIZE)
            badge = tuple(int(v * shade) for v in colour)
            if d < r_badge - 1:
                badge_a = 1.0
            elif d > r_badge + 1:
                badge_a = 0.0
            else:
                badge_a = coverage(lambda a, b: math.hypot(a - c, b - c) <= r_badge, x, y)
            px = [v * (1 - badge_a) + b * badge_a for v, b in zip((0xF4, 0xF6, 0xFA), badge)]
            if gx0 - 1 <= x <= gx0 + 5 * cell + 1 and gy0 - 1 <= y <= gy0 + 7 * cell + 1:
                g = coverage(in_glyph, x, y)
                px = [v * (1 - g) + 255 * g for v in px]
            row += bytes(int(round(v)) for v in px) + bytes([int(round(255 * ring_a))])
        rows.append(bytes(row))
    return rows


def png(rows):
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "assets", "ai-teammate-template-avatar")
    os.makedirs(out, exist_ok=True)
    for code, initial, colour in TEMPLATES:
        with open(os.path.join(out, code + ".png"), "wb") as f:
            f.write(png(draw(initial, colour)))


if __name__ == "__main__":
    main()
