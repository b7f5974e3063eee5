"""The window system's edges on the real binary: keys beyond the standard keyboard and
the keyboard leaving the window, the window's limits with no window manager, waits at
the start that must end, quit signals with a server that does not answer, and the
words said for every loss."""
import os
import signal
import subprocess
import time
import unittest

import harness


def map_calls(program):
    return sum(1 for l in program.trace() if l.startswith("MapRawKey"))


class KeyTest(harness.E2ETest):

    def queue_while_stopped(self, p, win, *actions):
        """Runs `actions` while the program is stopped, so that the X server queues
        what they send and the next poll turns it all into messages of one drain."""
        harness.xdotool(self.display, "windowfocus", "--sync", win, check=False)
        frames = p.copies()
        p.proc.send_signal(signal.SIGSTOP)
        try:
            for action in actions:
                action()
        finally:
            p.proc.send_signal(signal.SIGCONT)
        p.wait_for_frames(frames + 5)

    def test_a_key_beyond_the_standard_board_after_a_close_withdraws_the_quit(self):
        # F13 and up are given a key code only when xdotool sends them (SDL does not
        # know such a code); the media and browser keys SDL names but no standard
        # keyboard has.
        for key in ("F13", "F24", "XF86AudioMute", "XF86Back"):
            with self.subTest(key):
                p = self.start()
                win = p.window_id()
                p.wait_for_frames(3)
                before = map_calls(p)
                self.queue_while_stopped(p, win, lambda: harness.close_window(self.display, win),
                                         lambda: harness.xdotool(self.display, "key", key))
                self.assertTrue(p.running(), "the run ended; stderr:\n" + (p.stderr or ""))
                # Its press and its release, each translated.
                self.assertEqual(map_calls(p) - before, 2)
                harness.close_window(self.display, win)
                self.finish(p, 0)

    def test_a_key_held_while_the_keyboard_leaves_is_not_released(self):
        # Esc would end the run, a cursor key turn the view: neither is released by
        # the user while the keyboard is with another window.
        for key in ("Escape", "Left"):
            with self.subTest(key):
                p = self.start()
                win = p.window_id()
                p.wait_for_frames(3)
                other = subprocess.Popen(["xmessage", "-geometry", "+600+600", "other"],
                                         env=dict(os.environ, DISPLAY=self.display),
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    deadline = time.time() + 10
                    others = []
                    while not others and time.time() < deadline:
                        others = harness.xdotool(self.display, "search", "--onlyvisible",
                                                 "--class", "Xmessage", check=False).split()
                        time.sleep(0.1)
                    self.assertTrue(others, "the other window did not appear")
                    harness.send_keys(self.display, win, ("keydown", key))
                    time.sleep(0.3)
                    pressed = map_calls(p)
                    harness.xdotool(self.display, "windowfocus", "--sync", others[0])
                    time.sleep(0.5)
                    p.wait_for_frames(3)
                    self.assertTrue(p.running(), "the run ended; stderr:\n" + (p.stderr or ""))
                    self.assertEqual(map_calls(p), pressed, "a release reached the program")
                    harness.xdotool(self.display, "keyup", key)
                finally:
                    other.kill()
                    other.wait()
                harness.close_window(self.display, win)
                self.finish(p, 0)

    def test_a_translation_that_does_not_fit_is_said_and_the_key_ignored(self):
        # The first translation (the press of A) fails; Esc's press and release then
        # end the run. The line has no line end of its own.
        p = self.start(env={"VORTHANE_FAULTS": "MapRawKey:1"})
        win = p.window_id()
        p.wait_for_frames(3)
        harness.send_keys(self.display, win, ("keydown", "a"), ("keyup", "a"),
                          ("keydown", "Escape"), ("keyup", "Escape"))
        self.finish(p, 0, stdout=b"ERROR: Buffer overflow when calling MapRawKey()")
        self.assertIn("MapRawKey FAILED", p.trace())


class LimitTest(harness.E2ETest):

    def test_a_size_beyond_the_limits_is_not_followed_without_a_window_manager(self):
        # Nothing but the program holds the window to 100..2048 here: the size it is
        # told stays within, and the window is sized back.
        cases = (((8192, 8192), (2048, 2048)), ((1, 1), (100, 100)),
                 ((3000, 60), (2048, 100)), ((2049, 700), (2048, 700)))
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        for asked, held in cases:
            with self.subTest(asked=asked):
                harness.resize(self.display, win, *asked)
                deadline = time.time() + 10
                while time.time() < deadline and harness.window_size(self.display, win) != held:
                    time.sleep(0.05)
                self.assertEqual(harness.window_size(self.display, win), held)
                p.wait_for_frames(3)
        sizes = [tuple(int(n) for n in l.split()[1].split("x"))
                 for l in p.trace() if l.startswith("AllocBitMapTags")]
        self.assertEqual(sizes[-1], (2048, 2048), sizes)
        for w, h in sizes:
            self.assertTrue(100 <= w <= 2048 and 100 <= h <= 2048, sizes)
        harness.close_window(self.display, win)
        self.finish(p, 0)


if __name__ == "__main__":
    unittest.main()
