"""The quit signals as users send them: from a terminal that closes under a program
started with nohup, from a shell whose background job ignores Ctrl-C, from a parent
that left them blocked, and several at once. One signal, or two, end the run through
its teardown; a third while two still wait ends the process the default way, since a
program that has stopped polling its window would never see them."""
import signal
import sys
import time
import unittest

import harness
from test_robustness import ends, wait_until_caught


def wait_until_stopped(pid, timeout=10):
    """Until the process is stopped (state T in /proc/PID/stat)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        with open("/proc/%d/stat" % pid) as f:
            # The state follows the command's name, which is in parentheses.
            if f.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.001)
    raise AssertionError("the process did not stop")


def blocked_by_the_parent(*signals):
    """A wrapper that runs the program with `signals` blocked, as a parent's signal
    mask is handed on to what it starts (it keeps the process)."""
    numbers = ", ".join(str(int(s)) for s in signals)
    return [sys.executable, "-c",
            "import os, signal, sys; signal.pthread_sigmask(signal.SIG_BLOCK, {%s}); "
            "os.execv(sys.argv[1], sys.argv[1:])" % numbers]


class SignalsAsSentTest(harness.E2ETest):

    def assert_torn_down(self, p):
        e = ends(p)
        self.assertEqual(e[:3], ["Destroy", "FreeBitMap", "CloseWindow"], e)
        self.assertEqual(e.count("CloseLibrary"), 5)

    def test_a_signal_the_parent_ignored_stays_ignored(self):
        # The terminal closing under `nohup vorthane`, Ctrl-C meant for the shell
        # that runs `vorthane &`: the demo goes on showing frames, and a signal
        # nobody ignored still ends it through its teardown.
        cases = (("nohup, the terminal closes", {"wrapper": ["nohup"]}, signal.SIGHUP),
                 ("a background job, Ctrl-C", {"ignored_signals": [signal.SIGINT]}, signal.SIGINT))
        for name, how, sig in cases:
            with self.subTest(name):
                p = self.start(**how)
                p.window_id()
                p.wait_for_frames(2)
                p.proc.send_signal(sig)
                p.wait_for_frames(10)
                self.assertTrue(p.running(), "the ignored %s ended the run" % sig.name)
                p.proc.send_signal(signal.SIGTERM)
                self.finish(p, 0)
                self.assert_torn_down(p)

    def test_a_signal_the_parent_blocked_is_acted_on(self):
        quits = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
        for sig in quits:
            with self.subTest(sig.name):
                p = self.start(wrapper=blocked_by_the_parent(*quits))
                p.window_id()
                p.wait_for_frames(2)
                p.proc.send_signal(sig)
                self.finish(p, 0, timeout=10)
                self.assert_torn_down(p)

    def test_the_quit_limit_holds_whatever_the_parent_blocked(self):
        # The X server stopped holds the teardown; the limit's alarm, blocked by the
        # parent along with the quit signals, still ends the run within 3 s.
        p = self.start(wrapper=blocked_by_the_parent(signal.SIGALRM, signal.SIGTERM,
                                                     signal.SIGINT, signal.SIGHUP))
        p.window_id()
        p.wait_for_frames(3)
        self.x.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.2)
            since = time.time()
            p.proc.send_signal(signal.SIGTERM)
            code = p.wait(timeout=10)
            took = time.time() - since
        finally:
            self.x.proc.send_signal(signal.SIGCONT)
        self.assertEqual((code, p.stdout), (0, b""), p.stderr)
        # The limit's 3 s, and a second for the end (more on a slow or instrumented build).
        self.assertLess(took, 3.0 + harness.TIME_SCALE, p.stderr)
        self.assertEqual(p.stderr.count("did not end within 3 s"), 1, p.stderr)

    def send_at_once(self, p, *signals):
        """The signals arrive together: the process is stopped while they are sent,
        so their handlers run one after the other with no poll of the window between."""
        for sig in signals:
            wait_until_caught(p.proc.pid, sig)
        p.proc.send_signal(signal.SIGSTOP)
        wait_until_stopped(p.proc.pid)
        for sig in signals:
            p.proc.send_signal(sig)
        p.proc.send_signal(signal.SIGCONT)

    def test_two_signals_at_once_end_the_run_through_its_teardown(self):
        # Two quick Ctrl-Cs, or Ctrl-C and a kill: a signal waiting does not make
        # the next one fatal. (The same signal twice while stopped would arrive
        # once, so they differ.)
        for pair in ((signal.SIGINT, signal.SIGTERM), (signal.SIGHUP, signal.SIGINT)):
            with self.subTest(" and ".join(s.name for s in pair)):
                p = self.start()
                p.window_id()
                p.wait_for_frames(2)
                self.send_at_once(p, *pair)
                self.finish(p, 0)
                self.assert_torn_down(p)

    def test_a_third_signal_while_two_wait_ends_the_process(self):
        p = self.start()
        p.window_id()
        p.wait_for_frames(2)
        sent = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)
        self.send_at_once(p, *sent)
        code = p.wait()
        self.assertLess(code, 0, "the run ended by itself (%d); stderr:\n%s" % (code, p.stderr))
        self.assertIn(signal.Signals(-code), sent)
        self.assertNotIn("CloseWindow", ends(p))


if __name__ == "__main__":
    unittest.main()
