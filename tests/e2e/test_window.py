"""The window, its title, closing it, keys and sizes, on the real binary."""
import os
import re
import signal
import subprocess
import time
import unittest

import harness


def window_icon(display, win):
    """The window's icon as the window manager reads it (_NET_WM_ICON): its width,
    height and opaque RGB bytes."""
    out = subprocess.run(["xprop", "-display", display, "-id", win, "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    if len(values) < 2:
        return None
    width, height, argb = values[0], values[1], values[2:]
    if any(v >> 24 != 0xFF for v in argb):
        return (width, height, "not opaque")
    return (width, height, b"".join(bytes(((v >> 16) & 255, (v >> 8) & 255, v & 255)) for v in argb))


def packaged_icon(size):
    """The icon the build made for installing, as (width, height, RGB bytes)."""
    path = os.path.join(harness.BUILD, "packaging", "icons", "%dx%d" % (size, size), "vorthane.png")
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                         check=True, timeout=30).stdout
    return (size, size, rgb)


class WindowTest(harness.E2ETest):

    def test_title_and_close_button(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(3)
        name = harness.xdotool(self.display, "getwindowname", win).rstrip("\n")
        self.assertRegex(name, r"^Vorthane: GPU: \d+, .+ \(.+\)$")
        self.assertEqual(harness.window_size(self.display, win), (400, 400))
        self.assertEqual(window_icon(self.display, win), packaged_icon(48))
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_sigterm_and_sigint_end_the_run_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                p = self.start()
                p.window_id()
                p.wait_for_frames(2)
                p.proc.send_signal(sig)
                self.finish(p, 0)
                # The orderly teardown ran: the context, then the back-buffer, then
                # the window, then the libraries.
                ends = [l.split(" ")[0] for l in p.trace() if l.split(" ")[0] in
                        ("Destroy", "FreeBitMap", "CloseWindow", "CloseLibrary")]
                self.assertEqual(ends[:3], ["Destroy", "FreeBitMap", "CloseWindow"])
                self.assertEqual(len(ends), 8)

    def test_esc_press_does_nothing_and_its_release_ends_the_run(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        harness.send_keys(self.display, win, ("keydown", "Escape"))
        time.sleep(0.5)
        p.wait_for_frames(3)
        self.assertTrue(p.running(), "a press of Esc ended the program")
        harness.send_keys(self.display, win, ("keyup", "Escape"))
        self.finish(p, 0)

    def test_shrinking_keeps_the_back_buffer_and_growing_past_it_replaces_it(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)

        def allocations():
            return [l for l in p.trace() if l.startswith("AllocBitMapTags")]

        self.assertEqual(len(allocations()), 1)
        for size, expected in (((300, 200), 1), ((400, 400), 1), ((500, 300), 2)):
            harness.resize_and_wait(p, win, *size)
            self.assertEqual(len(allocations()), expected, "after resizing to %s" % (size,))
        self.assertIn("500x300", allocations()[-1])
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_extreme_sizes_and_many_resizes(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        # Without a window manager the platform sizes the window back into its limits.
        for size in ((1, 1), (2100, 1000), (3000, 3000), (120, 90)):
            harness.resize(self.display, win, *size)
            time.sleep(0.3)
            p.wait_for_frames(2)
        for i in range(60):
            harness.resize(self.display, win, 100 + (i * 37) % 900, 100 + (i * 53) % 700)
        time.sleep(0.5)
        p.wait_for_frames(3)
        harness.close_window(self.display, win)
        self.finish(p, 0)


class NoDisplayTest(harness.TimeLimitedTest):

    def test_no_display_exits_5_with_the_libraries_lines(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with harness.temporary_workdir() as cwd:
            result = harness.run([harness.BIN], cwd, env)
        self.assertEqual(result.stdout,
                         b"Couldn't open intuition.library version 0 or greater.\n"
                         b"ERROR: Couldn't open all libraries. Exiting...\n")
        self.assertEqual(result.returncode, 5)
        self.assertIn(b"no display", result.stderr)


if __name__ == "__main__":
    unittest.main()
