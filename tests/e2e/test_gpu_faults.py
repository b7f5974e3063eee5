"""Vulkan calls below the GPU interface failing on request (VORTHANE_FAULTS names them
like the entry points): what the run prints, shows and exits with."""
import time
import unittest

import harness


class GpuFaultTest(harness.E2ETest):

    def test_one_failed_submission_costs_one_frame(self):
        # The 2nd submission carries the picture's upload, the 5th is a frame of the
        # main loop like any other.
        for n in (2, 5):
            with self.subTest(submission=n):
                p = self.start(env={"VORTHANE_FAULTS": "vkQueueSubmit:%d" % n})
                win = p.window_id()
                deadline = time.time() + 30
                while "vkQueueSubmit FAILED" not in p.trace():
                    self.assertLess(time.time(), deadline, "the fault was never reached")
                    p.wait_for_frames(1)
                p.wait_for_frames(3)
                first = harness.Image(self.display, win)
                time.sleep(1.5)
                p.wait_for_frames(3)
                second = harness.Image(self.display, win)
                # The cube is there and still turning.
                self.assertIsNotNone(second.extent())
                self.assertGreater(second.changed_pixels(first), 2000)
                harness.close_window(self.display, win)
                self.finish(p, 10, b"context->Submit() failed (2): out of memory\n")
                self.assertIn("Report NOVA_SUBMISSION_FAILED", p.trace())
                self.assertNotIn("draws no more", p.stderr)

    def test_pipeline_the_driver_refuses_fails_the_link(self):
        p = self.start(env={"VORTHANE_FAULTS": "vkCreateGraphicsPipelines:1"})
        self.finish(p, 10, b"Creating the shader pipeline failed (9) with error: "
                           b"shaders cannot be linked into a pipeline\n")
        self.assertIn("Report NOVA_PIPELINE_REFUSED", p.trace())
        self.assertFalse(any(l.startswith("DrawIndexed") for l in p.trace()))


if __name__ == "__main__":
    unittest.main()
