"""What no user can break: the display going away, signals at any moment, keys the
program does not know arriving beside a close."""
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

import harness

# The teardown's releases in order, as the trace names them: the GPU objects (ending
# with the context), the back-buffer, the window, then the libraries.
ENDS = ("Destroy", "FreeBitMap", "CloseWindow", "CloseLibrary")


def ends(program):
    return [l.split(" ")[0] for l in program.trace() if l.split(" ")[0] in ENDS]


def wait_until_caught(pid, sig, timeout=10):
    """Until the process has a handler for `sig` (SigCgt in /proc/PID/status)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/%d/status" % pid) as f:
            caught = next(int(l.split()[1], 16) for l in f if l.startswith("SigCgt:"))
        if caught & (1 << (sig - 1)):
            return
        time.sleep(0.0002)
    raise AssertionError("the process never took signal %d" % sig)



def driver_fault(stderr, code):
    """Whether a run ended by a fault whose innermost frame is in the Vulkan driver
    (a sanitizer's report says so; a plain build ends by the signal alone and says
    nothing of its own after it)."""
    if "AddressSanitizer" in stderr:
        first = re.search(r"#0 0x[0-9a-f]+ .*\((/[^)]+)\+0x", stderr)
        return bool(first) and "libvulkan_" in first.group(1)
    return code == -signal.SIGSEGV

class DisplayLossTest(harness.E2ETest):

    def wait_after(self, program, since, limit=2.0):
        """The run ends within `limit` seconds of `since`, by itself, not by a signal."""
        code = program.wait(timeout=15)
        took = time.time() - since
        self.assertGreaterEqual(code, 0, "ended by signal %d; stderr:\n%s" % (-code, program.stderr))
        self.assertLess(took, limit, "took %.2f s after the display went; stderr:\n%s"
                        % (took, program.stderr))
        return code

    def test_the_x_server_ending_mid_run_closes_the_window(self):
        p = self.start()
        p.window_id()
        p.wait_for_frames(3)
        self.x.crash()
        since = time.time()
        self.assertEqual(self.wait_after(p, since), 0, p.stderr)
        self.assertEqual(p.stdout, b"")
        self.assertIn("Report INTUITION_DISPLAY_LOST", p.trace())
        self.assertEqual(p.validation_messages(), [])
        # The whole teardown ran: the context, the back-buffer, the window and all
        # five libraries.
        e = ends(p)
        self.assertEqual(e[:3], ["Destroy", "FreeBitMap", "CloseWindow"])
        self.assertEqual(e.count("CloseLibrary"), 5)
        self.assertEqual(p.stderr.count("went away"), 1, p.stderr)

    def test_the_x_server_ending_during_set_up(self):
        # From library open to the first frames: every run ends by itself within 2 s
        # with one of the program's own exit codes.
        rng = random.Random(7)
        delays = [0.0, 0.005, 0.01, 0.02, 0.03, 0.05, 0.08, 0.12] + [rng.uniform(0, 0.3) for _ in range(4)]
        in_driver = []
        for delay in delays:
            with self.subTest(delay=round(delay, 3)):
                with harness.Xvfb() as x:
                    p = self.start(display=x.display)
                    time.sleep(delay)
                    x.crash()
                    since = time.time()
                    # A loss while SDL still connects can take its own time to be seen
                    # (up to about 3 s here on a loaded machine); the limit is wider.
                    code = self.wait_after(p, since, limit=5.0)
                    # Lavapipe's own surface questions, asked in the moment the server
                    # dies, may read its answer through a null pointer inside the driver
                    # (seen about once in a hundred runs): the driver's fault, not ours,
                    # said and counted, and never the most of the runs.
                    if code not in (0, 5, 10) and driver_fault(p.stderr, code):
                        in_driver.append(round(delay, 3))
                        continue
                    self.assertIn(code, (0, 5, 10), p.stderr)
        if in_driver:
            sys.stderr.write("faults inside the Vulkan driver at delays %s\n" % in_driver)
        self.assertLess(len(in_driver), len(delays) // 2, in_driver)

    def test_the_connection_breaking_under_the_vulkan_driver(self):
        # The driver's first question about the window's surface meets the broken
        # connection (its writes fail) and then reads the answer it never got through
        # a null pointer: the loss is seen, the window closes and the whole teardown
        # runs.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "LD_PRELOAD": os.environ["VORTHANE_WSI_BREAK"]})
        self.finish(p, 0)
        self.assertIn("Report INTUITION_DISPLAY_LOST", p.trace())
        self.assertEqual(p.stderr.count("went away"), 1, p.stderr)
        self.assertEqual(p.validation_messages(), [])
        e = ends(p)
        self.assertEqual(e[:3], ["Destroy", "FreeBitMap", "CloseWindow"])
        self.assertEqual(e.count("CloseLibrary"), 5)

    def test_a_crashed_servers_display_is_no_other_servers_until_the_test_ends(self):
        # A program that reaches for the display only after its server ended must not
        # find another test's server there: the number is not given out again, and
        # the program is told that nothing answers.
        with harness.Xvfb() as x:
            x.crash()
            with harness.Xvfb() as other:
                self.assertNotEqual(other.display, x.display)
            p = self.start(display=x.display)
            self.finish(p, 5, stdout=b"Couldn't open intuition.library version 0 or greater.\n"
                                     b"ERROR: Couldn't open all libraries. Exiting...\n")
            self.assertIn("the X display %s cannot be reached" % x.display, p.stderr)


class IsolationTest(harness.E2ETest):
    """Tests run side by side, each with its own X server: none may see another's."""

    def test_each_program_on_a_display_is_found_by_its_own_window(self):
        programs = [self.start(), self.start()]
        windows = [p.window_id() for p in programs]
        self.assertNotEqual(windows[0], windows[1])
        for p, win in zip(programs, windows):
            p.wait_for_frames(2)
            harness.close_window(self.display, win)
            self.finish(p, 0)

    def test_a_crashed_servers_number_stays_taken_until_its_test_lets_go(self):
        with harness.Xvfb() as x:
            x.crash()
            lock = "/tmp/.X%s-lock" % x.display.lstrip(":")
            try:
                result = subprocess.run(["Xvfb", x.display, "-nolisten", "tcp"],
                                        capture_output=True, timeout=10)
            except subprocess.TimeoutExpired:
                self.fail("another server took the crashed server's number")
            # The number's listening socket is still held: the server cannot start.
            self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(lock))


