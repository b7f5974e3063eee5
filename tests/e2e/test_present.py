"""How frames reach the window: the path each display takes, Wayland under weston
nested on the test's own Xvfb (its kiosk shell, and its desktop shell with the frame
the decoration library draws: close button, corner, minimise), an output of scale 2,
a Wayland display without a seat, and a window minimised under a window manager while
its swapchain has nothing to show into."""
import os
import re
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

    def __init__(self, backend, display=None, shell="kiosk-shell.so", size=(800, 600), config=None,
                 scale=1, args=()):
        """`size`: the output's in units of scale 1; its X window has `scale` times as
        many pixels each way. None: the sizes and scales of the outputs `config` names.
        `args`: more of weston's options."""
        self.backend, self.display, self.shell, self.size = backend, display, shell, size
        self.config, self.scale, self.args = config, scale, tuple(args)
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
        config = "--no-config"
        if self.config:
            config = "--config=" + os.path.join(self.runtime, "weston.ini")
            with open(config.split("=", 1)[1], "w") as f:
                f.write(self.config)
        # The command line's size and scale stand above the config's.
        size = []
        if self.size:
            size = ["--width=%d" % self.size[0], "--height=%d" % self.size[1],
                    "--scale=%d" % self.scale]
        self.proc = subprocess.Popen(
            ["weston", "--backend=" + self.backend, "--shell=" + self.shell,
             "--socket=" + self.socket, *size, "--idle-time=0", config, *self.args],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while not os.path.exists(os.path.join(self.runtime, self.socket)):
            if time.time() > deadline or self.proc.poll() is not None:
                self.__exit__()
                raise RuntimeError("weston did not start")
            time.sleep(0.05)
        return self

    def output_window(self, timeout=20):
        """The X window the nested compositor shows its output in, given the keyboard's
        focus for good before any client connects. The x11 backend takes the focus's
        coming back from the event after it, and drops it when that event arrives in a
        later read: its client then loses the keyboard for the rest of the run. So the
        focus never moves again, and a pointer leaving and entering the window does not
        move it either (under the default focus, which follows the pointer, it would)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            ids = harness.xdotool(self.display, "search", "--class", "^Weston Compositor$",
                                  check=False).split()
            if ids:
                harness.xdotool(self.display, "windowfocus", "--sync", ids[0])
                return ids[0]
            time.sleep(0.1)
        raise AssertionError("weston showed no output window")

    def keys(self, *actions):
        """actions: ("key", "Escape"), ("keydown", "super"), ... to the focused output."""
        for action, key in actions:
            harness.xdotool(self.display, action, key)

    def env(self):
        return {"WAYLAND_DISPLAY": self.socket, "XDG_RUNTIME_DIR": self.runtime}

    def __exit__(self, *exc):
        harness.stop(self.proc)
        if self.runtime:
            shutil.rmtree(self.runtime, ignore_errors=True)


def cube_extent(image):
    """The extent of the cube on weston's output, whose pointer (put at (640, 512)
    before the program starts) lies right of and below it."""
    xs, ys = [], []
    for y in range(500):
        for x in range(620):
            if image.lit(x, y):
                xs.append(x)
                ys.append(y)
    return (min(xs), min(ys), max(xs), max(ys)) if xs else None


def stats_path(program):
    return [l for l in program.stderr.splitlines() if "frames reached the window" in l]


def viewports(program):
    """The sizes (width, height) the program drew at, as the trace's SetViewport says."""
    return [tuple(int(v) for v in re.search(r" width=(\d+) height=-?(\d+) ", l).groups())
            for l in program.trace() if l.startswith("SetViewport")]


def frame_statistics(program):
    """The window's line of the statistics (VORTHANE_STATS=1)."""
    lines = [l for l in program.stderr.splitlines() if l.startswith("vorthane: intuition: ")
             and " frames shown in " in l]
    assert len(lines) == 1, program.stderr
    return lines[0]


