"""Every failure path of the run, made to happen by the platform's fault setting:
stdout byte for byte, the exit code, and what the teardown releases, in order."""
import unittest

import harness

# The text the GPU interface gives for a failure the fault setting asked for.
INJECTED = "fault injected"
LIBS_FAILED = "ERROR: Couldn't open all libraries. Exiting...\n"
LIBRARIES = [("datatypes.library", 39), ("graphics.library", 54), ("intuition.library", 0),
             ("keymap.library", 36), ("Warp3DNova.library", 0)]


def gpu_fail(op):
    return "context->%s() failed (12): %s\n" % (op, INJECTED)


# What the teardown releases, each named, in the program's order: the GPU objects from
# the last made back to the context, then the back-buffer, then the window (named by
# its title: WINDOW stands for it, see releases()).
DATA = "DestroyDataBuffer 144 bytes, 1 sub-buffer"
VERTICES = "DestroyVertexBuffer 912 bytes, 4 arrays"
UNBIND = "BindTexture unit=0 texture=null sampler=null"
TEXTURE = "DestroyTexture 256x256"
SAMPLER = "DestroySampler"
PIPELINE = "DestroyShaderPipeline vorthane.vert.spv + vorthane.frag.spv"
FRAGMENT = "DestroyShader fragment vorthane.frag.spv"
VERTEX = "DestroyShader vertex vorthane.vert.spv"
CONTEXT = "Destroy context"
BACKBUFFER = "FreeBitMap 400x400"
WINDOW = "CloseWindow (the window, by its title)"

AFTER_CONTEXT = [CONTEXT, WINDOW]
AFTER_BACKBUFFER = [CONTEXT, BACKBUFFER, WINDOW]
AFTER_PIPELINE = [PIPELINE, FRAGMENT, VERTEX] + AFTER_BACKBUFFER
AFTER_TEXTURE = [UNBIND, TEXTURE] + AFTER_PIPELINE
AFTER_SAMPLER = [UNBIND, TEXTURE, SAMPLER] + AFTER_PIPELINE
EVERYTHING = [DATA, VERTICES] + AFTER_SAMPLER
RELEASE_OPS = ("Destroy", "FreeBitMap", "CloseWindow", UNBIND)


def releases(trace):
    """The teardown's releases, from the trace, in order, with the window's line as
    WINDOW when it names the title the window was given last."""
    titles = [l[len("SetWindowTitles "):] for l in trace if l.startswith("SetWindowTitles ")]
    window = 'CloseWindow "%s"' % (titles[-1] if titles else "Vorthane")
    return [WINDOW if line == window else line for line in trace
            if line.startswith(RELEASE_OPS) and not line.endswith("FAILED")]


def ops(lines):
    """The operations alone, for runs whose sizes change."""
    return [l.split(" ")[0] for l in lines]


class LibraryFailureTest(harness.E2ETest):

    def test_each_library_and_interface_failing(self):
        for i, (name, version) in enumerate(LIBRARIES, start=1):
            opened = LIBRARIES[:i - 1]
            for what in ("OpenLibrary", "GetInterface"):
                with self.subTest(fault=what, library=name):
                    p = self.start(env={"VORTHANE_FAULTS": "%s:%d" % (what, i)})
                    if what == "OpenLibrary":
                        line = "Couldn't open %s version %d or greater.\n" % (name, version)
                        expected = []
                    else:
                        line = "Couldn't get the %s's main interface\n" % name
                        expected = ["CloseLibrary " + name]
                    for lib, _ in reversed(opened):
                        expected += ["DropInterface " + lib, "CloseLibrary " + lib]
                    self.finish(p, 5, (line + LIBS_FAILED).encode())
                    got = [l for l in p.trace()
                           if l.startswith(("CloseLibrary", "DropInterface"))]
                    self.assertEqual(got, expected)
                    self.assertFalse(any(l.startswith("OpenWindowTags") for l in p.trace()))


class TeardownTest(harness.E2ETest):

    def test_a_whole_run_releases_everything_named_in_the_programs_order(self):
        p = self.start(env={"VORTHANE_FRAMES": "3"})
        self.finish(p, 0)
        self.assertEqual(releases(p.trace()), EVERYTHING)


