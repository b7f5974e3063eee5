"""The harness leaves $TMPDIR as it found it: a test's working directories go at its
end, passed or failed, unless VORTHANE_KEEP_TEST_DIRS=1 keeps a failed test's. A server
of its own that does not start says why in the failure."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

import harness

# Run in a child interpreter of its own, with $TMPDIR pointing at a watched directory.
CASES = '''
import unittest
import harness

class Case(harness.E2ETest):
    def test_passes(self):
        self.finish(self.start(env={"VORTHANE_FRAMES": "2"}), 0)

    def test_fails(self):
        self.start(env={"VORTHANE_FRAMES": "2"}).wait()
        harness.workdir(files=())
        self.fail("failing on purpose")
'''


class LitterTest(harness.TimeLimitedTest):

    def run_cases(self, watched, keep):
        with tempfile.TemporaryDirectory() as source:
            with open(os.path.join(source, "litter_cases.py"), "w") as f:
                f.write(CASES)
            env = dict(os.environ, TMPDIR=watched,
                       PYTHONPATH=os.path.dirname(os.path.abspath(harness.__file__)))
            env.pop("VORTHANE_KEEP_TEST_DIRS", None)
            if keep:
                env["VORTHANE_KEEP_TEST_DIRS"] = "1"
            result = subprocess.run([sys.executable, "-m", "unittest", "-v", "litter_cases"],
                                    cwd=source, env=env, capture_output=True, text=True,
                                    timeout=300)
        self.assertIn("FAILED (failures=1)", result.stderr)
        self.assertIn("test_passes (litter_cases.Case.test_passes) ... ok", result.stderr)
        return result.stderr

    def test_passed_and_failed_tests_leave_nothing(self):
        with tempfile.TemporaryDirectory() as watched:
            self.run_cases(watched, keep=False)
            self.assertEqual(os.listdir(watched), [])

    def test_a_failed_tests_directories_are_kept_when_asked(self):
        with tempfile.TemporaryDirectory() as watched:
            err = self.run_cases(watched, keep=True)
            kept = sorted(os.path.join(watched, name) for name in os.listdir(watched))
            said = sorted(re.findall(r"kept the failed test's directory (\S+)", err))
            # The program's working directory, with its trace, and the one made by hand.
            self.assertEqual(said, kept)
            self.assertEqual(len(kept), 2)
            self.assertTrue(any(os.path.exists(os.path.join(path, "trace.txt")) for path in kept))


class XvfbStartTest(harness.TimeLimitedTest):

    def test_a_server_that_does_not_start_says_why(self):
        # A depth no screen has: Xvfb ends at once, saying so.
        with self.assertRaises(RuntimeError) as failed:
            with harness.Xvfb(size="640x480x7"):
                pass
        said = str(failed.exception)
        self.assertIn("exit code 1", said)
        self.assertIn("Couldn't add screen", said)


if __name__ == "__main__":
    unittest.main()
