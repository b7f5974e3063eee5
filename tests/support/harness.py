"""Runs the real binary under an X server of its own and looks at its window.

Every run gets a fresh Xvfb (started with -displayfd, stopped afterwards), a working
directory holding the files the program reads, the validation layer switched on and
a timeout. Windows are driven with xdotool and read back with ImageMagick's import.

The end-to-end tests, the benchmarks and scripts/screenshot share this module. Every
working directory made here is removed at the end of the test that made it, also when
it failed; VORTHANE_KEEP_TEST_DIRS=1 keeps a failed test's directories and says where.

Every X server started here admits only the clients of this process (and their
children): a program of another test, started for a display whose server has gone
and whose number a new server has taken, would otherwise open its window there and
take the keyboard's focus.
"""
import atexit
import contextlib
import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("VORTHANE_BIN", "")
BUILD = os.environ.get("VORTHANE_BUILD_DIR", os.path.dirname(BIN))
RUN_FILES = ("vorthane.vert.spv", "vorthane.frag.spv", "texture.jpg")
# The longest a run of the program is waited for. Every test has a limit of its own
# too (TimeLimitedTest): the longest test takes about 6 s here, on a loaded machine
# more.
# VORTHANE_TIME_SCALE (a whole number) multiplies it and every test's limit, for a
# slow or emulated processor: the limits only end hangs.
TIME_SCALE = int(os.environ.get("VORTHANE_TIME_SCALE", "1"))
TIMEOUT = 20 * TIME_SCALE
# Set when the binary is built with the address sanitizer, whose runtime must be
# loaded before anything else.
SANITIZER_RUNTIME = os.environ.get("VORTHANE_ASAN_RUNTIME", "")


def _own_x_authority():
    """One secret cookie for every X server this process starts, in a file that
    XAUTHORITY names for this process and its children; removed at exit."""
    fd, path = tempfile.mkstemp(prefix="vorthane-xauth-")
    name, cookie = b"MIT-MAGIC-COOKIE-1", os.urandom(16)
    # One entry of the family that matches any host and, with no number, any display.
    entry = b"".join(len(f).to_bytes(2, "big") + f for f in (b"", b"", name, cookie))
    with os.fdopen(fd, "wb") as f:
        f.write(b"\xff\xff" + entry)
    atexit.register(lambda: os.path.exists(path) and os.unlink(path))
    os.environ["XAUTHORITY"] = path
    return path


X_AUTHORITY = _own_x_authority()