class SetupFailureTest(harness.E2ETest):

    CASES = [
        # fault, stdout, exit code, releases
        ("OpenWindowTags:1", "ERROR: Couldn't open window\n", 10, []),
        ("CreateContext:1", "ERROR: Couldn't create a Warp3D Nova context for the "
         "Workbench/default public screen.\n", 10, [WINDOW]),
        ("GetWindowAttrs:1", "ERROR: Couldn't get the window's dimensions\n", 10, AFTER_CONTEXT),
        ("AllocBitMapTags:1", "ERROR: Couldn't allocate the back-buffer\n", 10, AFTER_CONTEXT),
        ("CompileShader:1", "Compiling vorthane.vert.spv failed (12) with error: %s\n" % INJECTED,
         10, AFTER_BACKBUFFER),
        ("CompileShader:2", "Compiling vorthane.frag.spv failed (12) with error: %s\n" % INJECTED,
         10, [VERTEX] + AFTER_BACKBUFFER),
        ("CreateShaderPipeline:1", "Creating the shader pipeline failed (12) with error: %s\n"
         % INJECTED, 10, [FRAGMENT, VERTEX] + AFTER_BACKBUFFER),
        ("NewDTObject:1", "ERROR: Couldn't open the image: texture.jpg\n", 10, AFTER_PIPELINE),
        ("GetDTAttrs:1", "ERROR: Could not obtain the picture object's bitmap header.\n", 10,
         AFTER_PIPELINE),
        ("CreateTexture:1", gpu_fail("CreateTexture") +
         "ERROR: Couldn't create a texture object for texture.jpg\n", 10, AFTER_PIPELINE),
        ("CreateTexSampler:1", gpu_fail("CreateTexSampler"), 10, AFTER_TEXTURE),
        ("CreateTexSampler:1:keep", gpu_fail("CreateTexSampler"), 10, AFTER_SAMPLER),
        ("CreateVertexBufferObject:1", gpu_fail("CreateVertexBufferObject"), 10, AFTER_SAMPLER),
        ("CreateVertexBufferObject:1:keep", gpu_fail("CreateVertexBufferObject"), 10,
         [VERTICES] + AFTER_SAMPLER),
        ("VBOLock:1", gpu_fail("VBOLock"), 10, [VERTICES] + AFTER_SAMPLER),
        ("CreateDataBuffer:1", gpu_fail("CreateDataBufferObjectTags"), 10,
         [VERTICES] + AFTER_SAMPLER),
        ("LockDataBuffer:1", gpu_fail("LockDataBuffer"), 10, EVERYTHING),
    ]

    def test_setup_failures(self):
        for fault, stdout, code, expected in self.CASES:
            with self.subTest(fault=fault):
                p = self.start(env={"VORTHANE_FAULTS": fault})
                self.finish(p, code, stdout.encode())
                self.assertEqual(releases(p.trace()), expected)

    def test_picture_header_failure_disposes_the_picture_once(self):
        p = self.start(env={"VORTHANE_FAULTS": "GetDTAttrs:1"})
        self.finish(p, 10, b"ERROR: Could not obtain the picture object's bitmap header.\n")
        self.assertEqual(sum(l.startswith("DisposeDTObject") for l in p.trace()), 1)


class RunOnFailureTest(harness.E2ETest):
    """Failures after which the run goes on; the window system closes the window after
    a few frames, as a user would."""

    CASES = [
        ("Submit:1", "", 0),  # the first submit, at set-up, is not examined
        ("CreateTexture:1:keep", gpu_fail("CreateTexture"), 0),
        ("TexUpdateImage:1", gpu_fail("TexUpdateImage"), 0),
        ("SetSamplerParameters:1", gpu_fail("TSSetParametersTags"), 0),
        ("Submit:3", gpu_fail("Submit"), 10),  # the second frame's
    ]

    def test_failures_that_do_not_end_the_run(self):
        for fault, stdout, code in self.CASES:
            with self.subTest(fault=fault):
                p = self.start(env={"VORTHANE_FAULTS": fault, "VORTHANE_FRAMES": "6"})
                self.finish(p, code, stdout.encode())
                trace = p.trace()
                # The first of the six copies is the one at set-up.
                self.assertEqual(sum(l.startswith("DrawIndexed") for l in trace), 5)
                self.assertEqual(releases(trace), EVERYTHING)

    def test_data_buffer_lock_failing_in_a_frame_ends_the_loop_before_drawing(self):
        p = self.start(env={"VORTHANE_FAULTS": "LockDataBuffer:4", "VORTHANE_FRAMES": "50"})
        self.finish(p, 10, gpu_fail("LockDataBuffer").encode())
        trace = p.trace()
        failed = trace.index("LockDataBuffer FAILED")
        after = trace[failed:]
        self.assertFalse(any(l.startswith(("Clear", "DrawIndexed", "Submit")) for l in after))
        self.assertEqual(sum(l.startswith("DrawIndexed") for l in trace), 2)
        self.assertEqual(releases(trace), EVERYTHING)


class NewSizeFailureTest(harness.E2ETest):

    def grow(self, fault):
        p = self.start(env={"VORTHANE_FAULTS": fault})
        win = p.window_id()
        p.wait_for_frames(2)
        # The program may already have ended if the window system reported a size
        # of its own first; the outcome is the same.
        harness.xdotool(self.display, "windowsize", win, "600", "500", check=False)
        return p

    def test_size_query_failing_after_a_new_size(self):
        p = self.grow("GetWindowAttrs:2")
        self.finish(p, 10, b"ERROR: Couldn't get the window's dimensions\n")
        self.assertEqual(ops(releases(p.trace())), ops(EVERYTHING))

    def test_replacement_failing_frees_the_old_back_buffer_once(self):
        p = self.grow("AllocBitMapTags:2")
        self.finish(p, 10, b"ERROR: Couldn't allocate the back-buffer\n")
        trace = p.trace()
        self.assertEqual(sum(l.startswith("FreeBitMap") for l in trace), 1)
        self.assertEqual(releases(trace)[-2:], [CONTEXT, WINDOW])
        # Nothing is drawn or submitted between the free and the teardown.
        freed = next(i for i, l in enumerate(trace) if l.startswith("FreeBitMap"))
        self.assertFalse(any(l.startswith(("DrawIndexed", "Submit", "Clear"))
                             for l in trace[freed:]))


if __name__ == "__main__":
    unittest.main()
