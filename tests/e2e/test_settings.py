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


if __name__ == "__main__":
    unittest.main()
