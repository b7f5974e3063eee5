"""The window system's edges on the real binary: keys beyond the standard keyboard and
the keyboard leaving the window, the window's limits with no window manager, waits at
the start that must end, quit signals with a server that does not answer, and the
words said for every loss."""
import ctypes
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness


def map_calls(program):
    return sum(1 for l in program.trace() if l.startswith("MapRawKey"))


def bare_key(display, name):
    """What xdotool is to press for the key `name` alone: the key code that gives it
    with no modifier where the server's keymap has one, else the name (xdotool then
    lends it a spare key code). Given the name, xdotool may hold a modifier down with
    the key, as for one whose type gives another symbol with Control and Super."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XStringToKeysym.restype = ctypes.c_ulong
    x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x11.XkbKeycodeToKeysym.restype = ctypes.c_ulong
    x11.XkbKeycodeToKeysym.argtypes = [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        raise AssertionError("cannot open the display " + display)
    try:
        symbol = x11.XStringToKeysym(name.encode())
        for keycode in range(8, 256):
            if symbol and x11.XkbKeycodeToKeysym(connection, keycode, 0, 0) == symbol:
                return str(keycode)
        return name
    finally:
        x11.XCloseDisplay(connection)


class KeyTest(harness.E2ETest):

    def test_a_key_beyond_the_standard_board_after_a_close_withdraws_the_quit(self):
        # F13 and up, where the keymap has no key for them, are given a key code only
        # when xdotool sends them (SDL does not know such a code); the media and
        # browser keys SDL names but no standard keyboard has. SDL 3 under the SDL 2
        # interface sends the keys it cannot name there with no scancode.
        for key in ("F13", "F24", "XF86AudioMute", "XF86Back"):
            with self.subTest(key):
                p = self.start()
                win = p.window_id()
                p.wait_for_frames(3)
                before = map_calls(p)
                pressed = bare_key(self.display, key)
                harness.queue_while_stopped(p, win, lambda: harness.close_window(self.display, win),
                                         lambda: harness.xdotool(self.display, "key", pressed))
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


class StartTest(harness.E2ETest):
    """What the start opens or asks before the window: each case ends on its own
    within 5 s, says what it refused on stderr once, and shows its frames."""

    def run_briefly(self, env, display=True, limit=5.0, preexec_fn=None):
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORTHANE_FAULTS", "XDG_RUNTIME_DIR")}
        settings = {"DISPLAY": self.display} if display else {}
        settings.update(VORTHANE_VALIDATION="1", VORTHANE_FRAMES="3")
        settings.update(env)
        started = time.time()
        result = harness.run([harness.BIN], self.cwd, base, overrides=settings, timeout=15,
                             display=self.display, preexec_fn=preexec_fn)
        took = time.time() - started
        stderr = result.stderr.decode(errors="replace")
        self.assertLess(took, limit, "took %.1f s; stderr:\n%s" % (took, stderr))
        self.assertEqual([l for l in stderr.splitlines() if l.startswith("vorthane: validation:")
                          and not l.endswith(" 0 messages")], [])
        return result.returncode, result.stdout, stderr

    def setUp(self):
        super().setUp()
        self.cwd = harness.workdir()
        self.fifo = os.path.join(self.cwd, "fifo")
        os.mkfifo(self.fifo)
        # A compositor's socket that takes connections and never answers.
        self.runtime = tempfile.mkdtemp(prefix="vorthane-xdg-", dir=self.cwd)
        os.chmod(self.runtime, 0o700)
        self.silent = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.silent.bind(os.path.join(self.runtime, "silent"))
        self.silent.listen(8)

    def tearDown(self):
        self.silent.close()
        super().tearDown()

    def test_nothing_at_the_start_waits_without_an_end(self):
        reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.close(reader)
        cases = {
            "trace on a FIFO nobody reads": ({"VORTHANE_TRACE": self.fifo}, "the trace"),
            "trace on /dev/full": ({"VORTHANE_TRACE": "/dev/full"}, "the trace /dev/full"),
            "compose table on a FIFO": ({"XCOMPOSEFILE": self.fifo}, "XCOMPOSEFILE"),
            "compose table on /dev/zero": ({"XCOMPOSEFILE": "/dev/zero"}, "XCOMPOSEFILE"),
            "compose table on /dev/full": ({"XCOMPOSEFILE": "/dev/full"}, "XCOMPOSEFILE"),
            "a compositor that never answers, X beside it": (
                {"WAYLAND_DISPLAY": "silent", "XDG_RUNTIME_DIR": self.runtime},
                "did not answer"),
            "Wayland asked for, a compositor that never answers, X beside it": (
                {"WAYLAND_DISPLAY": "silent", "XDG_RUNTIME_DIR": self.runtime,
                 "SDL_VIDEODRIVER": "wayland"}, "did not answer"),
        }
        for name, (env, said) in cases.items():
            with self.subTest(name):
                code, out, err = self.run_briefly(env)
                self.assertEqual((code, out), (0, b""), err)
                lines = [l for l in err.splitlines() if said in l]
                self.assertEqual(len(lines), 1, err)
        # A FIFO that is being read is not a trace either.
        reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            with self.subTest("trace on a FIFO being read"):
                code, out, err = self.run_briefly({"VORTHANE_TRACE": self.fifo})
                self.assertEqual((code, out), (0, b""), err)
                self.assertIn("neither a regular file nor a terminal", err)
        finally:
            os.close(reader)

    def test_the_input_method_gets_an_empty_compose_table_unless_the_user_names_one(self):
        # Keys are raw keys, so the platform names a table without sequences (a memory
        # file it keeps open) in place of the locale's; a table the user names is kept,
        # and one refused (not a file) is not replaced: the locale's is read then.
        own = os.path.join(self.cwd, "Compose")
        with open(own, "w") as f:
            f.write("<Multi_key> <a> <e> : \"\u00e6\"\n")
        cases = {
            "none named": ({}, True),
            "the user's table": ({"XCOMPOSEFILE": own}, False),
            "the user's table refused": ({"XCOMPOSEFILE": "/dev/zero"}, False),
        }
        for name, (env, empty) in cases.items():
            with self.subTest(name):
                full = {k: v for k, v in os.environ.items() if k != "XCOMPOSEFILE"}
                full.update(env)
                p = self.start(env=dict(full, VORTHANE_FRAMES="0"))
                p.window_id()
                held = []
                for fd in os.listdir("/proc/%d/fd" % p.proc.pid):
                    try:
                        held.append(os.readlink("/proc/%d/fd/%s" % (p.proc.pid, fd)))
                    except OSError:
                        pass
                harness.close_window(self.display, p.window_id())
                self.finish(p, 0)
                self.assertEqual(any("vorthane-compose" in h for h in held), empty, held)

    def test_no_display_but_a_compositor_that_never_answers(self):
        code, out, err = self.run_briefly(
            {"WAYLAND_DISPLAY": "silent", "XDG_RUNTIME_DIR": self.runtime}, display=False)
        self.assertEqual((code, out), (5, b"Couldn't open intuition.library version 0 or greater.\n"
                                          b"ERROR: Couldn't open all libraries. Exiting...\n"), err)
        self.assertIn("did not answer", err)

    def test_a_server_that_refuses_us_is_told_from_one_that_is_not_there(self):
        # The test's server lets in only the clients that give its key; with no
        # authority file, this one gives none. (A server not there: test_robustness.)
        code, out, err = self.run_briefly({"XAUTHORITY": os.path.join(self.cwd, "no-such-file")})
        self.assertEqual((code, out), (5, b"Couldn't open intuition.library version 0 or greater.\n"
                                          b"ERROR: Couldn't open all libraries. Exiting...\n"), err)
        self.assertIn("the X server of %s refused us" % self.display, err)
        self.assertIn("XAUTHORITY", err)
        self.assertNotIn("cannot be reached", err)

    def test_the_probes_own_lines_stay_off_stderr(self):
        # No XDG_RUNTIME_DIR: libwayland says so itself; the run is on X11 all the same.
        code, out, err = self.run_briefly({"WAYLAND_DISPLAY": "wayland-0"})
        self.assertEqual((code, out), (0, b""), err)
        # libwayland's lines begin with "error:" (a sanitizer's summary may follow).
        self.assertEqual([l for l in err.splitlines() if l.startswith("error:")], [], err)
        self.assertNotIn("XDG_RUNTIME_DIR", err)

    @unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
    def test_a_trace_that_cannot_grow_is_said_once_and_the_run_goes_on(self):
        # The trace on a full file system: its writes fail, that is said once, and the
        # run goes on. (A file-size limit is the trace's own unit test: under one, the
        # driver of Debian 13 faults growing memory files of its own.)
        full = os.path.join(self.cwd, "full")
        os.mkdir(full)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4k", "tmpfs", full], check=True)
        try:
            trace = os.path.join(full, "trace.txt")
            code, out, err = self.run_briefly({"VORTHANE_TRACE": trace, "VORTHANE_FRAMES": "30"})
            self.assertEqual((code, out), (0, b""), err)
            self.assertEqual(err.count("the trace %s ends here: No space left on device" % trace),
                             1, err)
            self.assertLessEqual(os.path.getsize(trace), 4096)
        finally:
            subprocess.run(["umount", full], check=True)


@unittest.skipUnless(shutil.which("dbus-launch"), "dbus-x11 is not installed")
class SessionBusTest(harness.E2ETest):
    """Where a session bus could be started for the asking (dbus-launch) and none
    runs, the runs leave nothing: no process, nothing in the home folder."""

    def test_runs_without_a_session_bus_start_none(self):
        # Each run is the harness's, which fails it for a process of it still alive
        # after it (a bus daemon started for it), or a file new in its home folder.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "WAYLAND_DISPLAY",
                            "VORTHANE_FAULTS")}
        env.update(DISPLAY=self.display, VORTHANE_FRAMES="3", VORTHANE_VALIDATION="1")
        for run in range(3):
            result = harness.run([harness.BIN], harness.workdir(), env, display=self.display)
            self.assertEqual((result.returncode, result.stdout), (0, b""),
                             result.stderr.decode(errors="replace"))

    def test_a_bus_the_session_has_is_used(self):
        # Named, or the user's own in the runtime folder, which libdbus finds itself.
        for how in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            with self.subTest(how):
                runtime = tempfile.mkdtemp(prefix="vorthane-xdg-", dir=harness.workdir(files=()))
                os.chmod(runtime, 0o700)
                address = "unix:path=" + os.path.join(runtime, "bus")
                bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        "--address=" + address, "--print-address"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                try:
                    bus.stdout.readline()
                    env = {"DBUS_SESSION_BUS_ADDRESS": address} if how.startswith("DBUS") \
                        else {"XDG_RUNTIME_DIR": runtime}
                    p = self.start(env=env)
                    win = p.window_id()
                    p.wait_for_frames(2)
                    self.assertIn(p.proc.pid, bus_clients(address))
                    harness.close_window(self.display, win)
                    self.finish(p, 0)
                finally:
                    bus.kill()
                    bus.wait()
                    bus.stdout.close()


def bus_clients(address):
    """The process ids of the bus's connections."""
    def ask(*args):
        return subprocess.run(["dbus-send", "--bus=" + address, "--print-reply",
                               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", *args],
                              capture_output=True, text=True, timeout=30).stdout
    names = re.findall(r'string "(:[\d.]+)"', ask("org.freedesktop.DBus.ListNames"))
    pids = []
    for name in names:
        found = re.search(r"uint32 (\d+)",
                          ask("org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name))
        if found:
            pids.append(int(found.group(1)))
    return pids


WESTON = shutil.which("weston")


class QuitTest(harness.E2ETest):
    """A quit signal ends the run within 3 s whatever holds it: through the teardown
    where it can, otherwise with a line naming what held it and the code the run had
    earned."""

    def quit_with_the_server_stopped(self, p, sig):
        p.window_id()
        p.wait_for_frames(3)
        self.x.proc.send_signal(signal.SIGSTOP)
        try:
            time.sleep(0.2)
            since = time.time()
            p.proc.send_signal(sig)
            code = p.wait(timeout=15)
            took = time.time() - since
        finally:
            self.x.proc.send_signal(signal.SIGCONT)
        self.assertLess(took, 4.0, p.stderr)
        held = [l for l in p.stderr.splitlines() if "did not end within 3 s" in l]
        self.assertEqual(len(held), 1, p.stderr)
        self.assertRegex(held[0], r"held in \w+ ")
        return code

    def test_a_stopped_x_server_holds_the_run_no_longer_than_3_s(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = self.start()
                self.assertEqual(self.quit_with_the_server_stopped(p, sig), 0, p.stderr)
                self.assertEqual(p.stdout, b"")

    def test_the_code_earned_before_the_quit_is_kept(self):
        # A failed submission earns 10 at the program's end; a run ended for it so too,
        # with what the program printed before.
        p = self.start(env={"VORTHANE_FAULTS": "Submit:3"})
        self.assertEqual(self.quit_with_the_server_stopped(p, signal.SIGTERM), 10, p.stderr)
        self.assertEqual(p.stdout, b"context->Submit() failed (12): fault injected\n")

    @unittest.skipUnless(WESTON, "weston is not installed")
    def test_a_compositor_whose_display_is_gone_holds_the_run_no_longer_than_3_s(self):
        # weston lives on, its own X server gone: the frames wait on it without end.
        from test_present import Weston
        with Weston("x11-backend.so", display=self.display) as weston:
            weston.output_window()
            p = self.start(display=None, env=dict(weston.env(), SDL_VIDEODRIVER="wayland"))
            p.wait_for_frames(3)
            self.x.crash()
            time.sleep(0.5)
            self.assertIsNone(weston.proc.poll(), "weston ended with its display")
            since = time.time()
            p.proc.send_signal(signal.SIGTERM)
            code = p.wait(timeout=15)
            self.assertLess(time.time() - since, 4.0, p.stderr)
            self.assertEqual((code, p.stdout), (0, b""), p.stderr)
            # Held by the frames' wait on the compositor (weston 10 and Mesa 22), or
            # ended through the teardown where nothing holds it (weston 14, Mesa 25).
            self.assertLessEqual(p.stderr.count("did not end within 3 s"), 1, p.stderr)


@unittest.skipUnless(WESTON, "weston is not installed")
class CompositorLossTest(harness.E2ETest):

    def test_the_compositor_ending_is_said_as_the_x_servers_is(self):
        from test_present import Weston
        with Weston("x11-backend.so", display=self.display) as weston:
            weston.output_window()
            p = self.start(display=None, env=dict(weston.env(), SDL_VIDEODRIVER="wayland"))
            p.wait_for_frames(3)
            weston.proc.kill()
            weston.proc.wait()
            self.assertEqual(p.wait(timeout=15), 0, p.stderr)
            self.assertEqual(p.stdout, b"")
            self.assertEqual(p.stderr.count("the display vorthane-test went away"), 1, p.stderr)
            self.assertIn("Report INTUITION_DISPLAY_LOST", p.trace())
            self.assertEqual(p.validation_messages(), [])


if __name__ == "__main__":
    unittest.main()
