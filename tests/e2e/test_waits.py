"""Every wait at the window system's edge against a peer that never answers: the X
connection and its round trips at the start, the X server's read of a frame in shared
memory, and the swapchain's acquire. Each wait ends by its own bound (its own line, or
its own pace), never by the quit signals' 3 s limit, which is not even asked for here.
(The Wayland display's probe is test_window_system's StartTest.)"""
import os
import re
import signal
import socket
import threading
import time
import unittest

import harness
from test_signals import wait_until_stopped

NO_LIBRARIES = (b"Couldn't open intuition.library version 0 or greater.\n"
                b"ERROR: Couldn't open all libraries. Exiting...\n")
QUIT_HELD = "did not end within 3 s"


def unserved_display():
    """A listening socket for an X display number that no server has (taken by its
    abstract name, which Xlib tries first), and the display's name. It takes the
    connections and never answers them."""
    for number in range(300, 1000):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            listener.bind("\0/tmp/.X11-unix/X%d" % number)
        except OSError:
            listener.close()
            continue
        listener.listen(8)
        return listener, ":%d" % number
    raise AssertionError("no free display number")


class AnswersOnlyTheStart:
    """A stand-in for the test's X server on a display of its own: each connection's
    start goes to the real server and its answer back; from then on the client's
    requests still reach the server, but nothing comes back: no reply, event or error."""

    def __init__(self, display):
        self.server = "\0/tmp/.X11-unix/X" + display.lstrip(":")
        self.listener, self.display = unserved_display()
        self.listener.settimeout(0.1)
        self.sockets = []
        self.done = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.done:
            try:
                client, _ = self.listener.accept()
            except (socket.timeout, OSError):
                continue
            client.settimeout(None)
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(self.server)
            self.sockets += [client, server]
            for args in ((client, server, False), (server, client, True)):
                threading.Thread(target=self.pass_on, args=args, daemon=True).start()

    @staticmethod
    def pass_on(source, to, only_the_start):
        try:
            if only_the_start:
                # The answer to the start: 8 bytes, the last two the length of the rest
                # in 4-byte units.
                head = b""
                while len(head) < 8:
                    chunk = source.recv(8 - len(head))
                    if not chunk:
                        return
                    head += chunk
                left = 4 * int.from_bytes(head[6:8], "little")
                to.sendall(head)
                while left > 0:
                    chunk = source.recv(min(left, 65536))
                    if not chunk:
                        return
                    to.sendall(chunk)
                    left -= len(chunk)
                return
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    return
                to.sendall(chunk)
        except OSError:
            return

    def close(self):
        self.done = True
        self.thread.join()
        for s in [self.listener, *self.sockets]:
            s.close()


