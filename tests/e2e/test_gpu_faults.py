"""Vulkan calls below the GPU interface failing on request (VORTHANE_FAULTS names them
like the entry points): what the run prints, shows and exits with."""
import itertools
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


def platform_lines(program):
    """What the platform said on stderr, the validation layer's lines left out."""
    return [l for l in program.stderr.splitlines()
            if l.startswith("vorthane:") and not l.startswith("vorthane: validation:")]


NO_CONTEXT = ("ERROR: Couldn't create a Warp3D Nova context for the "
              "Workbench/default public screen.\n")
SUBMIT_FAILED = "context->Submit() failed (2): out of memory\n"
PATHS = {"shared memory": {}, "swapchain": {"VORTHANE_PRESENT": "swapchain"},
         "readback": {"VORTHANE_READBACK": "1"}}


class UnexaminedFailureTest(harness.E2ETest):
    """Failures the program does not look at, or prints without their cause: the
    platform says each once, with its cause, and nothing else."""

    CASES = [
        # fault, exit code, stdout, the platform's one line on stderr
        ("ReadPixelArray:1", 0, "", "vorthane: datatypes: texture.jpg: its pixels are not read "
         "(fault injected); the buffer is left zeroed"),
        # The submission at set-up, whose answer the program does not look at.
        ("Submit:1", 0, "", "vorthane: nova: Submit: fault injected (12); its later failures "
         "go to the trace only"),
        ("vkAllocateMemory:1", 10, NO_CONTEXT,
         "vorthane: nova: cannot make a GPU context: out of memory (2)"),
        ("vkCreateImage:1", 10, NO_CONTEXT,
         "vorthane: nova: cannot make a GPU context: out of memory (2)"),
    ]

    def test_each_failure_says_its_cause_once(self):
        for fault, code, stdout, line in self.CASES:
            with self.subTest(fault=fault):
                p = self.start(env={"VORTHANE_FAULTS": fault, "VORTHANE_FRAMES": "4"})
                self.finish(p, code, stdout.encode())
                self.assertEqual(platform_lines(p), [line])

    def test_a_dropped_batch_leaves_every_layout_as_it_was(self):
        # The 1st batch is the set-up's clear (its submission is not examined), the 2nd
        # carries the textures' first layouts and the picture's upload, the 3rd is a
        # frame. The validation layer stays silent after each (finish checks it), on
        # every present path.
        for path, n in itertools.product(PATHS, (1, 2, 3)):
            with self.subTest(path=path, batch=n):
                p = self.start(env=dict(PATHS[path], VORTHANE_FAULTS="vkEndCommandBuffer:%d" % n,
                                        VORTHANE_FRAMES="6"))
                self.finish(p, 0 if n == 1 else 10, b"" if n == 1 else SUBMIT_FAILED.encode())
                trace = p.trace()
                self.assertEqual(trace.count("Report NOVA_RECORDING_FAILED"), 1)
                self.assertEqual(trace.count("Report NOVA_TEXTURE_WRITES_DROPPED"), int(n == 2))
                self.assertEqual(sum(l.startswith("DrawIndexed") for l in trace), 5)


if __name__ == "__main__":
    unittest.main()
