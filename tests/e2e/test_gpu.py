"""The GPU side of a run: no driver, no device, what a frame sends."""
import os
import re
import subprocess
import tempfile
import unittest

import harness
from test_failures import LIBS_FAILED


class GpuTest(harness.E2ETest):

    # The setting or the machine, the line stderr says (a pattern; once), the exit code
    # and stdout.
    NO_CONTEXT = ("ERROR: Couldn't create a Warp3D Nova context for the "
                  "Workbench/default public screen.\n")
    NO_DRIVER = ("no Vulkan driver is installed; on Debian the package mesa-vulkan-drivers "
                 "has one that runs on the processor")
    DIAGNOSTICS = [
        # The loader reads only the drivers these name. (No driver installed at all:
        # the driver that fails while the libraries start, below.)
        ("the only driver named is not there", {"VK_ICD_FILENAMES": "/nonexistent/icd.json",
                                                "VK_DRIVER_FILES": "/nonexistent/icd.json"},
         re.escape("vorthane: nova: cannot create a Vulkan instance: VK_DRIVER_FILES names "
                   "/nonexistent/icd.json, which does not exist; the loader looks for drivers "
                   "nowhere else"),
         5, "Couldn't open Warp3DNova.library version 0 or greater.\n" + LIBS_FAILED),
        ("an index past the devices", {"VORTHANE_GPU": "99"},
         r"vorthane: nova: VORTHANE_GPU=99 names no device; there (is 1|are \d+): "
         r"device 0: [^;]+, (CPU|discrete GPU|integrated GPU|virtual GPU|other)(; device \d+: .+)?",
         10, NO_CONTEXT),
        ("an index that is not one", {"VORTHANE_GPU": "x", "VORTHANE_FRAMES": "2"},
         re.escape("vorthane: settings: VORTHANE_GPU=x is not a whole number (a device index); "
                   "ignored"), 0, ""),
    ]

    def test_gpu_diagnostics_name_the_cause_and_the_cure(self):
        for name, env, said, code, stdout in self.DIAGNOSTICS:
            with self.subTest(name):
                p = self.start(env=env, validation="VK_ICD_FILENAMES" not in env)
                self.finish(p, code, stdout.encode())
                lines = [l for l in p.stderr.splitlines()
                         if l.startswith("vorthane:") and not l.startswith("vorthane: validation:")]
                self.assertEqual(len(lines), 1, p.stderr)
                self.assertRegex(lines[0], "^" + said + "$")

    def test_a_driver_that_fails_while_the_libraries_start_is_said_at_the_gpu_library(self):
        # Only the processor's driver is found (so the platform loads it and makes the
        # instance on a thread of its own while the other libraries start), and its
        # library is missing: the failure is said as the GPU library opens, as when
        # the instance is made there.
        with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as config:
            os.makedirs(os.path.join(data, "vulkan", "icd.d"))
            with open(os.path.join(data, "vulkan", "icd.d", "lvp_icd.x86_64.json"), "w") as f:
                f.write('{"file_format_version": "1.0.0", "ICD": {"library_path": '
                        '"/nonexistent/libvulkan_lvp.so", "api_version": "1.3.230"}}')
            p = self.start(env={"XDG_DATA_DIRS": data, "XDG_CONFIG_DIRS": config},
                           validation=False)
            self.finish(p, 5, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                               + LIBS_FAILED).encode())
        said = [l for l in p.stderr.splitlines() if l.startswith("vorthane:")]
        self.assertEqual(said, ["vorthane: nova: cannot create a Vulkan instance: " + self.NO_DRIVER])
        trace = p.trace()
        opened = trace.index("OpenLibrary Warp3DNova.library 0")
        self.assertEqual(trace[opened + 1], "Report NOVA_NO_DRIVER")
        self.assertNotIn("Report NOVA_NO_DRIVER", trace[:opened])

    def test_a_driver_manifest_the_user_names_is_checked_before_the_loader_reads_it(self):
        # The loader crashes on the list, and calls the text "out of host memory".
        cases = [("text", b"garbage{", "not JSON: at byte 1, invalid literal"),
                 ("list", b'[{"name":"x"}]', "not a JSON object"),
                 ("nolibrary", b'{"file_format_version": "1.0.0", "ICD": {"api_version": "1.3.0"}}',
                  'no "library_path" text in its "ICD"')]
        with tempfile.TemporaryDirectory() as folder:
            for name, text, why in cases:
                with self.subTest(name):
                    path = os.path.join(folder, name + ".json")
                    with open(path, "wb") as f:
                        f.write(text)
                    p = self.start(env={"VK_DRIVER_FILES": path, "VK_ICD_FILENAMES": path})
                    self.finish(p, 5, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                                       + LIBS_FAILED).encode())
                    said = [l for l in p.stderr.splitlines() if l.startswith("vorthane:")]
                    self.assertEqual(said, [
                        "vorthane: nova: VK_DRIVER_FILES names %s, which is not a Vulkan driver "
                        "manifest (%s); the loader is not given it" % (path, why),
                        "vorthane: validation: 0 messages"])

    def test_a_broken_manifest_in_the_loaders_folders_is_named_not_called_out_of_memory(self):
        with tempfile.TemporaryDirectory() as data, tempfile.TemporaryDirectory() as config:
            os.makedirs(os.path.join(data, "vulkan", "icd.d"))
            path = os.path.join(data, "vulkan", "icd.d", "broken.json")
            with open(path, "w") as f:
                f.write("garbage{")
            p = self.start(env={"XDG_DATA_DIRS": data, "XDG_CONFIG_DIRS": config},
                           validation=False)
            self.finish(p, 5, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                               + LIBS_FAILED).encode())
        said = [l for l in p.stderr.splitlines() if l.startswith("vorthane:")]
        self.assertEqual(said, ["vorthane: nova: cannot create a Vulkan instance: the driver "
                                "manifest %s is not one (not JSON: at byte 1, invalid literal)" % path])

    def test_validation_counts_its_messages_also_without_a_driver(self):
        p = self.start(env={"VK_ICD_FILENAMES": "/nonexistent/icd.json",
                            "VK_DRIVER_FILES": "/nonexistent/icd.json"})
        self.assertEqual(p.wait(), 5, p.stderr)
        self.assertEqual(p.stdout, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                                    + LIBS_FAILED).encode())
        said = [l for l in p.stderr.splitlines() if l.startswith("vorthane:")]
        self.assertIn("vorthane: nova: cannot create a Vulkan instance: VK_DRIVER_FILES names "
                      "/nonexistent/icd.json, which does not exist; the loader looks for drivers "
                      "nowhere else", said)
        # The loader's own words about the missing driver are what it counts; the
        # count is the platform's last line.
        self.assertRegex(said[-1], r"^vorthane: validation: \d+ messages$")

    @unittest.skipIf(harness.SANITIZER_RUNTIME,
                     "the sanitizer's runtime reserves more address space than the limit allows")
    def test_out_of_memory_at_start_is_said_as_out_of_memory(self):
        # Room for the program and its window system, not for the processor's driver
        # (which maps LLVM): the loader then answers as if no driver were installed.
        env = {k: v for k, v in os.environ.items() if k not in ("VORTHANE_FAULTS", "WAYLAND_DISPLAY")}
        env["DISPLAY"] = self.display
        with harness.temporary_workdir() as cwd:
            result = harness.run(["prlimit", "--as=150000000", "--", harness.BIN], cwd, env,
                                 display=self.display)
        stderr = result.stderr.decode(errors="replace")
        self.assertEqual(result.returncode, 5, stderr)
        self.assertEqual(result.stdout, ("Couldn't open Warp3DNova.library version 0 or greater.\n"
                                         + LIBS_FAILED).encode())
        said = [l for l in stderr.splitlines() if l.startswith("vorthane:")]
        self.assertEqual(len(said), 1, stderr)
        self.assertRegex(said[0], r"^vorthane: nova: cannot create a Vulkan instance: the driver "
                                  r"\S+ cannot be loaded: out of memory: .+$")

    def test_title_names_the_device_and_its_driver_once_and_briefly(self):
        p = self.start(env={"VORTHANE_FRAMES": "2"})
        self.finish(p, 0)
        title = next(l for l in p.trace() if l.startswith("SetWindowTitles "))[16:]
        self.assertRegex(title, r"^Vorthane: GPU: \d+, [^()]+ \([^()]+\)$")
        # Short enough for a title bar of 400 pixels, and no word said twice.
        self.assertLessEqual(len(title), 57, title)
        words = [w.lower() for w in re.findall(r"[A-Za-z]{3,}", title)]
        self.assertEqual(len(words), len(set(words)), title)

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
