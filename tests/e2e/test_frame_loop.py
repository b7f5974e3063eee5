"""The frame loop's way through a slow frame and a swapchain gone out of date, as the
statistics of VORTHANE_STATS=1 count them."""
import os
import re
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
        # The window's size never changes; the tenth acquire answers that the surface
        # is out of date. That frame is not shown; the next gets a new swapchain and
        # every frame after it is shown.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "VORTHANE_STATS": "1",
                            "VORTHANE_FRAMES": "30", "VORTHANE_FAULTS": "vkAcquireNextImageKHR:10"})
        self.finish(p, 0)
        self.assertEqual(p.trace().count("vkAcquireNextImageKHR FAILED"), 1)
        self.assertIn("frames reached the window by the swapchain path: 29 presented, "
                      "2 swapchains made", p.stderr)


if __name__ == "__main__":
    unittest.main()