# weston's desktop shell on a white background with no panel: the program's window,
# with the frame the decoration library draws around it, is all that is not white.
# No animations: weston 14 zooms a new window in for a while after its first frame,
# and a click in that time misses the frame's buttons.
DESKTOP = ("[shell]\nbackground-color=0xffffffff\npanel-position=none\nanimation=none\n"
           "startup-animation=none\n")
# The title bar the decoration draws above the window's inside, and the width of each
# of its buttons (close at the right, then maximise, then minimise).
TITLE_HEIGHT, BUTTON_WIDTH = 24, 32
LIT = re.compile(rb"[\x19-\xff]")


def inside_box(image):
    """The window's inside on the desktop: the first run of 90 black pixels, read
    along the row and column just inside its top left corner; None when not shown."""
    run = b"\0" * 270
    for y in range(image.height):
        row = image.pixels[y * image.width * 3:(y + 1) * image.width * 3]
        i = row.find(run)
        while i != -1 and i % 3:
            i = row.find(run, i + 1)
        if i == -1:
            continue
        left, right, bottom = i // 3, i // 3, y
        while right + 1 < image.width and image.at(right + 1, y + 2) == (0, 0, 0):
            right += 1
        while bottom + 1 < image.height and image.at(left + 2, bottom + 1) == (0, 0, 0):
            bottom += 1
        return left, y, right, bottom
    return None