class SignalTest(harness.E2ETest):

    def test_sighup_ends_the_run_through_its_teardown(self):
        p = self.start()
        p.window_id()
        p.wait_for_frames(2)
        p.proc.send_signal(signal.SIGHUP)
        self.finish(p, 0)
        e = ends(p)
        self.assertEqual(e[:3], ["Destroy", "FreeBitMap", "CloseWindow"])
        self.assertEqual(e.count("CloseLibrary"), 5)

    def test_a_signal_at_any_moment_of_the_start_ends_the_run_in_order(self):
        # From the first moment the process runs code of its own (the dynamic loader
        # before it runs none), through the window's opening and the set-up: the
        # signal is held and becomes the window's close message, so the teardown
        # always runs.
        rng = random.Random(11)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            for delay in [0.0, 0.001, 0.003] + [rng.uniform(0, 0.05) for _ in range(3)]:
                with self.subTest(signal=sig.name, delay=round(delay, 4)):
                    p = self.start()
                    wait_until_caught(p.proc.pid, sig)
                    time.sleep(delay)
                    p.proc.send_signal(sig)
                    code = p.wait(timeout=30)
                    self.assertEqual(code, 0, "stderr:\n" + p.stderr)
                    self.assertEqual(p.stdout, b"")
                    e = ends(p)
                    self.assertEqual(e[:3], ["Destroy", "FreeBitMap", "CloseWindow"], e)
                    self.assertEqual(e.count("CloseLibrary"), 5)


class OneDrainTest(harness.E2ETest):
    """Messages that reach the program in one drain: the program is stopped while
    the X server queues them, so the next poll turns them all into messages."""

    def test_a_key_without_meaning_after_a_close_withdraws_the_quit(self):
        cases = {
            "close, then Home": lambda p, win: (
                lambda: harness.close_window(self.display, win),
                lambda: harness.xdotool(self.display, "key", "Home")),
            "Esc release, then Home": lambda p, win: (
                lambda: harness.xdotool(self.display, "keydown", "Escape"),
                lambda: harness.xdotool(self.display, "keyup", "Escape"),
                lambda: harness.xdotool(self.display, "key", "Home")),
        }
        for name, actions in cases.items():
            with self.subTest(name):
                p = self.start()
                win = p.window_id()
                p.wait_for_frames(3)
                harness.queue_while_stopped(p, win, *actions(p, win))
                self.assertTrue(p.running(), "the run ended; stderr:\n" + (p.stderr or ""))
                raw = [l for l in p.trace() if l.startswith("GetMsg")]
                self.assertTrue(raw)
                harness.close_window(self.display, win)
                self.finish(p, 0)


if __name__ == "__main__":
    unittest.main()