class Xvfb:
    """An X server of the test's own: `with Xvfb() as display: ...`."""

    def __init__(self, size="1280x1024x24", wrapper=()):
        """`wrapper`: a command that runs the server in its place (it keeps the
        process, as `unshare` does)."""
        self.size = size
        self.wrapper = tuple(wrapper)
        self.proc = None
        self.display = None
        self.held = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        self.proc = subprocess.Popen(
            [*self.wrapper, "Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size,
             "-nolisten", "tcp", "-noreset", "-auth", X_AUTHORITY],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        deadline = time.time() + TIMEOUT
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n") and time.time() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()
        self.held = listener_of(self.proc.pid, self.display)
        return self

    def crash(self):
        """Ends the server the way a crash does (SIGKILL), then removes the lock file and
        socket it leaves behind, so the temporary directory stays as it was.

        The display's number stays taken until the test is done with it: another
        test's server started meanwhile would take the lowest free number, and a
        program of this test that connects only now (the server ended before it got
        to it) would open its window there, under that test's hands. The server's
        listening socket on its abstract name (held since the start) stays open and
        refuses connections, as a server that has gone would; those it had not taken
        yet are closed."""
        if self.held:
            self.held.shutdown(socket.SHUT_RD)
        self.proc.kill()
        self.proc.wait()
        number = self.display.lstrip(":")
        if self.held:
            # Connections the server had not taken yet end as they would have with it.
            self.held.setblocking(False)
            try:
                while True:
                    self.held.accept()[0].close()
            except OSError:
                pass
        else:
            # Without the server's socket in hand the name is taken again at once,
            # unless another server took it in the moment since.
            held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                held.bind("\0/tmp/.X11-unix/X%s" % number)
            except OSError:
                held.close()
                return
            self.held = held
        for leftover in ("/tmp/.X%s-lock" % number, "/tmp/.X11-unix/X%s" % number):
            try:
                os.unlink(leftover)
            except FileNotFoundError:
                pass

    def __exit__(self, *exc):
        stop(self.proc)
        if self.held:
            self.held.close()
            self.held = None


def listener_of(pid, display):
    """A copy of the socket on which the server `pid` listens under the display's
    abstract name (pidfd_getfd), or None where that cannot be had."""
    name = "@/tmp/.X11-unix/X" + display.lstrip(":")
    try:
        with open("/proc/%d/net/unix" % pid) as table:
            # Num RefCount Protocol Flags Type St Inode Path; flags 00010000: listening.
            inodes = {fields[6] for fields in (line.split() for line in table)
                      if len(fields) == 8 and fields[7] == name and fields[3] == "00010000"}
        fds = [int(fd) for fd in os.listdir("/proc/%d/fd" % pid)
               if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in {"socket:[%s]" % i for i in inodes}]
        if not fds:
            return None
        pidfd = os.pidfd_open(pid)
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            copy = libc.syscall(438, pidfd, fds[0], 0)  # pidfd_getfd
        finally:
            os.close(pidfd)
        return socket.socket(fileno=copy) if copy >= 0 else None
    except OSError:
        return None


def stop(proc, grace=10):
    """Ends a server of the test's own: SIGTERM, then SIGKILL after `grace` seconds."""
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


# Every working directory made and not yet removed, oldest first.
_made_dirs = []


def workdir(files=RUN_FILES, extra=None, build=None):
    """A temporary directory with the named run-time files copied from the build. The
    test that made it removes it (E2ETest); other callers use temporary_workdir."""
    path = tempfile.mkdtemp(prefix="vorthane-e2e-")
    _made_dirs.append(path)
    build = build or BUILD
    for name in files:
        shutil.copy(os.path.join(build, name), os.path.join(path, name))
    for name, data in (extra or {}).items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
    return path


def remove_dirs_since(count, keep=False):
    """Removes the working directories made after the first `count`, or with `keep`
    leaves them and says where they are."""
    while len(_made_dirs) > count:
        path = _made_dirs.pop()
        if keep:
            print("kept the failed test's directory %s" % path, file=sys.stderr)
        else:
            shutil.rmtree(path, ignore_errors=True)


@contextlib.contextmanager
def temporary_workdir(files=RUN_FILES, build=None):
    """`with temporary_workdir() as path:` a working directory removed afterwards."""
    count = len(_made_dirs)
    path = workdir(files=files, build=build)
    try:
        yield path
    finally:
        remove_dirs_since(count)


class Program:
    """One run of the binary."""

    def __init__(self, display=None, args=(), cwd=None, env=None, validation=True, wrapper=(),
                 ignored_signals=()):
        """`wrapper`: a command that runs the binary in its place (it keeps the
        process, as `unshare` or `nohup` do); `ignored_signals`: signals the program's
        parent ignores (and so hands on ignored), as a shell does for a background job."""
        self.cwd = cwd or workdir()
        self.trace_path = os.path.join(self.cwd, "trace.txt")
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORTHANE_FAULTS")}
        if display:
            full_env["DISPLAY"] = display
        full_env["VORTHANE_TRACE"] = self.trace_path
        if validation:
            full_env["VORTHANE_VALIDATION"] = "1"
        full_env.update(env or {})
        if full_env.get("LD_PRELOAD") and SANITIZER_RUNTIME:
            full_env["LD_PRELOAD"] = SANITIZER_RUNTIME + ":" + full_env["LD_PRELOAD"]
        self.display = display
        def ignore():
            for sig in ignored_signals:
                signal.signal(sig, signal.SIG_IGN)

        self.proc = subprocess.Popen([*wrapper, BIN, *args], cwd=self.cwd, env=full_env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=ignore if ignored_signals else None)
        self.stdout = None
        self.stderr = None

    def wait(self, timeout=TIMEOUT):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            raise AssertionError("the program did not end within %ss; stderr:\n%s"
                                 % (timeout, err.decode(errors="replace")))
        self.stdout = out
        self.stderr = err.decode(errors="replace")
        return self.proc.returncode

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.running():
            self.proc.kill()
            self.proc.communicate()

    def trace(self):
        with open(self.trace_path, encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f]

    def validation_messages(self):
        return [l for l in self.stderr.splitlines()
                if l.startswith("vorthane: validation:") and not l.endswith(" 0 messages")]

    # The window.
    def window_id(self, timeout=TIMEOUT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if not self.running():
                raise AssertionError("the program ended before its window appeared: %r"
                                     % self.proc.returncode)
            ids = program_windows(self.display, self.proc.pid)
            if ids:
                return ids[0]
            time.sleep(0.1)
        raise AssertionError("no window appeared")

    def wait_for_frames(self, count, timeout=TIMEOUT):
        """Waits until the trace shows `count` more copies into the window."""
        start = self.copies()
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.copies() >= start + count:
                return
            if not self.running():
                raise AssertionError("the program ended")
            time.sleep(0.05)
        raise AssertionError("the window showed no new frames")

    def copies(self):
        try:
            return sum(1 for l in self.trace() if l.startswith("BltBitMapRastPort"))
        except FileNotFoundError:
            return 0


def xdotool(display, *args, check=True):
    env = dict(os.environ, DISPLAY=display)
    result = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                            timeout=30)
    if check and result.returncode != 0:
        raise AssertionError("xdotool %s failed: %s" % (" ".join(args), result.stderr))
    return result.stdout


def program_windows(display, pid):
    """The visible windows of the process `pid` on the display (by the _NET_WM_PID that
    SDL sets), so that a test never takes another program's window for its own."""
    return xdotool(display, "search", "--all", "--onlyvisible", "--pid", str(pid), "--name",
                   "^Vorthane", check=False).split()


def send_keys(display, window, *actions):
    """actions: ("keydown", "Escape"), ("keyup", "Left"), ..."""
    xdotool(display, "windowfocus", "--sync", window, check=False)
    for action, key in actions:
        xdotool(display, action, key)


def queue_while_stopped(program, window, *actions):
    """Runs `actions` while the program is stopped, so that the X server queues what
    they send and the program's next poll turns it all into messages of one drain;
    then waits for a few frames after it."""
    xdotool(program.display, "windowfocus", "--sync", window, check=False)
    frames = program.copies()
    program.proc.send_signal(signal.SIGSTOP)
    try:
        for action in actions:
            action()
    finally:
        program.proc.send_signal(signal.SIGCONT)
    program.wait_for_frames(frames + 5)


def resize(display, window, width, height):
    xdotool(display, "windowsize", window, str(width), str(height))


def resize_and_wait(program, window, width, height):
    """Resizes the window, waits until the server has done it and the program has
    shown a few frames since."""
    resize(program.display, window, width, height)
    deadline = time.time() + 10 * TIME_SCALE
    while time.time() < deadline and window_size(program.display, window) != (width, height):
        time.sleep(0.05)
    time.sleep(0.3)
    program.wait_for_frames(3)


def window_size(display, window):
    out = xdotool(display, "getwindowgeometry", "--shell", window)
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["WIDTH"]), int(values["HEIGHT"])


