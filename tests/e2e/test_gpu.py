"""The GPU side of a run: no driver, no device, what a frame sends."""
import re
import unittest

import harness
from test_failures import LIBS_FAILED


class GpuTest(harness.E2ETest):

    def test_no_vulkan_driver(self):
        p = self.start(env={"VK_ICD_FILENAMES": "/nonexistent/icd.json",
                            "VK_DRIVER_FILES": "/nonexistent/icd.json"}, validation=False)
        self.finish(p, 5, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                           + LIBS_FAILED).encode())
        self.assertIn("Vulkan", p.stderr)

    def test_no_usable_device(self):
        p = self.start(env={"VORTHANE_GPU": "99"})
        self.finish(p, 10, b"ERROR: Couldn't create a Warp3D Nova context for the "
                           b"Workbench/default public screen.\n")

    def test_each_frame_sends_only_the_matrices(self):
        p = self.start(env={"VORTHANE_FRAMES": "6"})
        self.finish(p, 0)
        unlocks = [l for l in p.trace() if l.startswith("UnlockBuffer")]
        # The vertex buffer and the data buffer at set-up, whole; then 128 bytes a frame,
        # so the light position written at set-up stays.
        self.assertEqual(unlocks[:2], ["UnlockBuffer offset=0 size=912",
                                       "UnlockBuffer offset=0 size=144"])
        self.assertEqual(unlocks[2:], ["UnlockBuffer offset=0 size=128"] * 5)

    def test_resize_sets_a_flipped_viewport_and_keeps_the_aspect(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        harness.resize(self.display, win, 600, 300)
        deadline = 50
        while deadline and not any("y=300 width=600 height=-300" in l for l in p.trace()):
            p.wait_for_frames(1)
            deadline -= 1
        viewports = [l for l in p.trace() if l.startswith("SetViewport")]
        self.assertEqual(viewports[0], "SetViewport x=0 y=400 width=400 height=-400 near=0 far=1")
        self.assertEqual(viewports[-1], "SetViewport x=0 y=300 width=600 height=-300 near=0 far=1")
        harness.close_window(self.display, win)
        self.finish(p, 0)


if __name__ == "__main__":
    unittest.main()
