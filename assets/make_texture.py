#!/usr/bin/env python3
"""Draw the cube's 256x256 face picture and save it as assets/texture.jpg.

The picture is deliberately lopsided so that a flipped, mirrored or
channel-swapped upload is obvious at a glance on the turning cube:
  - four quadrants: top-left red, top-right green, bottom-left blue,
    bottom-right yellow, each with a soft diagonal shading;
  - a bold white "F" whose arms point right, with an arrow above it
    pointing up;
  - a small white-ringed black dot near the top-left corner;
  - a thin dark border.

Only the Python standard library is used; ImageMagick's `convert` turns
the intermediate PPM into the JPEG.

Usage: python3 assets/make_texture.py [output.jpg]
"""

import os
import subprocess
import sys
import tempfile

SIZE = 256

# Quadrant base colours (R, G, B): saturated but not harsh.
QUADRANTS = {
    (0, 0): (214, 40, 40),    # top-left: red
    (1, 0): (40, 170, 70),    # top-right: green
    (0, 1): (40, 90, 210),    # bottom-left: blue
    (1, 1): (240, 200, 30),   # bottom-right: yellow
}
WHITE = (250, 250, 245)
BORDER = (30, 30, 40)
DOT = (20, 20, 20)


def background(x, y):
    qx, qy = x * 2 // SIZE, y * 2 // SIZE
    r, g, b = QUADRANTS[(qx, qy)]
    # Within each quadrant, brighten a little towards its top-left so the
    # quadrant itself is not uniform either.
    lx, ly = x % (SIZE // 2), y % (SIZE // 2)
    shade = 1.12 - 0.24 * (lx + ly) / SIZE
    return tuple(max(0, min(255, int(c * shade))) for c in (r, g, b))


def in_rect(x, y, x0, y0, x1, y1):
    return x0 <= x < x1 and y0 <= y < y1


def in_letter_f(x, y):
    # Stem plus a long top arm and a shorter middle arm: the letter reads
    # wrongly under any flip or mirror.
    stem = in_rect(x, y, 92, 96, 118, 216)
    top_arm = in_rect(x, y, 92, 96, 176, 120)
    mid_arm = in_rect(x, y, 92, 146, 158, 168)
    return stem or top_arm or mid_arm


def in_arrow(x, y):
    # Upward arrow above the F's stem: triangle head over a short shaft.
    cx = 105
    head_top, head_bottom = 30, 64
    if head_top <= y < head_bottom:
        half = (y - head_top) * 22 // (head_bottom - head_top)
        return abs(x - cx) <= half
    return in_rect(x, y, cx - 7, head_bottom, cx + 8, 86)


def marker(x, y):
    # Ring-and-dot near the top-left corner; None when outside it.
    dx, dy = x - 34, y - 34
    d2 = dx * dx + dy * dy
    if d2 <= 7 * 7:
        return DOT
    if d2 <= 12 * 12:
        return WHITE
    return None


def pixel(x, y):
    if x < 3 or y < 3 or x >= SIZE - 3 or y >= SIZE - 3:
        return BORDER
    m = marker(x, y)
    if m is not None:
        return m
    if in_letter_f(x, y) or in_arrow(x, y):
        return WHITE
    # A dark outline around the white shapes keeps them crisp on yellow.
    for ox, oy in ((-3, 0), (3, 0), (0, -3), (0, 3)):
        if in_letter_f(x + ox, y + oy) or in_arrow(x + ox, y + oy):
            return BORDER
    return background(x, y)


def write_ppm(path):
    rows = bytearray()
    for y in range(SIZE):
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (SIZE, SIZE))
        f.write(rows)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "texture.jpg")
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "texture.ppm")
        write_ppm(ppm)
        subprocess.run(["convert", ppm, "-quality", "92", out], check=True)
    print(out)


if __name__ == "__main__":
    main()