def close_window(display, window):
    """What the close button does: a WM_DELETE_WINDOW message to the window."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise AssertionError("cannot open display " + display)
    try:
        event = ClientMessage()
        event.type = 33  # ClientMessage
        event.window = int(window)
        event.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.data[1] = 0  # CurrentTime
        x11.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


class Image:
    """A window's contents, read back with ImageMagick: pixels as (r, g, b)."""

    def __init__(self, display, window):
        env = dict(os.environ, DISPLAY=display)
        data = subprocess.run(["import", "-window", str(window), "-depth", "8", "ppm:-"], env=env,
                              capture_output=True, timeout=30, check=True).stdout
        # P6\n<w> <h>\n<max>\n<bytes>
        parts = data.split(maxsplit=4)
        if parts[0] != b"P6" or parts[3] != b"255":
            raise AssertionError("not an 8-bit PPM image")
        self.width, self.height = int(parts[1]), int(parts[2])
        self.pixels = parts[4][:self.width * self.height * 3]

    def changed_pixels(self, other):
        """How many pixels differ from those of another image of the same size."""
        return sum(1 for i in range(0, len(self.pixels), 3)
                   if self.pixels[i:i + 3] != other.pixels[i:i + 3])

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def lit(self, x, y, threshold=24):
        return max(self.at(x, y)) > threshold

    def extent(self, threshold=24):
        """The bounding box (left, top, right, bottom) of non-black pixels, or None."""
        xs, ys = [], []
        for y in range(self.height):
            row = self.pixels[y * self.width * 3:(y + 1) * self.width * 3]
            for x in range(self.width):
                if max(row[x * 3:x * 3 + 3]) > threshold:
                    xs.append(x)
                    ys.append(y)
        if not xs:
            return None
        return min(xs), min(ys), max(xs), max(ys)


