"""A picture of one-texel detail shown small: the cube's face averages it to grey
instead of picking single texels, which would come out as aliased black and white."""
import os
import struct
import unittest
import zlib

import harness

FROZEN = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}


def png(width, height, pixel):
    """An 8-bit RGB PNG; pixel(x, y) -> (r, g, b)."""
    raw = b"".join(b"\0" + bytes(c for x in range(width) for c in pixel(x, y))
                   for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class FilteringTest(harness.E2ETest):

    def shown_at(self, picture, size):
        """The still window at size x size showing `picture` (PNG content; the loader
        goes by the content, not the name texture.jpg)."""
        cwd = harness.workdir(files=("vorthane.vert.spv", "vorthane.frag.spv"),
                              extra={"texture.jpg": picture})
        p = self.start(cwd=cwd, env=FROZEN)
        win = p.window_id()
        p.wait_for_frames(3)
        harness.resize_and_wait(p, win, size, size)
        image = harness.Image(self.display, win)
        harness.close_window(self.display, win)
        self.finish(p, 0)
        return image

    def test_a_one_texel_checkerboard_minified_comes_out_grey(self):
        # At 100x100 the 256 texels across the face fall on about 58 pixels. The same
        # run with a white picture gives each pixel's lighting, so what the checkerboard
        # leaves of it says what the sampler read: 0 or 1 a single black or white
        # texel, about 0.5 an average of both.
        white = self.shown_at(png(256, 256, lambda x, y: (255, 255, 255)), 100)
        checker = self.shown_at(
            png(256, 256, lambda x, y: (255, 255, 255) if (x + y) % 2 else (0, 0, 0)), 100)
        face = extremes = 0
        for y in range(white.height):
            for x in range(white.width):
                lit = max(white.at(x, y))
                if lit < 40:
                    continue
                face += 1
                share = max(checker.at(x, y)) / lit
                if share < 0.25 or share > 0.75:
                    extremes += 1
        self.assertGreater(face, 2000, "the cube's face is not in the window")
        self.assertLessEqual(extremes, face // 50,
                             "%d of the face's %d pixels are a single black or white texel"
                             % (extremes, face))


if __name__ == "__main__":
    unittest.main()
