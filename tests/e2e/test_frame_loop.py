"""The frame loop's way through a slow frame and a swapchain gone out of date, as the
statistics of VORTHANE_STATS=1 count them."""
import os
import re
import time
import unittest

import harness

PATHS = ("host", "swapchain")


class SlowFrameTest(harness.E2ETest):

    def test_after_a_slow_frame_the_next_copy_waits_for_the_next_tick(self):
        # At 10 Hz two frames take 260 ms (2.6 ticks) to draw: the display wait after
        # each must sleep to the next tick of the clock, not copy at once and again
        # 0.4 ticks later at the tick after. Every copy then lies a tick or more from
        # the one before; a quarter tick is left for a loaded machine's wake-ups.
        tick_ms = 100.0
        for path in PATHS:
            with self.subTest(path=path):
                p = self.start(env={
                    "VORTHANE_PRESENT": path, "VORTHANE_STATS": "1", "VORTHANE_REFRESH": "10",
                    "VORTHANE_FRAMES": "24", "LD_PRELOAD": os.environ["VORTHANE_SLOW_FRAMES"],
                    "SLOW_FRAME_CALLS": "8,16", "SLOW_FRAME_MS": "260"})
                self.finish(p, 0)
                found = re.search(r"frame interval: min ([0-9.]+) ms, p50 [0-9.]+ ms, p99 [0-9.]+ ms, "
                                  r"max ([0-9.]+) ms", p.stderr)
                self.assertTrue(found, p.stderr)
                shortest, longest = float(found.group(1)), float(found.group(2))
                self.assertGreaterEqual(shortest, 0.75 * tick_ms, p.stderr)
                # The slow frames were slow: the copy after one came three ticks on.
                self.assertGreaterEqual(longest, 2.75 * tick_ms, p.stderr)


class OutOfDateTest(harness.E2ETest):

    def test_an_out_of_date_acquire_at_the_same_size_remakes_the_swapchain(self):
        # The window's size never changes; the tenth acquire (for a frame about to be
        # drawn straight into the image) answers that the surface is out of date. That
        # frame is drawn into the device's own image instead and copied into an image
        # of a new swapchain; every frame is shown.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "VORTHANE_STATS": "1",
                            "VORTHANE_FRAMES": "30", "VORTHANE_FAULTS": "vkAcquireNextImageKHR:10"})
        self.finish(p, 0)
        self.assertEqual(p.trace().count("vkAcquireNextImageKHR FAILED"), 1)
        self.assertIn("frames reached the window by the swapchain path: 30 presented "
                      "(28 drawn straight into its images), 2 swapchains made", p.stderr)
        # Copied every frame, the failed acquire is that frame's copy, and it is lost.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "VORTHANE_STATS": "1",
                            "VORTHANE_SWAPCHAIN_COPY": "1", "VORTHANE_FRAMES": "30",
                            "VORTHANE_FAULTS": "vkAcquireNextImageKHR:10"})
        self.finish(p, 0)
        self.assertIn("frames reached the window by the swapchain path: 29 presented "
                      "(0 drawn straight into its images), 2 swapchains made", p.stderr)


if __name__ == "__main__":
    unittest.main()


class FrameShownTest(harness.E2ETest):
    """The frame shown is the frame drawn: neither one late nor one early."""

    def next_copy(self, program, count, timeout=10):
        deadline = time.time() + timeout
        while program.copies() < count:
            self.assertLess(time.time(), deadline, "no copy %d; stderr: %s" % (count, program.stderr))
            time.sleep(0.005)
        # The put of that copy reaches the server well within a tick of 500 ms.
        time.sleep(0.12)

    def test_a_keys_turn_shows_with_the_frame_that_carries_it(self):
        # At 2 Hz with the clock frozen nothing moves but what a key turns. A key
        # released while the program waits for the display is read after the next
        # copy, turns the frame drawn after it, and shows with that frame's copy: the
        # first copy after the release still shows the view before it, the second the
        # turned one.
        variants = {"shared memory": {"VORTHANE_PRESENT": "host"},
                    "readback": {"VORTHANE_PRESENT": "readback"},
                    "swapchain": {"VORTHANE_PRESENT": "swapchain"}}
        for name, env in variants.items():
            with self.subTest(path=name):
                p = self.start(env=dict(env, VORTHANE_REFRESH="2",
                                        LD_PRELOAD=os.environ["VORTHANE_FROZEN_CLOCK"]))
                win = p.window_id()
                shown = p.copies()
                self.next_copy(p, shown + 2)
                before = harness.Image(self.display, win)
                shown = p.copies()
                self.next_copy(p, shown + 1)
                harness.send_keys(self.display, win, ("key", "Left"))
                released = p.copies()
                self.assertEqual(released, shown + 1, "the key went out too late to be exact")
                self.next_copy(p, released + 1)
                first = harness.Image(self.display, win)
                self.next_copy(p, released + 2)
                second = harness.Image(self.display, win)
                self.assertEqual(first.changed_pixels(before), 0, "the turn showed a frame early")
                self.assertGreater(second.changed_pixels(before), 50, "the turn showed a frame late")
                harness.close_window(self.display, win)
                self.finish(p, 0)
