"""How frames reach the window: the path each display takes, Wayland under weston
nested on the test's own Xvfb, a Wayland display without a seat, and a window
minimised under a window manager while its swapchain has nothing to show into."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from test_render import dominant

NO_LIBRARIES = (b"Couldn't open intuition.library version 0 or greater.\n"
                b"ERROR: Couldn't open all libraries. Exiting...\n")


class Weston:
    """A compositor of the test's own: its socket in a runtime directory of its own,
    nested in an X server (x11 backend, which has a seat) or headless (none)."""

    def __init__(self, backend, display=None, shell="kiosk-shell.so", size=(800, 600)):
        self.backend, self.display, self.shell, self.size = backend, display, shell, size
        self.proc = None
        self.runtime = None
        self.socket = "vorthane-test"

    def __enter__(self):
        self.runtime = tempfile.mkdtemp(prefix="vorthane-xdg-")
        os.chmod(self.runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        if self.display:
            env["DISPLAY"] = self.display
        self.proc = subprocess.Popen(
            ["weston", "--backend=" + self.backend, "--shell=" + self.shell,
             "--socket=" + self.socket, "--width=%d" % self.size[0],
             "--height=%d" % self.size[1], "--idle-time=0", "--no-config"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(self.runtime, self.socket)):
            if time.time() > deadline or self.proc.poll() is not None:
                self.__exit__()
                raise RuntimeError("weston did not start")
            time.sleep(0.05)
        return self

    def output_window(self, timeout=20):
        """The X window the nested compositor shows its output in."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            ids = harness.xdotool(self.display, "search", "--class", "^Weston Compositor$",
                                  check=False).split()
            if ids:
                return ids[0]
            time.sleep(0.1)
        raise AssertionError("weston showed no output window")

    def env(self):
        return {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.runtime}

    def __exit__(self, *exc):
        harness.stop(self.proc)
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


def cube_extent(image):
    """The extent of the cube on weston's output, whose pointer (drawn from the start at
    (640, 520), and not moved by the test) lies right of and below it."""
    xs, ys = [], []
    for y in range(500):
        for x in range(620):
            if image.lit(x, y):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def stats_path(program):
    return [l for l in program.stderr.splitlines() if "frames reached the window" in l]


class PathTest(harness.E2ETest):

    def test_the_statistics_name_the_path_that_ran(self):
        cases = (({}, "by the host path"),
                 ({"VORTHANE_PRESENT": "host"}, "by the host path"),
                 ({"VORTHANE_PRESENT": "swapchain"}, "by the swapchain path: 5 presented, 1 swapchains made"))
        for env, said in cases:
            with self.subTest(env=env):
                p = self.start(env=dict(env, VORTHANE_STATS="1", VORTHANE_FRAMES="5"))
                self.finish(p, 0)
                self.assertEqual(len(stats_path(p)), 1, p.stderr)
                self.assertTrue(stats_path(p)[0].endswith(said), p.stderr)


class WaylandTest(harness.E2ETest):

    def test_the_cube_fills_the_compositors_screen_and_the_close_ends_the_run(self):
        # The kiosk shell gives the window the whole output: a resize from 400 x 400
        # to 800 x 600 that the compositor drives.
        with Weston("x11-backend.so", display=self.display) as weston:
            output = weston.output_window()
            frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
            p = self.start(display=None, env=dict(weston.env(), **frozen, SDL_VIDEODRIVER="wayland",
                                                  VORTHANE_STATS="1", VORTHANE_FRAMES="900"))
            image = None
            deadline = time.time() + 30
            while time.time() < deadline:
                self.assertTrue(p.running(), "the program ended")
                image = harness.Image(self.display, output)
                box = cube_extent(image)
                if box and abs(box[3] - box[1] + 1 - 347) <= 4:
                    break
                time.sleep(0.2)
            left, top, right, bottom = cube_extent(image)
            # The field of view spread over 600 rows: 231 x 600 / 400.
            self.assertAlmostEqual(bottom - top + 1, 347, delta=4)
            self.assertAlmostEqual(right - left + 1, 347, delta=4)
            self.assertAlmostEqual((left + right) / 2, 399.5, delta=2)
            self.assertAlmostEqual((top + bottom) / 2, 299.5, delta=2)
            for corner in ((0, 0), (799, 0), (0, 599)):
                self.assertEqual(image.at(*corner), (0, 0, 0))
            # The front face shows the picture upright in its colours: red top left,
            # yellow bottom right.
            w, h = right - left, bottom - top
            self.assertEqual(dominant(image.at(left + w * 15 // 100, top + h * 40 // 100)), "red")
            self.assertEqual(dominant(image.at(left + w * 90 // 100, top + h * 90 // 100)), "yellow")
            # The run ends through the window system's close message (the frame limit),
            # as the close button's would: weston's kiosk shell does not reliably hand
            # a nested client the keyboard, so a key cannot end it dependably here.
            self.finish(p, 0)
            self.assertIn("by the swapchain path", stats_path(p)[0], p.stderr)

    def test_the_host_path_asked_for_on_wayland_fails_the_window(self):
        with Weston("x11-backend.so", display=self.display) as weston:
            p = self.start(display=None, env=dict(weston.env(), SDL_VIDEODRIVER="wayland",
                                                  VORTHANE_PRESENT="host"))
            self.finish(p, 10, stdout=b"ERROR: Couldn't open window\n")
            self.assertIn("Report INTUITION_HOST_ON_WAYLAND", p.trace())

    def test_a_compositor_without_a_seat_never_crashes_the_run(self):
        with Weston("headless-backend.so") as weston:
            with self.subTest("no X display: the no-display path"):
                p = self.start(display=None, env=weston.env())
                self.finish(p, 5, stdout=NO_LIBRARIES)
                self.assertIn("Report INTUITION_WAYLAND_NO_SEAT", p.trace())
            with self.subTest("Wayland asked for, an X display there: X11"):
                p = self.start(env=dict(weston.env(), SDL_VIDEODRIVER="wayland"))
                win = p.window_id()
                p.wait_for_frames(3)
                harness.close_window(self.display, win)
                self.finish(p, 0)
                self.assertIn("Report INTUITION_WAYLAND_NO_SEAT", p.trace())


class MinimiseTest(harness.E2ETest):

    def test_a_minimised_window_skips_its_frames_and_shows_them_again_when_restored(self):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
            p = self.start(env=dict(frozen, VORTHANE_PRESENT="swapchain"))
            win = p.window_id()
            p.wait_for_frames(3)
            harness.xdotool(self.display, "windowminimize", "--sync", win)
            # The loop goes on (WaitBOVP paces it) while nothing is shown.
            p.wait_for_frames(10)
            harness.xdotool(self.display, "windowactivate", "--sync", win)
            time.sleep(0.3)
            p.wait_for_frames(3)
            image = harness.Image(self.display, win)
            left, top, right, bottom = image.extent()
            self.assertAlmostEqual(right - left + 1, 231, delta=3)
            self.assertAlmostEqual((left + right) / 2, 199.5, delta=2)
            harness.close_window(self.display, win)
            self.finish(p, 0)
        finally:
            wm.terminate()
            wm.wait(timeout=10)


if __name__ == "__main__":
    unittest.main()
