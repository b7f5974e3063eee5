"""The platform's settings on a real run: a malformed value is said in one line on
stderr, named in the trace, and ignored; the program's own output does not change."""
import unittest

import harness


class SettingsTest(harness.E2ETest):

    def test_malformed_values_are_said_once_and_ignored(self):
        p = self.start(env={"VORTHANE_FRAMES": "3", "VORTHANE_REFRESH": "fast",
                            "VORTHANE_FAULTS": "Bogus:1,OpenWindowTags"})
        self.finish(p, 0)
        said = [l for l in p.stderr.splitlines() if l.startswith("vorthane: settings:")]
        self.assertEqual(said, [
            "vorthane: settings: VORTHANE_REFRESH=fast is not a whole number of Hz from 0 to "
            "10000; ignored",
            "vorthane: settings: VORTHANE_FAULTS: \"Bogus:1\": Bogus is not an operation of the "
            "platform; ignored",
            "vorthane: settings: VORTHANE_FAULTS: \"OpenWindowTags\" is not Op:N or Op:N:keep "
            "with N from 1; ignored",
        ])
        # Said before the trace was open, and written to it when it was, first of all.
        self.assertEqual(p.trace()[:3], ["Report SETTINGS_MALFORMED",
                                         "Report SETTINGS_FAULT_NO_OPERATION",
                                         "Report SETTINGS_FAULT_FORM"])
        self.assertFalse(any(l.endswith("FAILED") for l in p.trace()))

    def test_statistics_say_the_frames_and_what_the_platform_chose(self):
        for readback, images, path, target in (
                ("0", "2", "X11 shared memory", "two images in shared memory (for 321x123)"),
                ("0", "1", "X11 shared memory", "one image in shared memory (VORTHANE_SHARED_IMAGES)"),
                ("1", "2", "SDL's window surface", "the device's own, read back")):
            with self.subTest(readback=readback, images=images):
                # The host path, where the ways of reading back differ.
                env = {"VORTHANE_PRESENT": "host", "VORTHANE_FRAMES": "20", "VORTHANE_STATS": "1",
                       "VORTHANE_THREADS": "3", "VORTHANE_READBACK": readback,
                       "VORTHANE_INNER_WIDTH": "321", "VORTHANE_INNER_HEIGHT": "123"}
                if images == "1":
                    env["VORTHANE_SHARED_IMAGES"] = "1"
                p = self.start(env=env)
                self.assertEqual(harness.window_size(self.display, p.window_id()), (321, 123))
                self.finish(p, 0)
                lines = p.stderr.splitlines()
                frames = [l for l in lines if l.startswith("vorthane: intuition: ")]
                self.assertEqual(len(frames), 1, p.stderr)
                self.assertRegex(frames[0], r"^vorthane: intuition: 20 frames shown in [0-9.]+ s, "
                                 r"[0-9.]+ frames per second; frame interval: min [0-9.]+ ms, p50 [0-9.]+ ms, "
                                 r"p99 [0-9.]+ ms, max [0-9.]+ ms; drawn at scale 1; present path: " + path + "$")
                chosen = [l for l in lines if "colour target:" in l]
                self.assertEqual(len(chosen), 1, p.stderr)
                self.assertIn("colour target: %s; rasteriser threads: 3 (VORTHANE_THREADS); "
                              "drivers: " % target, chosen[0])
                # The depth image has 32 bits on lavapipe, which clears by a command.
                self.assertTrue(chosen[0].endswith("; depth: 32 bits (a processor device); clears: "
                                                   "by a command (a processor device)"), chosen[0])
                self.assertIn("Report INTUITION_FRAME_STATISTICS", p.trace())


if __name__ == "__main__":
    unittest.main()