class TimeLimitExceeded(AssertionError):
    pass


def _skipped_here():
    """Tests this machine cannot hold to their moments and limits, each with the
    reason: VORTHANE_SKIP_TESTS, one "module.Class.test: reason" a line (or a class or
    module for all its tests; scripts/test-arm64 sets it for an emulated processor)."""
    entries = (line.split(":", 1) for line in os.environ.get("VORTHANE_SKIP_TESTS", "").splitlines()
               if line.strip())
    return {name.strip(): reason.strip() for name, reason in entries}


def skipped_here(test_id):
    """The reason a test (module.Class.test) is skipped here: named itself, or its
    class or module."""
    parts = test_id.split(".")
    for end in range(len(parts), 0, -1):
        reason = SKIPPED_HERE.get(".".join(parts[:end]))
        if reason:
            return reason
    return None


SKIPPED_HERE = _skipped_here()


class TimeLimitedTest(unittest.TestCase):
    """A test that fails once it has run for `time_limit` seconds (set up, body and
    tear-down together), wherever it waits then: a program that never ends fails its
    test in seconds instead of holding the suite until ctest gives up on it."""

    time_limit = 30

    def run(self, result=None):
        reason = skipped_here(self.id())
        if reason:
            method = getattr(self, self._testMethodName)
            setattr(self, self._testMethodName, unittest.skip(reason)(method))
        def expired(signum, frame):
            raise TimeLimitExceeded("the test ran past its time limit of %s s"
                                    % (self.time_limit * TIME_SCALE))

        previous = signal.signal(signal.SIGALRM, expired)
        signal.setitimer(signal.ITIMER_REAL, self.time_limit * TIME_SCALE)
        try:
            return super().run(result)
        finally:
            self.stop_the_clock()
            signal.signal(signal.SIGALRM, previous)

    @staticmethod
    def stop_the_clock():
        """Ends the time limit early: what comes after must not be cut short."""
        signal.setitimer(signal.ITIMER_REAL, 0)


class E2ETest(TimeLimitedTest):
    """Starts one Xvfb per test and makes sure every program run ends."""

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("VORTHANE_BIN does not name the built program")
        self.x = Xvfb()
        try:
            self.x.__enter__()
        except BaseException:
            # No tear-down follows a set-up that failed: the server ends here.
            self.x.__exit__(None, None, None)
            raise
        self.display = self.x.display
        self.programs = []
        self.dirs_before = len(_made_dirs)

    def tearDown(self):
        # Every program and the server end, also when the time limit is near.
        self.stop_the_clock()
        for program in self.programs:
            program.kill()
        self.x.__exit__(None, None, None)
        keep = os.environ.get("VORTHANE_KEEP_TEST_DIRS") == "1" and self.failed_so_far()
        remove_dirs_since(self.dirs_before, keep=keep)

    def failed_so_far(self):
        """Whether this test, or one of its subtests, has failed: unittest hands each
        failure to the result as it happens, so tearDown finds it there."""
        result = getattr(self._outcome, "result", None)
        for test, _ in (getattr(result, "failures", []) + getattr(result, "errors", [])):
            if test is self or getattr(test, "test_case", None) is self:
                return True
        return False

    def start(self, **kwargs):
        kwargs.setdefault("display", self.display)
        program = Program(**kwargs)
        self.programs.append(program)
        return program

    def finish(self, program, expected_code=0, stdout=b"", timeout=TIMEOUT):
        """Waits for the end and checks the code, the exact stdout and the validation layer."""
        code = program.wait(timeout)
        self.assertEqual(program.stdout, stdout, "stdout; stderr was:\n" + program.stderr)
        self.assertEqual(code, expected_code, "exit code; stderr was:\n" + program.stderr)
        self.assertEqual(program.validation_messages(), [])
        return program