def lit_box(image, box):
    """The extent of what is drawn (any channel above 24) within a box of the image."""
    left, top, right, bottom = box
    rows = []
    for y in range(top, bottom + 1):
        row = image.pixels[(y * image.width + left) * 3:(y * image.width + right + 1) * 3]
        first = LIT.search(row)
        if first:
            last = len(row) - 1 - LIT.search(row[::-1]).start()
            rows.append((y, left + first.start() // 3, left + last // 3))
    if not rows:
        return None
    return (min(r[1] for r in rows), rows[0][0], max(r[2] for r in rows), rows[-1][0])


def point(display, output, size, x, y):
    """The pointer onto weston's output at (x, y), coming from outside it: the x11
    backend takes the position from where the pointer enters and follows later moves
    by their distance, so a pointer that was already inside when it started is off."""
    harness.xdotool(display, "mousemove", str(size[0] + 20), str(size[1] + 20))
    harness.xdotool(display, "mousemove", "--window", output, str(x), str(y))
    time.sleep(0.1)


def drag(display, output, start, by, steps=10):
    """Button 1 held from `start` while the pointer moves `by`, in steps, as a hand's."""
    harness.xdotool(display, "mousedown", "1")
    for k in range(1, steps + 1):
        harness.xdotool(display, "mousemove", "--window", output, str(start[0] + by[0] * k // steps),
                        str(start[1] + by[1] * k // steps))
        time.sleep(0.03)
    harness.xdotool(display, "mouseup", "1")


class PathTest(harness.E2ETest):

    def test_the_statistics_name_the_path_that_ran(self):
        # What the device's side says, and the window's (with the frames of the host
        # path in shared memory, whatever the environment says).
        cases = (({}, "by the host path", "X11 shared memory"),
                 ({"VORTHANE_PRESENT": "host"}, "by the host path", "X11 shared memory"),
                 ({"VORTHANE_PRESENT": "swapchain"}, "by the swapchain path: 5 presented (4 drawn straight into its images), 1 swapchains made",
                  "the window's swapchain"))
        for env, said, window in cases:
            with self.subTest(env=env):
                p = self.start(env=dict(env, VORTHANE_STATS="1", VORTHANE_FRAMES="5", VORTHANE_READBACK="0"))
                self.finish(p, 0)
                self.assertEqual(len(stats_path(p)), 1, p.stderr)
                self.assertTrue(stats_path(p)[0].endswith(said), p.stderr)
                shown = [l for l in p.stderr.splitlines() if l.startswith("vorthane: intuition: ")]
                self.assertEqual(len(shown), 1, p.stderr)
                self.assertTrue(shown[0].endswith("present path: " + window), p.stderr)

    def test_a_server_that_cannot_read_our_memory_is_said_and_the_frames_read_back(self):
        cases = (("no MIT-SHM", ("-extension", "MIT-SHM"), "",
                  "the X server has no shared memory extension (MIT-SHM)"),
                 ("over TCP", ("-listen", "tcp"), "127.0.0.1",
                  "the X display is reached over the network, where the server cannot read "
                  "the program's memory"))
        for name, args, host, why in cases:
            with self.subTest(name), harness.Xvfb(args=args) as x:
                p = self.start(display=host + x.display, env={
                    "VORTHANE_STATS": "1", "VORTHANE_FRAMES": "5", "VORTHANE_READBACK": "0"})
                self.finish(p, 0)
                said = p.stderr.splitlines()
                self.assertIn("vorthane: intuition: %s; the window's frames go through SDL's "
                              "window surface" % why, said)
                target = [l for l in said if " colour target: " in l]
                self.assertEqual(len(target), 1, p.stderr)
                self.assertIn(" colour target: the device's own, read back;", target[0])
                shown = [l for l in said if "present path: " in l]
                self.assertEqual(len(shown), 1, p.stderr)
                self.assertTrue(shown[0].endswith("present path: SDL's window surface"), p.stderr)

    def test_frame_memory_not_to_be_had_is_said_and_the_frames_read_back(self):
        # The frames' memory files cannot be made, as in a process out of descriptors
        # (a preload; a file-size limit would stop the driver's own memory files too).
        p = self.start(env={
            "LD_PRELOAD": os.environ["VORTHANE_MEMFD_FAIL"],
            "VORTHANE_STATS": "1", "VORTHANE_FRAMES": "5", "VORTHANE_READBACK": "0",
            "VORTHANE_INNER_WIDTH": "800", "VORTHANE_INNER_HEIGHT": "800"})
        self.finish(p, 0)
        said = p.stderr.splitlines()
        self.assertIn("vorthane: nova: no shared memory for the window's frames (Too many "
                      "open files); they are read back from the device", said)
        target = [l for l in said if " colour target: " in l]
        self.assertEqual(len(target), 1, p.stderr)
        self.assertIn(" colour target: the device's own, read back;", target[0])


WESTON = shutil.which("weston")


@unittest.skipUnless(WESTON, "weston is not installed")
class WaylandTest(harness.E2ETest):

    def test_the_cube_fills_the_compositors_screen_and_esc_ends_the_run(self):
        # The kiosk shell gives the window the whole output: a resize from 400 x 400
        # to 800 x 600 that the compositor drives.
        with Weston("x11-backend.so", display=self.display) as weston:
            output = weston.output_window()
            point(self.display, output, weston.size, 640, 512)
            frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
            p = self.start(display=None, env=dict(weston.env(), **frozen, SDL_VIDEODRIVER="wayland",
                                                  VORTHANE_STATS="1"))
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
            # The kiosk hands its one window the keyboard.
            weston.keys(("key", "Escape"))
            self.finish(p, 0)
            self.assertIn("by the swapchain path", stats_path(p)[0], p.stderr)
            # The keyboard's empty compose table is read without a complaint.
            self.assertNotIn("xkbcommon", p.stderr)

    def test_the_host_path_asked_for_on_wayland_fails_the_window(self):
        with Weston("x11-backend.so", display=self.display) as weston:
            # Each of the processor's ways, named as it was asked for.
            for asked in ("host", "shared", "readback"):
                with self.subTest(asked=asked):
                    p = self.start(display=None, env=dict(
                        weston.env(), SDL_VIDEODRIVER="wayland", VORTHANE_PRESENT=asked))
                    self.finish(p, 10, stdout=b"ERROR: Couldn't open window\n")
                    self.assertIn("Report INTUITION_HOST_ON_WAYLAND", p.trace())
                    self.assertIn(" and VORTHANE_PRESENT=%s asks for the processor's copy\n"
                                  % asked, p.stderr)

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


# The window's surface takes a buffer of the output's pixels: its buffer scale is the
# output's (SDL 2.26), or a viewport maps the buffer onto the window's size in units
# (SDL 2.32). libwayland names an object wl_surface@5 (1.21) or wl_surface#5 (1.23).
VIEWPORT = re.compile(r"-> wp_viewport[@#]\d+\.set_destination\(")
SCALED = re.compile(r"-> wl_surface[@#]\d+\.set_buffer_scale\(2\)|" + VIEWPORT.pattern)
UNSCALED = re.compile(r"-> wl_surface[@#]\d+\.set_buffer_scale\(1\)")


def differing(image, other, box, tolerance=8):
    """How many pixels within a box of two images of one size differ by more than
    `tolerance` in a channel."""
    left, top, right, bottom = box
    count = 0
    for y in range(top, bottom + 1):
        start, end = (y * image.width + left) * 3, (y * image.width + right + 1) * 3
        a, b = image.pixels[start:end], other.pixels[start:end]
        count += sum(1 for i in range(0, len(a), 3)
                     if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]),
                            abs(a[i + 2] - b[i + 2])) > tolerance)
    return count


@unittest.skipUnless(WESTON, "weston is not installed")
class HighDensityTest(harness.E2ETest):
    """weston's output at scale 2, as a desktop at 200%: the window keeps the size in
    units it has at scale 1, and its frames are drawn at the output's pixels."""

    time_limit = 60

    def test_the_kiosks_window_is_drawn_at_the_outputs_pixels(self):
        # The kiosk gives its window the whole output. (output in units, the window's
        # pixels): the second is wider than 2048 in pixels, within the limit in units,
        # and has no frame drawn on X11 to compare with (the limit holds it there).
        cases = (((400, 300), (800, 600)), ((1100, 150), (2200, 300)))
        frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
        for units, pixels in cases:
            with self.subTest(output=units), \
                    harness.Xvfb("%dx%dx24" % (pixels[0] + 100, pixels[1] + 100)) as x:
                drawn = None
                if max(pixels) <= 2048:
                    # The same frame drawn on X11, at scale 1, at the window's pixels.
                    p = self.start(display=x.display, env=dict(
                        frozen, VORTHANE_INNER_WIDTH=str(pixels[0]),
                        VORTHANE_INNER_HEIGHT=str(pixels[1])))
                    win = p.window_id()
                    p.wait_for_frames(3)
                    drawn = harness.Image(x.display, win)
                    harness.close_window(x.display, win)
                    self.finish(p, 0)
                with Weston("x11-backend.so", display=x.display, size=units, scale=2) as weston:
                    output = weston.output_window()
                    # weston's pointer in the corner, below the cube.
                    point(x.display, output, pixels, pixels[0] - 3, pixels[1] - 3)
                    p = self.start(display=None, chatty=True, env=dict(
                        weston.env(), **frozen, SDL_VIDEODRIVER="wayland", VORTHANE_STATS="1",
                        WAYLAND_DEBUG="client"))
                    # The field of view spread over the output's rows, centred.
                    want = (231 * pixels[1] / 400, (pixels[0] - 1) / 2, (pixels[1] - 1) / 2)
                    seen = lambda cube: (cube[3] - cube[1] + 1, (cube[0] + cube[2]) / 2,
                                         (cube[1] + cube[3]) / 2)
                    deadline = time.time() + 30
                    while True:
                        self.assertTrue(p.running(), "the program ended")
                        shown = harness.Image(x.display, output)
                        self.assertEqual((shown.width, shown.height), pixels)
                        cube = lit_box(shown, (0, 0, pixels[0] - 1, pixels[1] - 41))
                        if (cube and all(abs(a - b) <= 3 for a, b in zip(seen(cube), want))
                                or time.time() > deadline):
                            break
                        time.sleep(0.2)
                    self.assertIsNotNone(cube, "nothing drawn")
                    for name, got, wanted in zip(("rows", "centre x", "centre y"), seen(cube),
                                                 want):
                        self.assertAlmostEqual(got, wanted, delta=3, msg=name)
                    if drawn:
                        # Sharp: the compositor shows the frame's pixels as they were
                        # drawn, not a frame of half the size enlarged.
                        self.assertEqual(lit_box(drawn, (0, 0, pixels[0] - 1, pixels[1] - 41)),
                                         cube)
                        self.assertLess(differing(shown, drawn, cube), 20)
                    weston.keys(("key", "Escape"))
                    self.finish(p, 0)
                # The program drew at the output's pixels.
                self.assertEqual(viewports(p)[-1], pixels)
                self.assertEqual(len(stats_path(p)), 1, p.stderr)
                self.assertIn("; drawn at scale 2; present path: the window's swapchain",
                              frame_statistics(p))
                scales = [l for l in p.stderr.splitlines()
                          if "set_buffer_scale" in l or "set_destination" in l]
                self.assertTrue(SCALED.search(p.stderr), scales)
                if not VIEWPORT.search(p.stderr):
                    self.assertFalse(UNSCALED.search(p.stderr), scales)



@unittest.skipUnless(WESTON, "weston is not installed")
class DesktopTest(harness.E2ETest):
    """The window under weston's desktop shell in the frame the decoration library
    draws around it: its buttons and its corner, used with the pointer as by hand."""

    def open(self, weston, **env):
        frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
        p = self.start(display=None, env=dict(weston.env(), **frozen, SDL_VIDEODRIVER="wayland",
                                              **env))
        p.wait_for_frames(5)
        return p

    def shown(self, display, output, want, timeout=20):
        """The output's image and the window's inside on it, once `want(box)` holds or
        the time is up."""
        deadline = time.time() + timeout
        while True:
            image = harness.Image(display, output)
            box = inside_box(image)
            if want(box) or time.time() > deadline:
                return image, box
            time.sleep(0.2)

    def assertCubeCentredIn(self, image, box):
        """The cube is drawn in the middle of the window's inside at its size: the field
        of view spread over the inside's height (231 rows of 400, at rest)."""
        left, top, right, bottom = box
        cube = lit_box(image, box)
        self.assertIsNotNone(cube, "nothing drawn in %s" % (box,))
        self.assertAlmostEqual(cube[3] - cube[1] + 1, 231 * (bottom - top + 1) / 400, delta=4)
        self.assertAlmostEqual((cube[0] + cube[2]) / 2, (left + right) / 2, delta=2)
        self.assertAlmostEqual((cube[1] + cube[3]) / 2, (top + bottom) / 2, delta=2)

    def test_the_close_button_and_esc_end_the_run(self):
        with Weston("x11-backend.so", display=self.display, shell="desktop-shell.so",
                    config=DESKTOP) as weston:
            output = weston.output_window()
            for how in ("close button", "Esc"):
                with self.subTest(how):
                    p = self.open(weston)
                    _, box = self.shown(self.display, output, lambda box: box is not None)
                    self.assertIsNotNone(box, "no window on the desktop")
                    left, top, right, bottom = box
                    self.assertEqual((right - left + 1, bottom - top + 1), (400, 400))
                    if how == "close button":
                        point(self.display, output, weston.size, right - BUTTON_WIDTH // 2,
                              top - TITLE_HEIGHT // 2)
                        harness.xdotool(self.display, "click", "1")
                    else:
                        weston.keys(("key", "Escape"))
                    self.finish(p, 0)

    def test_a_drag_of_the_corner_resizes_the_window_within_its_limits(self):
        # The window's limits are 100 x 100 to 2048 x 2048; the decoration's title and
        # buttons need 128 of width, so the narrowest it goes is that.
        cases = (("larger", (800, 600), {}, (100, 50), ((500, 500), (450, 450))),
                 ("below the minimum", (800, 600), {}, (-450, -450), ((100, 128), (100, 100))),
                 ("beyond the maximum", (2300, 2200),
                  {"VORTHANE_INNER_WIDTH": "1900", "VORTHANE_INNER_HEIGHT": "1900"}, (300, 0),
                  ((2048, 2048), (1900, 1900))))
        for name, size, env, by, (widths, heights) in cases:
            with self.subTest(name), harness.Xvfb("%dx%dx24" % (size[0] + 100, size[1] + 100)) as x, \
                    Weston("x11-backend.so", display=x.display, shell="desktop-shell.so",
                           config=DESKTOP, size=size) as weston:
                output = weston.output_window()
                p = self.open(weston, **env)
                _, box = self.shown(x.display, output, lambda box: box is not None)
                self.assertIsNotNone(box, "no window on the desktop")
                # The corner of the frame, just outside the inside's.
                corner = (box[2] + 4, box[3] + 4)
                point(x.display, output, size, *corner)
                drag(x.display, output, corner, by)
                # Out of the way of what is read back.
                harness.xdotool(x.display, "mousemove", "--window", output, "2", str(size[1] - 3))
                fits = lambda box: (box and widths[0] <= box[2] - box[0] + 1 <= widths[1] and
                                    heights[0] <= box[3] - box[1] + 1 <= heights[1])
                self.shown(x.display, output, fits)
                p.wait_for_frames(3)
                image, box = self.shown(x.display, output, fits)
                self.assertTrue(fits(box), "the inside is %s" % (box,))
                width, height = box[2] - box[0] + 1, box[3] - box[1] + 1
                # The program draws at the size the window has (into a back-buffer
                # that only ever grows).
                views = [re.search(r" width=(\d+) height=-?(\d+) ", l).groups()
                         for l in p.trace() if l.startswith("SetViewport")]
                self.assertEqual(views[-1], (str(width), str(height)))
                self.assertCubeCentredIn(image, box)
                weston.keys(("key", "Escape"))
                self.finish(p, 0)

    def test_at_scale_2_the_window_keeps_its_size_and_limits_in_units(self):
        # 400 x 400 units, 800 x 800 of the output's pixels; a drag of the corner below
        # the minimum holds it at 100 by 100 units (SDL 2's frame needs 128 columns;
        # SDL 3 keeps to the minimum), twice that in pixels.
        with Weston("x11-backend.so", display=self.display, shell="desktop-shell.so",
                    config=DESKTOP, size=(560, 500), scale=2) as weston:
            output = weston.output_window()
            pixels = (1120, 1000)
            p = self.open(weston, VORTHANE_STATS="1")
            # The first frames may come before the compositor shows the window at its
            # size (a loaded machine): what is read back is what it settles at.
            opened = lambda box: box and (box[2] - box[0] + 1, box[3] - box[1] + 1) == (800, 800)
            image, box = self.shown(self.display, output, opened)
            self.assertIsNotNone(box, "no window on the desktop")
            self.assertEqual((box[2] - box[0] + 1, box[3] - box[1] + 1), (800, 800))
            self.assertCubeCentredIn(image, box)
            corner = (box[2] + 8, box[3] + 8)
            point(self.display, output, pixels, *corner)
            drag(self.display, output, corner, (-800, -800))
            harness.xdotool(self.display, "mousemove", "--window", output, "2", str(pixels[1] - 3))
            fits = lambda box: box and (box[2] - box[0] + 1, box[3] - box[1] + 1) in ((256, 200),
                                                                                (200, 200))
            self.shown(self.display, output, fits)
            p.wait_for_frames(3)
            image, box = self.shown(self.display, output, fits)
            self.assertTrue(fits(box), "the inside is %s" % (box,))
            self.assertEqual(viewports(p)[-1], (box[2] - box[0] + 1, box[3] - box[1] + 1))
            self.assertCubeCentredIn(image, box)
            weston.keys(("key", "Escape"))
            self.finish(p, 0)
            self.assertIn("; drawn at scale 2; present path", frame_statistics(p))

    def test_the_window_takes_the_scale_of_the_output_it_is_shown_on(self):
        # Two outputs side by side, of scale 1 and 2, the window on the first. SDL 2.26
        # draws it at the larger scale until the window is on an output; from then on
        # it is drawn at the first's, 400 x 400 pixels.
        outputs = DESKTOP + "[output]\nname=X1\nmode=600x500\nscale=1\n" \
                            "[output]\nname=X2\nmode=600x500\nscale=2\n"
        with harness.Xvfb("1900x1100x24") as x, \
                Weston("x11-backend.so", display=x.display, shell="desktop-shell.so",
                       config=outputs, size=None, args=("--output-count=2",)) as weston:
            weston.output_window()
            ids = harness.xdotool(x.display, "search", "--class", "^Weston Compositor$").split()
            first = [i for i in ids if harness.window_size(x.display, i) == (600, 500)]
            self.assertEqual(len(first), 1, ids)
            # Both open at the screen's corner; the first comes out from under the other.
            # The desktop opens a window on the output the pointer is on; in its corner,
            # the pointer is on no window's inside.
            harness.xdotool(x.display, "windowmove", "--sync", first[0], "1250", "0")
            point(x.display, first[0], (600, 500), 2, 2)
            frozen = {"LD_PRELOAD": os.environ.get("VORTHANE_FROZEN_CLOCK", "")}
            p = self.start(display=None, env=dict(weston.env(), **frozen, SDL_VIDEODRIVER="wayland",
                                                  VORTHANE_STATS="1"))
            p.wait_for_frames(1)
            deadline = time.time() + 20
            while viewports(p)[-1:] != [(400, 400)]:
                self.assertTrue(p.running() and time.time() < deadline, viewports(p))
                time.sleep(0.1)
            p.wait_for_frames(3)
            image, box = self.shown(x.display, first[0], lambda box: box and box[2] - box[0] == 399)
            self.assertEqual((box[2] - box[0] + 1, box[3] - box[1] + 1), (400, 400))
            self.assertCubeCentredIn(image, box)
            weston.keys(("key", "Escape"))
            self.finish(p, 0)
            self.assertRegex(frame_statistics(p), r"; drawn at scale (2 and )?1; present path")

    def test_minimise_hides_the_window_and_the_switcher_brings_it_back(self):
        # weston's desktop shell hides a minimised window and takes its keyboard; its
        # window switcher (Super+Tab) is the way back it offers.
        with Weston("x11-backend.so", display=self.display, shell="desktop-shell.so",
                    config=DESKTOP) as weston:
            output = weston.output_window()
            p = self.open(weston, VORTHANE_STATS="1")
            _, box = self.shown(self.display, output, lambda box: box is not None)
            self.assertIsNotNone(box, "no window on the desktop")
            point(self.display, output, weston.size, box[2] - 5 * BUTTON_WIDTH // 2,
                  box[1] - TITLE_HEIGHT // 2)
            harness.xdotool(self.display, "click", "1")
            harness.xdotool(self.display, "mousemove", "--window", output, "2", "597")
            _, hidden = self.shown(self.display, output, lambda box: box is None)
            self.assertIsNone(hidden, "the window is still shown")
            # The run goes on while nothing of it is shown.
            p.wait_for_frames(10)
            weston.keys(("keydown", "super"), ("key", "Tab"),
                              ("keyup", "super"))
            image, again = self.shown(self.display, output, lambda b: b == box)
            self.assertEqual(again, box)
            p.wait_for_frames(3)
            image, again = self.shown(self.display, output, lambda b: b == box)
            self.assertCubeCentredIn(image, again)
            weston.keys(("key", "Escape"))
            self.finish(p, 0)
            self.assertIn("by the swapchain path", stats_path(p)[0], p.stderr)


class MinimiseTest(harness.E2ETest):

    def test_a_minimised_window_skips_its_frames_and_shows_them_again_when_restored(self):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # A program started while the window manager was still taking over the
            # screen was seen waiting in its window's opening for good (about one run
            # in thirty under load): it starts once the manager says what it supports.
            deadline = time.time() + 20
            while "claims not to support" in subprocess.run(
                    ["xdotool", "getactivewindow"], env=dict(os.environ, DISPLAY=self.display),
                    capture_output=True, text=True, timeout=30).stderr:
                self.assertLess(time.time(), deadline, "openbox did not start")
                time.sleep(0.05)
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
