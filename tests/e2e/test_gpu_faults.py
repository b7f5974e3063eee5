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

    def test_a_refused_copy_into_the_window_goes_again(self):
        # Through a swapchain the 2nd batch copies the set-up's frame into the window's
        # image. The queue refuses it once, as it would a frame: it is held and goes
        # again before the next batch, its image is presented with the next frame, and
        # every frame after it is shown.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "VORTHANE_FAULTS": "vkQueueSubmit:2",
                            "VORTHANE_FRAMES": "12", "VORTHANE_STATS": "1"})
        self.finish(p, 0, b"")
        self.assertIn("Report NOVA_SUBMISSION_FAILED", p.trace())
        self.assertNotIn("draws no more", p.stderr)
        self.assertIn("12 presented", p.stderr)
        self.assertIn("present path: the window's swapchain\n", p.stderr)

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

    def test_a_target_that_cannot_be_made_fails_every_submission(self):
        # The back-buffer cannot be bound (the bind itself, or its colour image, fails):
        # nothing is drawn, each frame's submission says so, the frame limit still ends
        # the run (every present path counts its copies), and the run ends with 10.
        for path, fault in itertools.product(PATHS, ("BindRenderTarget:1", "vkCreateImage:2")):
            with self.subTest(path=path, fault=fault):
                p = self.start(env=dict(PATHS[path], VORTHANE_FAULTS=fault, VORTHANE_FRAMES="4"))
                code = p.wait(timeout=20)
                lines = p.stdout.decode().splitlines()
                self.assertEqual(code, 10, p.stderr)
                self.assertTrue(lines, p.stderr)
                self.assertEqual(set(lines), {"context->Submit() failed (%s" % (
                    "12): fault injected" if fault.startswith("Bind") else "2): out of memory")},
                    p.stderr)
                self.assertIn("BindRenderTarget: ", p.stderr)
                self.assertEqual(p.validation_messages(), [])

    # The batches of a run in their order: the set-up's clear (its submission is not
    # examined), the textures' first layouts with the picture's upload, then frames.
    # Through a swapchain the set-up's frame is shown first, copied into the window's
    # image by a batch of its own, which nothing examines either.
    BATCHES = {"shared memory": ("set-up", "layouts", "frame"),
               "swapchain": ("set-up", "copy", "layouts", "frame"),
               "readback": ("set-up", "layouts", "frame")}

    def test_a_dropped_batch_leaves_every_layout_as_it_was(self):
        # Each batch in turn cannot be ended. The validation layer stays silent after
        # each (finish checks it), on every present path.
        for path in PATHS:
            for n, batch in enumerate(self.BATCHES[path], 1):
                with self.subTest(path=path, batch=batch):
                    p = self.start(env=dict(PATHS[path],
                                            VORTHANE_FAULTS="vkEndCommandBuffer:%d" % n,
                                            VORTHANE_FRAMES="6"))
                    unexamined = batch in ("set-up", "copy")
                    self.finish(p, 0 if unexamined else 10,
                                b"" if unexamined else SUBMIT_FAILED.encode())
                    trace = p.trace()
                    self.assertEqual(trace.count("Report NOVA_RECORDING_FAILED"), 1)
                    self.assertEqual(trace.count("Report NOVA_TEXTURE_WRITES_DROPPED"),
                                     int(batch == "layouts"))
                    self.assertEqual(sum(l.startswith("DrawIndexed") for l in trace), 5)

if __name__ == "__main__":
    unittest.main()
