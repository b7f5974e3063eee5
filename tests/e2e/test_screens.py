"""The frames on every kind of X screen and beside every X server: 16-, 24- and 30-bit
TrueColor screens show the cube on every path, a screen nothing can draw to fails the
window with its reason, and the frames' memory reaches a server in another IPC
namespace, or another way when the server refuses it."""
import os
import subprocess
import time
import unittest

import harness
from test_render import FROZEN, dominant, quadrant_picture

PATHS = {
    "shared memory": {"VORTHANE_PRESENT": "host"},
    "readback": {"VORTHANE_PRESENT": "readback"},
    "swapchain": {"VORTHANE_PRESENT": "swapchain"},
}
# Makes four segments of 4 MiB filled with a pattern in the namespace it runs in, kept
# for its life, then becomes the command its arguments name.
SEGMENTS_THEN_EXEC = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
for _ in range(4):
    segment = libc.shmget(0, 4 << 20, 0o1600)
    address = libc.shmat(segment, None, 0)
    ctypes.memset(address, 0xA5, 4 << 20)
    libc.shmdt(ctypes.c_void_p(address))
os.execvp(sys.argv[1], sys.argv[1:])
"""
QUADRANTS = {"top-left": "red", "top-right": "green", "bottom-left": "blue",
             "bottom-right": "yellow"}
AT = {"top-left": (150, 150), "top-right": (250, 150), "bottom-left": (150, 250),
      "bottom-right": (250, 250)}


class ScreenTest(harness.E2ETest):

    def picture_dir(self):
        cwd = harness.workdir(files=("vorthane.vert.spv", "vorthane.frag.spv"))
        quadrant_picture(os.path.join(cwd, "texture.jpg"))
        return cwd

    def shows_the_cube(self, display, env, wrapper=()):
        """Runs the demo until its window shows frames; the cube is where it belongs,
        its front face in the picture's colours. Returns the run, ended."""
        p = self.start(display=display, env=dict(FROZEN, VORTHANE_STATS="1", **env),
                       cwd=self.picture_dir(), wrapper=wrapper)
        win = p.window_id()
        p.wait_for_frames(3)
        image = harness.Image(display, win)
        harness.close_window(display, win)
        self.finish(p, 0)
        left, top, right, bottom = image.extent() or (0, 0, -1, -1)
        self.assertAlmostEqual(right - left + 1, 231, delta=3, msg=p.stderr)
        self.assertAlmostEqual((left + right) / 2, 199.5, delta=2)
        self.assertAlmostEqual((top + bottom) / 2, 199.5, delta=2)
        self.assertEqual({name: dominant(image.at(*at)) for name, at in AT.items()}, QUADRANTS)
        return p

    def test_every_truecolor_depth_shows_the_cube_on_every_path(self):
        for depth in (16, 24, 30):
            with harness.Xvfb(size="1280x1024x%d" % depth) as x:
                for name, env in PATHS.items():
                    with self.subTest(depth=depth, path=name):
                        p = self.shows_the_cube(x.display, env)
                        if depth != 24:
                            self.assertIn("X11 puts in the screen's pixels", p.stderr)
                        elif name == "shared memory":
                            self.assertIn("present path: X11 shared memory\n", p.stderr)

    def test_a_screen_nothing_can_draw_to_fails_the_window(self):
        with harness.Xvfb(size="1280x1024x8") as x:
            for name, env in PATHS.items():
                with self.subTest(path=name):
                    p = self.start(display=x.display, env=env)
                    self.finish(p, 10, stdout=b"ERROR: Couldn't open window\n")
                    self.assertIn("cannot open a window: the X screen's visual (depth 8", p.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "unshare --ipc makes a namespace only for root")
    def test_frames_reach_a_server_in_another_ipc_namespace(self):
        # The server runs in an IPC namespace of its own whose first segments (ids 0
        # up, as a fresh namespace gives them) hold a pattern of their own, as a
        # desktop's do; the demo runs in another one, where its own segments would get
        # the same ids. Frames must reach the server whatever the ids name there.
        with harness.Xvfb(wrapper=("unshare", "--ipc", "python3", "-c", SEGMENTS_THEN_EXEC)) as x:
            p = self.shows_the_cube(x.display, PATHS["shared memory"], wrapper=("unshare", "--ipc"))
            self.assertIn("present path: X11 shared memory\n", p.stderr)

    def server_holds(self, x=None):
        """How many of our frames' memories the X server has mapped now."""
        pid = (x or self.x).proc.pid
        with open("/proc/%d/maps" % pid) as f:
            return sum("memfd:vorthane-frame" in line for line in f)

    def segments_of(self, pid):
        """System V segments a process made that are still there."""
        out = subprocess.run(["ipcs", "-m", "-p"], capture_output=True, text=True, check=True).stdout
        return [l for l in out.splitlines() if len(l.split()) >= 3 and l.split()[2] == str(pid)]

    def test_the_server_holds_only_the_frames_of_now_and_nothing_after(self):
        # After every resize the server has the window's ring attached and nothing of
        # the rings before; at the end of a run, whatever way it ends, it holds none of
        # our memory and no System V segment of ours is left.
        p = self.start(env={"VORTHANE_PRESENT": "host"})
        win = p.window_id()
        p.wait_for_frames(3)
        for size in (420, 450, 500, 560, 640, 700, 760, 800, 900, 1000):
            harness.resize_and_wait(p, win, size, size)
            self.assertLessEqual(self.server_holds(), 2, "after a resize to %d" % size)
        self.assertGreaterEqual(self.server_holds(), 1)
        harness.close_window(self.display, win)
        self.finish(p, 0)
        self.assertEqual(self.server_holds(), 0)
        self.assertEqual(self.segments_of(p.proc.pid), [])
        ends = {"killed": None, "a failure exit": {"VORTHANE_FAULTS": "DrawIndexed:3",
                                                   "VORTHANE_FRAMES": "8"}}
        for how, env in ends.items():
            with self.subTest(end=how):
                p = self.start(env=dict(env or {}, VORTHANE_PRESENT="host"))
                p.window_id()
                p.wait_for_frames(3)
                if env is None:
                    p.proc.kill()
                    p.proc.wait(timeout=10)
                else:
                    p.wait()
                # The server lets go of a client's memory when the client has gone.
                deadline = time.time() + 5
                while self.server_holds() and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.server_holds(), 0)
                self.assertEqual(self.segments_of(p.proc.pid), [])

    def own_segments(self, pid):
        """The System V segments a process made that are there now, as (perms, size)."""
        with open("/proc/sysvipc/shm") as f:
            rows = [line.split() for line in f.readlines()[1:]]
        return [(int(r[2], 8), int(r[3])) for r in rows if r[4] == str(pid)]

    def test_a_server_of_mit_shm_1_1_gets_segments_and_none_is_left(self):
        # The server takes no descriptors: the frames' memory goes by segment id. Each
        # segment is marked removed from the start (it goes with its last attach), so
        # none is left after a resize, the run's end or a kill.
        env = {"VORTHANE_PRESENT": "host",
               "LD_PRELOAD": os.path.join(harness.BUILD, "tests", "libshm_segments_only.so")}
        frozen_too = dict(env, LD_PRELOAD=FROZEN["LD_PRELOAD"] + ":" + env["LD_PRELOAD"])
        p = self.shows_the_cube(self.display, frozen_too)
        self.assertIn("present path: X11 shared memory\n", p.stderr)
        self.assertEqual(self.own_segments(p.proc.pid), [])
        p = self.start(env=env)
        win = p.window_id()
        p.wait_for_frames(3)
        for size in (None, 500, 640):
            if size:
                harness.resize_and_wait(p, win, size, size)
            segments = self.own_segments(p.proc.pid)
            self.assertTrue(1 <= len(segments) <= 2, "after a resize to %s: %s" % (size, segments))
            for perms, _ in segments:
                self.assertTrue(perms & 0o1000, "a segment not marked removed: %o" % perms)
            self.assertEqual(self.server_holds(), 0, "memory went by descriptor")
        p.proc.kill()
        p.proc.wait(timeout=10)
        # The server lets go of a client's segments when the client has gone.
        deadline = time.time() + 5
        while self.own_segments(p.proc.pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.own_segments(p.proc.pid), [])

    def test_an_attach_the_server_refuses_falls_back(self):
        # The fault hands the server memory it cannot map: its own refusal, checked.
        p = self.shows_the_cube(self.display, dict(PATHS["shared memory"],
                                                   VORTHANE_FAULTS="XShmAttach:1"))
        self.assertIn("the X server refused the frame's memory", p.stderr)
        self.assertIn("present path: SDL's window surface\n", p.stderr)


if __name__ == "__main__":
    unittest.main()
