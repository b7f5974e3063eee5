"""What the window shows: the cube, its size and place, its turn, the keys, the picture."""
import os
import subprocess
import time
import unittest

import harness

FROZEN = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}


def quadrant_picture(path, size=(64, 64)):
    """Red top-left, green top-right, blue bottom-left, yellow bottom-right."""
    w, h = size
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            top, left = y < h // 2, x < w // 2
            row += bytes((255, 0, 0) if top and left else (0, 255, 0) if top else
                         (0, 0, 255) if left else (255, 255, 0))
        rows.append(bytes(row))
    ppm = path + ".ppm"
    with open(ppm, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h) + b"".join(rows))
    subprocess.run(["convert", ppm, "-quality", "95", path], check=True, timeout=30)
    os.unlink(ppm)


def dominant(pixel):
    r, g, b = pixel
    if r > 2 * b and g > 2 * b and r > 60 and g > 60:
        return "yellow"
    m = max(pixel)
    if m < 40:
        return "black"
    return ("red", "green", "blue")[pixel.index(m)]


class RenderTest(harness.E2ETest):

    def still(self, **kwargs):
        env = dict(FROZEN, **kwargs.pop("env", {}))
        p = self.start(env=env, **kwargs)
        win = p.window_id()
        p.wait_for_frames(3)
        return p, win

    def test_cube_at_start_is_centred_and_231_pixels_wide(self):
        p, win = self.still()
        image = harness.Image(self.display, win)
        self.assertEqual((image.width, image.height), (400, 400))
        left, top, right, bottom = image.extent()
        self.assertAlmostEqual(right - left + 1, 231, delta=3)
        self.assertAlmostEqual(bottom - top + 1, 231, delta=3)
        self.assertAlmostEqual((left + right) / 2, 199.5, delta=2)
        self.assertAlmostEqual((top + bottom) / 2, 199.5, delta=2)
        for corner in ((0, 0), (399, 0), (0, 399), (399, 399)):
            self.assertEqual(image.at(*corner), (0, 0, 0))
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_every_frame_path_shows_the_same_pixels_at_odd_sizes(self):
        # The host path's ways of showing a frame: read back, the shared images chosen
        # for the size (two, or one above a million and a half pixels), one, two. Odd widths give
        # the shared images rows longer than the bitmap's.
        paths = ({"VORTHANE_READBACK": "1"}, {"VORTHANE_READBACK": "0"},
                 {"VORTHANE_READBACK": "0", "VORTHANE_SHARED_IMAGES": "1"},
                 {"VORTHANE_READBACK": "0", "VORTHANE_SHARED_IMAGES": "2"})
        for width, height in ((403, 301), (257, 399), (1201, 901)):
            shown, chosen = [], []
            for path in paths:
                p, win = self.still(env=dict(path, VORTHANE_PRESENT="host", VORTHANE_STATS="1",
                                             VORTHANE_INNER_WIDTH=str(width),
                                             VORTHANE_INNER_HEIGHT=str(height)))
                shown.append(harness.Image(self.display, win))
                harness.close_window(self.display, win)
                self.finish(p, 0)
                chosen.append(p.stderr)
            with self.subTest(size=(width, height)):
                default = "%s in shared memory (for %dx%d)" % (
                    "one image" if width * height > 1500000 else "two images", width, height)
                self.assertIn("colour target: " + default + ";", chosen[1])
                self.assertEqual((shown[0].width, shown[0].height), (width, height))
                self.assertTrue(shown[0].lit(width // 2, height // 2), chosen[0])
                for other, said in zip(shown[1:], chosen[1:]):
                    self.assertEqual(shown[0].changed_pixels(other), 0, said)

    def test_the_depth_image_bits_and_the_way_of_clearing_change_no_pixel(self):
        # A GPU clears by the pass's load, lavapipe by a command: both on lavapipe here.
        cases = ((("VORTHANE_DEPTH", "16"), "; depth: 16 bits (VORTHANE_DEPTH)"),
                 (("VORTHANE_DEPTH", "32"), "; depth: 32 bits (VORTHANE_DEPTH)"),
                 (("VORTHANE_CLEAR", "load"), "; clears: by the pass's load (VORTHANE_CLEAR)"),
                 (("VORTHANE_CLEAR", "command"), "; clears: by a command (VORTHANE_CLEAR)"))
        shown, stderr = [], []
        for (name, value), said in cases:
            with self.subTest(**{name: value}):
                p, win = self.still(env={name: value, "VORTHANE_STATS": "1"})
                shown.append(harness.Image(self.display, win))
                harness.close_window(self.display, win)
                self.finish(p, 0)
                stderr.append(p.stderr)
                self.assertIn(said, p.stderr)
        self.assertTrue(shown[0].lit(200, 200), stderr[0])
        for image, said in zip(shown[1:], stderr[1:]):
            self.assertEqual(shown[0].changed_pixels(image), 0, said)

    def test_resize_keeps_proportions_and_centre(self):
        p, win = self.still()
        harness.resize_and_wait(p, win, 600, 300)
        image = harness.Image(self.display, win)
        left, top, right, bottom = image.extent()
        # The same field of view spread over 300 rows: 231 x 300 / 400.
        self.assertAlmostEqual(bottom - top + 1, 173, delta=3)
        self.assertAlmostEqual(right - left + 1, 173, delta=3)
        self.assertAlmostEqual((left + right) / 2, 299.5, delta=2)
        self.assertAlmostEqual((top + bottom) / 2, 149.5, delta=2)
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_cursor_keys_turn_the_view_on_release_only(self):
        p, win = self.still()
        before = harness.Image(self.display, win)
        harness.send_keys(self.display, win, ("keydown", "Left"))
        time.sleep(0.8)  # long enough for the key to repeat
        p.wait_for_frames(3)
        held = harness.Image(self.display, win)
        self.assertEqual(held.pixels, before.pixels, "holding a cursor key changed the view")
        harness.send_keys(self.display, win, ("keyup", "Left"))
        for _ in range(19):
            harness.send_keys(self.display, win, ("key", "Left"))
        time.sleep(0.3)
        p.wait_for_frames(3)
        turned = harness.Image(self.display, win)
        # 20 steps of 1/72 radian about y: the face turns away from the camera, its
        # right edge comes nearer and so looks taller, and the left face, unlit,
        # comes into view.
        self.assertGreater(turned.changed_pixels(before), 5000)
        l0, t0, r0, b0 = before.extent()
        l1, t1, r1, b1 = turned.extent()
        self.assertGreater(b1 - t1, b0 - t0 + 10)
        self.assertGreater(l1, l0 + 10)
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_the_cube_turns_with_the_clock(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(3)
        first = harness.Image(self.display, win)
        time.sleep(1.5)
        p.wait_for_frames(3)
        second = harness.Image(self.display, win)
        self.assertGreater(second.changed_pixels(first), 2000)
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_front_face_shows_the_picture_upright_in_its_colours(self):
        for kind in ("jpg", "png"):
            with self.subTest(kind=kind):
                cwd = harness.workdir(files=("vorthane.vert.spv", "vorthane.frag.spv"))
                picture = os.path.join(cwd, "picture." + kind)
                quadrant_picture(picture)
                # The loader goes by the content, not the name.
                os.rename(picture, os.path.join(cwd, "texture.jpg"))
                p, win = self.still(cwd=cwd)
                image = harness.Image(self.display, win)
                seen = {name: dominant(image.at(x, y)) for name, (x, y) in {
                    "top-left": (150, 150), "top-right": (250, 150),
                    "bottom-left": (150, 250), "bottom-right": (250, 250)}.items()}
                self.assertEqual(seen, {"top-left": "red", "top-right": "green",
                                        "bottom-left": "blue", "bottom-right": "yellow"})
                harness.close_window(self.display, win)
                self.finish(p, 0)

    def test_no_picture(self):
        cwd = harness.workdir(files=("vorthane.vert.spv", "vorthane.frag.spv"))
        p = self.start(cwd=cwd)
        self.finish(p, 10, b"ERROR: Couldn't open the image: texture.jpg\n")
        self.assertFalse(any(l.startswith("CreateTexSampler") for l in p.trace()))
        self.assertFalse(any(l.startswith("BindTexture") for l in p.trace()))


if __name__ == "__main__":
    unittest.main()
