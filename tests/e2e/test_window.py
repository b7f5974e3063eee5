"""The window, its title, closing it, keys and sizes, on the real binary."""
import contextlib
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import harness


def window_icon(display, win):
    """The window's icon as the window manager reads it (_NET_WM_ICON): its width,
    height and opaque RGB bytes."""
    out = subprocess.run(["xprop", "-display", display, "-id", win, "-notype", "32c", "_NET_WM_ICON"],
                         capture_output=True, text=True, check=True, timeout=30).stdout
    values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    if len(values) < 2:
        return None
    width, height, argb = values[0], values[1], values[2:]
    if any(v >> 24 != 0xFF for v in argb):
        return (width, height, "not opaque")
    return (width, height, b"".join(bytes(((v >> 16) & 255, (v >> 8) & 255, v & 255)) for v in argb))


def packaged_icon(size):
    """The icon the build made for installing, as (width, height, RGB bytes)."""
    path = os.path.join(harness.BUILD, "packaging", "icons", "%dx%d" % (size, size), "vorthane.png")
    rgb = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], capture_output=True,
                         check=True, timeout=30).stdout
    return (size, size, rgb)


class WindowTest(harness.E2ETest):

    def test_title_and_close_button(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(3)
        name = harness.xdotool(self.display, "getwindowname", win).rstrip("\n")
        self.assertRegex(name, r"^Vorthane: GPU: \d+, .+ \(.+\)$")
        self.assertEqual(harness.window_size(self.display, win), (400, 400))
        self.assertEqual(window_icon(self.display, win), packaged_icon(48))
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_sigterm_and_sigint_end_the_run_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                p = self.start()
                p.window_id()
                p.wait_for_frames(2)
                p.proc.send_signal(sig)
                self.finish(p, 0)
                # The orderly teardown ran: the context, then the back-buffer, then
                # the window, then the libraries.
                ends = [l.split(" ")[0] for l in p.trace() if l.split(" ")[0] in
                        ("Destroy", "FreeBitMap", "CloseWindow", "CloseLibrary")]
                self.assertEqual(ends[:3], ["Destroy", "FreeBitMap", "CloseWindow"])
                self.assertEqual(len(ends), 8)

    def test_esc_press_does_nothing_and_its_release_ends_the_run(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        harness.send_keys(self.display, win, ("keydown", "Escape"))
        time.sleep(0.5)
        p.wait_for_frames(3)
        self.assertTrue(p.running(), "a press of Esc ended the program")
        harness.send_keys(self.display, win, ("keyup", "Escape"))
        self.finish(p, 0)

    def test_shrinking_keeps_the_back_buffer_and_growing_past_it_replaces_it(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)

        def allocations():
            return [l for l in p.trace() if l.startswith("AllocBitMapTags")]

        self.assertEqual(len(allocations()), 1)
        for size, expected in (((300, 200), 1), ((400, 400), 1), ((500, 300), 2)):
            harness.resize_and_wait(p, win, *size)
            self.assertEqual(len(allocations()), expected, "after resizing to %s" % (size,))
        self.assertIn("500x300", allocations()[-1])
        harness.close_window(self.display, win)
        self.finish(p, 0)

    def test_extreme_sizes_and_many_resizes(self):
        p = self.start()
        win = p.window_id()
        p.wait_for_frames(2)
        # Without a window manager the platform sizes the window back into its limits.
        for size in ((1, 1), (2100, 1000), (3000, 3000), (120, 90)):
            harness.resize(self.display, win, *size)
            time.sleep(0.3)
            p.wait_for_frames(2)
        for i in range(60):
            harness.resize(self.display, win, 100 + (i * 37) % 900, 100 + (i * 53) % 700)
        time.sleep(0.5)
        p.wait_for_frames(3)
        harness.close_window(self.display, win)
        self.finish(p, 0)


def lit_box(image, width, height, threshold=24):
    """The bounding box (left, top, right, bottom) of the pixels brighter than
    `threshold` in the image's top-left width x height, or None. Fast enough for a
    window the size of a large screen."""
    lit = bytes(int(v > threshold) for v in range(256))
    rows = []
    for y in range(height):
        row = image.pixels[y * image.width * 3:(y * image.width + width) * 3].translate(lit)
        first = row.find(1)
        if first >= 0:
            rows.append((y, first // 3, row.rfind(1) // 3))
    if not rows:
        return None
    return (min(r[1] for r in rows), rows[0][0], max(r[2] for r in rows), rows[-1][0])


# The window managers Debian ships that users run, each as a session starts it: the
# manager's own home (its settings written there), and no session bus but xfwm4's own
# (it reads its settings through one).
I3_CONFIG = """# i3 config file (v4)
# No bar; IPC only on the test's own socket.
ipc-socket {socket}
"""


class WindowManager:
    """`with WindowManager(name, display, folder) as wm:` the window manager `name` has
    taken the display's screen; ended, with whatever it started, afterwards."""

    def __init__(self, name, display, folder):
        self.name = name
        self.display = display
        self.socket = os.path.join(folder, "i3-ipc")
        home = os.path.join(folder, "home")
        # fluxbox's style sets a wallpaper through a helper that, failing on the bare
        # server, leaves a message window standing; none is asked for.
        os.makedirs(os.path.join(home, ".fluxbox"), exist_ok=True)
        with open(os.path.join(home, ".fluxbox", "overlay"), "w") as f:
            f.write("background: none\n")
        config = os.path.join(folder, "i3-config")
        with open(config, "w") as f:
            f.write(I3_CONFIG.format(socket=self.socket))
        self.command = {
            "fluxbox": ["fluxbox"],
            "i3": ["i3", "-c", config],
            "xfwm4": ["dbus-run-session", "--", "xfwm4"],
            "openbox": ["openbox", "--sm-disable"],
        }[name]
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
        self.env.update(DISPLAY=display, HOME=home)
        if name != "xfwm4":
            self.env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:"
        self.proc = None

    def __enter__(self):
        self.proc = subprocess.Popen(self.command, env=self.env, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # A program started while the manager is still taking the screen over may wait in
        # its window's opening for good: it starts once the manager says what it supports.
        deadline = time.time() + 15 * harness.TIME_SCALE
        while True:
            supported = subprocess.run(["xprop", "-display", self.display, "-root",
                                        "_NET_SUPPORTED"], capture_output=True, text=True,
                                       timeout=30).stdout
            if "_NET_ACTIVE_WINDOW" in supported:
                break
            if self.proc.poll() is not None or time.time() > deadline:
                err = self.proc.communicate()[1].decode(errors="replace") if self.proc.poll() \
                    is not None else "(still running)"
                self.__exit__()
                raise AssertionError("%s did not take the screen: %s" % (self.name, err))
            time.sleep(0.05)
        # Said so, it may still be setting itself up (openbox does, for seconds when
        # emulated), and a window opened then waits on it past the program's own bound on
        # the X server's answers (2 s): it is given until it uses no processor time for a
        # moment.
        used = None
        while time.time() < deadline and self.proc.poll() is None:
            now = self.processor_time()
            if now == used:
                break
            used = now
            time.sleep(0.3)
        return self

    def processor_time(self):
        """The clock ticks the manager's process has run for."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    def __exit__(self, *exc):
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self.proc:
            self.proc.stderr.close()
        # What it started and left (a helper of its own) ends too.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.proc.pid, signal.SIGKILL)

    def resize(self, window, width, height):
        """Asks for a new size the way this manager takes one: i3 tiles its windows,
        and floats one on request, at its own size."""
        if self.name == "i3":
            subprocess.run(["i3-msg", "-s", self.socket, "floating enable"],
                           capture_output=True, timeout=30, check=True)
        else:
            harness.resize(self.display, window, width, height)


class WindowManagerTest(harness.E2ETest):
    """Under each window manager the window opens, shows the cube at the size it is
    given (held to the window's limits, 100 to 2048), takes a new size and closes.
    A screen wider than the largest window: i3 tiles the window to all of it."""

    screen = "2560x1600x24"
    time_limit = 45

    def settled_size(self, win):
        """The window's size once it has stayed the same for half a second."""
        size, since = None, time.time()
        deadline = time.time() + 10 * harness.TIME_SCALE
        while time.time() < deadline:
            now = harness.window_size(self.display, win)
            if now != size:
                size, since = now, time.time()
            elif time.time() - since > 0.5:
                break
            time.sleep(0.05)
        return size

    def assertCubeShown(self, p, win):
        size = self.settled_size(win)
        # The trace counts the copies into the window; through a swapchain the X server
        # shows each later, and an emulated server shows a window the size of the screen
        # more than two frames after its copy. The clock is frozen: every frame is the same.
        p.wait_for_frames(6)
        width, height = (min(side, 2048) for side in size)
        image = harness.Image(self.display, win)
        box = lit_box(image, width, height)
        self.assertIsNotNone(box, "nothing shown in a window of %s" % (size,))
        left, top, right, bottom = box
        # At rest the cube is 231 rows of a 400-row window, in its middle.
        self.assertAlmostEqual(bottom - top + 1, 231 * height / 400, delta=4, msg=size)
        self.assertAlmostEqual((left + right) / 2, (width - 1) / 2, delta=2, msg=size)
        self.assertAlmostEqual((top + bottom) / 2, (height - 1) / 2, delta=2, msg=size)
        return size

    def run_under(self, name):
        folder = harness.workdir(files=())
        with WindowManager(name, self.display, folder) as wm:
            frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
            p = self.start(env=frozen)
            win = p.window_id()
            opened = self.assertCubeShown(p, win)
            wm.resize(win, 600, 300)
            deadline = time.time() + 10 * harness.TIME_SCALE
            while harness.window_size(self.display, win) == opened and time.time() < deadline:
                time.sleep(0.05)
            self.assertNotEqual(self.assertCubeShown(p, win), opened, "no new size")
            harness.close_window(self.display, win)
            self.finish(p, 0)
            self.assertNotIn("the X server refused", p.stderr)


for _name in ("fluxbox", "i3", "xfwm4", "openbox"):
    setattr(WindowManagerTest, "test_the_window_opens_resizes_and_closes_under_" + _name,
            unittest.skipUnless(shutil.which(_name), _name + " is not installed")(
                lambda self, name=_name: self.run_under(name)))


class NoDisplayTest(harness.TimeLimitedTest):

    def test_no_display_exits_5_with_the_libraries_lines(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        with harness.temporary_workdir() as cwd:
            result = harness.run([harness.BIN], cwd, env)
        self.assertEqual(result.stdout,
                         b"Couldn't open intuition.library version 0 or greater.\n"
                         b"ERROR: Couldn't open all libraries. Exiting...\n")
        self.assertEqual(result.returncode, 5)
        self.assertIn(b"no display", result.stderr)


if __name__ == "__main__":
    unittest.main()