class XConnectionTest(harness.E2ETest):
    """An X display that takes the connection and never answers fails the start within
    its bound, exit 5, with a line naming the display, also after a quit signal."""

    def run_against(self, display, quit_after=None, limit=5.0):
        """The run's exit code, stdout, stderr and the lines of stderr that say the
        display did not answer."""
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORTHANE_FAULTS")}
        env.update(DISPLAY=display, VORTHANE_VALIDATION="1", VORTHANE_FRAMES="3")
        with harness.temporary_workdir() as cwd:
            started = time.time()
            # A run of the harness's: bounded, and checked for what it leaves behind.
            run = harness.Run([harness.BIN], cwd, env, bound=15)
            if quit_after is not None:
                time.sleep(quit_after)
                run.proc.send_signal(signal.SIGTERM)
            out, err = run.communicate(10)
            took = time.time() - started
            problem = harness.left_behind(run)
            if problem:
                raise problem
        err = err.decode(errors="replace")
        self.assertLess(took, limit, err)
        silent = [l for l in err.splitlines()
                  if l == "vorthane: intuition: the X display %s did not answer within 2000 ms"
                  % display]
        return run.proc.returncode, out, err, silent

    def assert_failed_by_its_bound(self, display, quit_after=None, stdout=(NO_LIBRARIES,),
                                   limit=5.0):
        code, out, err, silent = self.run_against(display, quit_after, limit)
        self.assertEqual(code, 5, err)
        self.assertEqual(len(silent), 1, err)
        self.assertNotIn(QUIT_HELD, err)
        self.assertIn(out, stdout, err)

    def test_a_display_that_never_answers_fails_the_start(self):
        listener, display = unserved_display()
        try:
            for quit_after in (None, 0.3):
                with self.subTest("a socket nobody serves", quit_after=quit_after):
                    self.assert_failed_by_its_bound(display, quit_after)
        finally:
            listener.close()
        self.x.proc.send_signal(signal.SIGSTOP)
        try:
            for quit_after in (None, 0.3):
                with self.subTest("the X server stopped", quit_after=quit_after):
                    self.assert_failed_by_its_bound(self.display, quit_after)
        finally:
            self.x.proc.send_signal(signal.SIGCONT)

    def test_a_display_that_answers_the_connection_and_then_nothing_fails_the_start(self):
        # The video's start then waits for replies to its first requests. It ends from
        # inside Xlib, before the program could print its lines.
        stand_in = AnswersOnlyTheStart(self.display)
        try:
            self.assert_failed_by_its_bound(stand_in.display, stdout=(b"", NO_LIBRARIES))
        finally:
            stand_in.close()

    def test_a_connection_that_never_gets_through_ends_the_start(self):
        # The display's queue of connections is full (one waits, none is taken): the
        # program's connect waits with no connection to shut. The bound then ends the
        # process itself, and a run the quit signals' limit ends has not earned 0.
        listener, display = unserved_display()
        listener.listen(0)
        waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            waiting.connect(listener.getsockname())
            with self.subTest("no quit signal"):
                # The bound twice: once to shut the connection, once more before it
                # ends the process.
                self.assert_failed_by_its_bound(display, stdout=(b"",), limit=6.0)
            with self.subTest("a quit signal"):
                code, out, err, silent = self.run_against(display, quit_after=0.3)
                self.assertEqual((code, out), (5, b""), err)
                held = [l for l in err.splitlines() if QUIT_HELD in l]
                self.assertEqual(len(held), 1, err)
                self.assertIn("held in OpenLibrary", held[0])
                self.assertTrue(held[0].endswith("exit code 5"), err)
        finally:
            waiting.close()
            listener.close()


    def test_a_display_that_stops_answering_as_the_window_opens_fails_the_window(self):
        # The program stops itself as it makes its first window; the server is stopped
        # meanwhile. The window's making then waits on it, fails by its bound, and the
        # process ends with the code of a window that cannot open.
        p = self.start(env={"LD_PRELOAD": os.environ["VORTHANE_STOP_AT_WINDOW"]})
        wait_until_stopped(p.proc.pid)
        self.x.proc.send_signal(signal.SIGSTOP)
        try:
            since = time.time()
            p.proc.send_signal(signal.SIGCONT)
            code = p.wait(timeout=10)
            took = time.time() - since
        finally:
            self.x.proc.send_signal(signal.SIGCONT)
        self.assertEqual(code, 10, p.stderr)
        self.assertEqual(p.stderr.count(
            "vorthane: intuition: the X display %s did not answer within 2000 ms" % self.display),
            1, p.stderr)
        self.assertLess(took, 5.0, p.stderr)
        self.assertNotIn("CloseWindow", p.trace())


class SharedPutTest(harness.E2ETest):

    def test_frames_go_on_at_the_read_waits_pace_while_the_server_reads_nothing(self):
        # A stopped server never says it has read a frame: each frame waits for its
        # image up to the wait's bound (1 s), then goes on; none is drawn over an image
        # the server may still be reading without that wait.
        p = self.start(env={"VORTHANE_STATS": "1"})
        p.window_id()
        p.wait_for_frames(5)
        self.x.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.3)
            before = p.copies()
            time.sleep(3.5)
            copies = p.copies() - before
        finally:
            self.x.proc.send_signal(signal.SIGCONT)
        self.assertTrue(2 <= copies <= 6, "%d frames in 3.5 s" % copies)
        p.wait_for_frames(3)
        p.proc.send_signal(signal.SIGTERM)
        self.finish(p, 0)
        self.assertIn("present path: X11 shared memory", p.stderr)


class AcquireTest(harness.E2ETest):

    def test_an_acquire_the_compositor_does_not_answer_costs_its_frame_only(self):
        # Four acquires in a row get no image: each waits for its own bound (half a
        # second), costs its frame without a failure said, and the frames after are shown.
        p = self.start(env={"VORTHANE_PRESENT": "swapchain", "VORTHANE_FRAMES": "20",
                            "VORTHANE_STATS": "1",
                            "LD_PRELOAD": os.environ["VORTHANE_ACQUIRE_HOLD"],
                            "VORTHANE_HOLD_ACQUIRES": "5:4"})
        self.finish(p, 0, timeout=15)
        held = [int(l.split()[-2]) for l in p.stderr.splitlines()
                if l.startswith("acquire_hold: held an acquire for")]
        self.assertEqual(len(held), 4, p.stderr)
        for ms in held:
            self.assertTrue(400 <= ms <= 1500, p.stderr)
        reports = [l for l in p.trace() if l.startswith("Report ")]
        self.assertNotIn("Report NOVA_PRESENT_FAILED", reports, p.stderr)
        presented = re.findall(r"by the swapchain path: (\d+) presented", p.stderr)
        self.assertEqual(len(presented), 1, p.stderr)
        self.assertGreaterEqual(int(presented[0]), 15, p.stderr)


if __name__ == "__main__":
    unittest.main()
