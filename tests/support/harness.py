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
import faulthandler
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

BIN = os.environ.get("VORTHANE_BIN", "")
BUILD = os.environ.get("VORTHANE_BUILD_DIR", os.path.dirname(BIN))
RUN_FILES = ("vorthane.vert.spv", "vorthane.frag.spv", "texture.jpg")
# The longest a run of the program is waited for. Every test has a limit of its own
# too (TimeLimitedTest): the longest test takes about 6 s here, on a loaded machine
# more.
# VORTHANE_TIME_SCALE (a whole number) multiplies it, the runs' bound and every
# test's limit, for a slow or emulated processor: the limits only end hangs.
TIME_SCALE = int(os.environ.get("VORTHANE_TIME_SCALE", "1"))
TIMEOUT = 20 * TIME_SCALE
# The longest any run of a program lasts: past it the run's processes are killed,
# whatever the test is waiting on, and the run fails. A test's own limit is longer
# (TimeLimitedTest), so that the run's failure is the one said.
RUN_BOUND = 25 * TIME_SCALE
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


# The X servers started here and running, by display: the memory files a run passed
# to its server are looked for there after the run.
_servers = {}


class Xvfb:
    """An X server of the test's own: `with Xvfb() as display: ...`."""

    def __init__(self, size="1280x1024x24", wrapper=(), args=()):
        """`wrapper`: a command that runs the server in its place (it keeps the
        process, as `unshare` does); `args`: the server's own, after ours (which they
        may undo: "-listen tcp")."""
        self.size = size
        self.wrapper = tuple(wrapper)
        self.args = tuple(args)
        self.proc = None
        self.display = None
        self.held = None

    def __enter__(self):
        read_fd, write_fd = os.pipe()
        # What the server says goes to a file with no name, read only when it does not
        # start: a pipe nobody reads would stop a server that says much.
        said = tempfile.TemporaryFile()
        try:
            self.proc = subprocess.Popen(
                [*self.wrapper, "Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.size,
                 "-nolisten", "tcp", "-noreset", "-auth", X_AUTHORITY, *self.args],
                pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=said)
        except BaseException:
            said.close()
            raise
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
            # A server that closed the pipe without a number is ending.
            try:
                ended = self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                ended = None
            self.__exit__(None, None, None)
            said.seek(0)
            text = said.read().decode(errors="replace").strip()
            said.close()
            # Its last words say why; the lines before them are mostly the display
            # numbers it found taken.
            if len(text) > 3000:
                text = "...\n" + text[-3000:]
            how = ("it ended with exit code %d" % ended if ended is not None
                   else "it gave no display number")
            raise RuntimeError("Xvfb did not start (%s); it said:\n%s" % (how, text or "nothing"))
        said.close()
        self.display = ":" + number.decode().strip()
        self.held = listener_of(self.proc.pid, self.display)
        _servers[self.display] = self.proc.pid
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
        if _servers.get(self.display) == (self.proc.pid if self.proc else None):
            del _servers[self.display]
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


# Runs of a program: each has a bound of its own, and each is checked after it ends
# for what it left behind.

# The environment variable that marks every process of a run: its descendants inherit
# it, also those that leave its process group (a daemon that detaches).
RUN_MARK = "VORTHANE_HARNESS_RUN"
# Settings of the caller's that would lead a run's files out of its own folders.
_HOME_SETTINGS = ("XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME")
# The runs not ended yet: a test past its time limit ends them all.
_live_runs = []


def processes_marked(mark):
    """The live processes whose environment carries the run's mark."""
    needle = ("%s=%s" % (RUN_MARK, mark)).encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def describe_process(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return "%d (%s)" % (pid, f.read().replace(b"\0", b" ").decode(errors="replace").strip())
    except OSError:
        return str(pid)


def segments_made_by(pids, marked=True):
    """The System V shared memory segments that one of `pids` made, by id; without
    `marked`, only those not marked for removal (a segment marked goes once the last
    process attached to it, its X server say, lets go of it)."""
    try:
        with open("/proc/sysvipc/shm") as table:
            header = table.readline().split()
            rows = [dict(zip(header, line.split())) for line in table]
    except OSError:
        return []
    # The mode as the kernel prints it, in octal; 01000 is SHM_DEST.
    return [int(row["shmid"]) for row in rows if int(row["cpid"]) in pids
            and (marked or not int(row["perms"], 8) & 0o1000)]


def server_memory_files(display):
    """The memory files the X server of `display` (one started here) has mapped, by
    inode; empty for a server of another's."""
    pid = _servers.get(display)
    found = set()
    if not pid:
        return found
    try:
        with open("/proc/%d/maps" % pid) as maps:
            for line in maps:
                fields = line.split(maxsplit=5)
                if len(fields) == 6 and fields[5].startswith("/memfd:"):
                    found.add(fields[4])
    except OSError:
        pass
    return found


def server_stopped(display):
    """Whether the X server of `display` (one started here) is stopped (SIGSTOP): it
    lets go of nothing until it runs again."""
    pid = _servers.get(display)
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in "tT"
    except (OSError, TypeError, IndexError):
        return False


# How many runs have started on each display: the server's memory files are the
# run's only while no other run shares its display.
_runs_started = {}


def files_under(path, kept=()):
    """The files and folders below `path`, but for those below the folders `kept`
    names (relative to `path`) and the folders that only lead to them."""
    found = []
    for folder, dirs, files in os.walk(path):
        relative = os.path.relpath(folder, path)
        if relative in kept:
            dirs[:] = []
            continue
        found += [os.path.relpath(os.path.join(folder, name), path) for name in dirs + files]
    leading = {os.path.dirname(k) for k in kept if os.path.isdir(os.path.join(path, k))}
    return sorted(f for f in found if f not in kept and f not in leading)


# The caches that the system's own libraries keep in a user's cache folder for the
# next start of any program that uses them, as they do for every program: the Vulkan
# driver's shader cache (Mesa's, from its releases of Debian 13 on) and fontconfig's
# (the window frame's fonts on Wayland). They are theirs, not things the run left.
LIBRARY_CACHES = (".cache/mesa_shader_cache", ".cache/mesa_shader_cache_db",
                  ".cache/fontconfig")


def descriptor_counts(trace):
    """What the trace says of the program's open descriptors, by when: "Descriptors
    <count> <when>" lines."""
    counts = {}
    for line in trace:
        if line.startswith("Descriptors "):
            _, count, when = line.split(" ", 2)
            counts[when] = int(count)
    return counts


def _group_of(pid):
    try:
        return os.getpgid(pid)
    except OSError:
        return None


def _settle(look, seconds=2.0):
    """What `look()` finds once it finds nothing, or after `seconds`: what a process
    that has just ended gives back goes a moment later (the X server detaches its
    memory when it sees the client gone)."""
    deadline = time.time() + seconds
    found = look()
    while found and time.time() < deadline:
        time.sleep(0.05)
        found = look()
    return found


class Run:
    """One run of a command (the binary, or a command that runs it in its place), in
    a process group of its own, with a folder of its own for $TMPDIR and $HOME. It is
    killed when it outlasts its bound, and `end()` says what it left behind: a process
    alive, a System V segment, a memory file its X server still maps, a file in its
    temporary or home folder, more or fewer descriptors open after the last frame than
    after the first (as the trace says)."""

    def __init__(self, command, cwd, env, overrides=None, bound=RUN_BOUND, display=None,
                 trace_path=None, preexec_fn=None, stderr=None):
        self.mark = uuid.uuid4().hex
        self.private = tempfile.mkdtemp(prefix="vorthane-run-")
        self.tmp = os.path.join(self.private, "tmp")
        self.home = os.path.join(self.private, "home")
        os.mkdir(self.tmp)
        os.mkdir(self.home)
        full = {k: v for k, v in env.items() if k not in _HOME_SETTINGS}
        full.update(TMPDIR=self.tmp, HOME=self.home)
        full.update(overrides or {})
        full[RUN_MARK] = self.mark
        self.display = display
        self.trace_path = trace_path
        self.bound = bound
        self.expired = False
        self.killed = False
        # Processes that outlived the run holding its output, killed to read it.
        self.escaped = []
        self.problems = None
        others = any(run.display == display for run in _live_runs)
        self.server_files = None if others else server_memory_files(display)
        _runs_started[display] = self.started_before = _runs_started.get(display, 0) + 1
        # `stderr`: a file the run's stderr goes to instead of a pipe.
        self.proc = subprocess.Popen(command, cwd=cwd, env=full, stdout=subprocess.PIPE,
                                     stderr=stderr or subprocess.PIPE, preexec_fn=preexec_fn,
                                     process_group=0)
        self.pids = {self.proc.pid}
        _live_runs.append(self)
        self.timer = threading.Timer(bound, self.expire)
        self.timer.daemon = True
        self.timer.start()

    def expire(self):
        """The bound has passed: every process of the run is killed."""
        if self.proc.poll() is None:
            self.expired = True
        self.kill()

    def kill(self):
        """Kills the run's process group and every process that carries its mark."""
        if self.proc.poll() is None:
            self.killed = True
        for pid in processes_marked(self.mark):
            self.pids.add(pid)
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(OSError):
            os.killpg(self.proc.pid, signal.SIGKILL)

    def communicate(self, timeout):
        """The run's output once it has ended, or, past `timeout`, once it has been
        killed; raises an AssertionError then, or when it outlasted its bound."""
        deadline = time.time() + timeout
        ended = None
        while True:
            try:
                out, err = self.proc.communicate(timeout=0.2)
                break
            except subprocess.TimeoutExpired:
                pass
            now = time.time()
            if self.proc.poll() is not None:
                # The run's process has ended, and what it started holds its output.
                ended = ended or now
                if now - ended > 2:
                    self.escaped = [describe_process(pid) for pid in processes_marked(self.mark)]
                    out, err = self.kill_and_drain()
                    break
            elif now >= deadline:
                out, err = self.kill_and_drain()
                self.end()
                raise AssertionError("the program did not end within %ss; stderr:\n%s"
                                     % (timeout, (err or b"").decode(errors="replace")))
        if self.expired:
            self.end()
            raise AssertionError("the program outlasted its bound of %s s and was killed; "
                                 "stderr:\n%s" % (self.bound, (err or b"").decode(errors="replace")))
        return out, err

    def kill_and_drain(self):
        self.kill()
        try:
            return self.proc.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            # A process outside the run's group and without its mark holds its pipes.
            self.proc.wait()
            for pipe in (self.proc.stdout, self.proc.stderr):
                if pipe:
                    pipe.close()
            return b"", b""

    def end(self):
        """Ends the run (killing what is left of it) and returns what it left behind,
        one line each; [] for nothing."""
        if self.problems is not None:
            return self.problems
        self.timer.cancel()
        # What outlives the run: after its end, every process with its mark; while it
        # still runs (it is killed now), those that left its process group.
        ended = self.proc.poll() is not None
        if ended:
            outliving = _settle(lambda: processes_marked(self.mark))
        else:
            outliving = [pid for pid in processes_marked(self.mark)
                         if _group_of(pid) not in (None, self.proc.pid)]
        self.escaped += [describe_process(pid) for pid in outliving]
        self.pids.update(outliving)
        if not ended or (self.proc.stdout and not self.proc.stdout.closed):
            self.kill_and_drain()
        elif outliving:
            self.kill()
        if self in _live_runs:
            _live_runs.remove(self)
        problems = []
        alive = _settle(lambda: processes_marked(self.mark))
        if alive or self.escaped:
            problems.append("processes of the run are alive after it: "
                            + ", ".join(self.escaped + [describe_process(pid) for pid in alive]))
            self.pids.update(alive)
            self.kill()
        # A stopped server lets go of nothing: only what was never marked is looked for.
        marked = not server_stopped(self.display)
        segments = _settle(lambda: segments_made_by(self.pids, marked))
        if segments:
            problems.append("System V segments of the run are left: %s" % segments)
            libc = ctypes.CDLL(None, use_errno=True)
            for segment in segments:
                libc.shmctl(segment, 0, None)  # IPC_RMID
        if (self.server_files is not None and _runs_started[self.display] == self.started_before
                and not server_stopped(self.display)):
            kept = _settle(lambda: server_memory_files(self.display) - self.server_files)
            if kept:
                problems.append("the X server still maps %d memory file(s) of the run"
                                % len(kept))
        # A run the harness killed had no chance to tidy up.
        if not self.killed:
            for name, path, kept in (("temporary", self.tmp, ()),
                                     ("home", self.home, LIBRARY_CACHES)):
                made = files_under(path, kept)
                if made:
                    problems.append("files new in the %s folder: %s" % (name, ", ".join(made)))
            counts = self.descriptors()
            first, last = counts.get("after the first frame"), counts.get("after the last frame")
            # More after the last frame than after the first is one kept per frame or
            # resize; fewer is a library letting go of what it opened for the first
            # frames (the driver's shader cache, from Debian 13 on).
            if first is not None and last is not None and last > first:
                problems.append("%d descriptors open after the first frame, %d after the last"
                                % (first, last))
        shutil.rmtree(self.private, ignore_errors=True)
        self.problems = problems
        return problems

    def descriptors(self):
        """The trace's descriptor counts; none for a run whose display went away: from
        then on nothing speaks to the connection, and what its library still held (a
        memory file queued for the server, say) stays until the process ends."""
        if not self.trace_path:
            return {}
        try:
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                trace = [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return {}
        if "Report INTUITION_DISPLAY_LOST" in trace:
            return {}
        return descriptor_counts(trace)


def end_every_run():
    """Kills every run not ended yet (a test past its time limit)."""
    for run in list(_live_runs):
        run.kill()


def left_behind(run):
    """An AssertionError naming what the ended run left behind, or None."""
    problems = run.end()
    return AssertionError("the run left things behind:\n  " + "\n  ".join(problems)) \
        if problems else None


def run(command, cwd, env, overrides=None, timeout=TIMEOUT, display=None, trace_path=None,
        preexec_fn=None):
    """Runs a command to its end, as subprocess.run would, within `timeout` seconds,
    and fails when it left something behind (Run). Returns the CompletedProcess."""
    started = Run(command, cwd, env, overrides=overrides, bound=timeout + 5, display=display,
                  trace_path=trace_path, preexec_fn=preexec_fn)
    out, err = started.communicate(timeout)
    problem = left_behind(started)
    if problem:
        raise problem
    return subprocess.CompletedProcess(command, started.proc.returncode, out, err)


class Program:
    """One run of the binary (a Run: bounded, and checked for what it left behind)."""

    def __init__(self, display=None, args=(), cwd=None, env=None, validation=True, wrapper=(),
                 ignored_signals=(), chatty=False, bound=RUN_BOUND):
        """`wrapper`: a command that runs the binary in its place (it keeps the
        process, as `unshare` or `nohup` do); `ignored_signals`: signals the program's
        parent ignores (and so hands on ignored), as a shell does for a background job;
        `chatty`: stderr goes to a file, read at the end, for a run that says more than
        a pipe holds before it is read (WAYLAND_DEBUG)."""
        self.cwd = cwd or workdir()
        self.trace_path = os.path.join(self.cwd, "trace.txt")
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORTHANE_FAULTS")}
        settings = {}
        if display:
            settings["DISPLAY"] = display
        settings["VORTHANE_TRACE"] = self.trace_path
        if validation:
            settings["VORTHANE_VALIDATION"] = "1"
        settings.update(env or {})
        preload = settings.get("LD_PRELOAD", base.get("LD_PRELOAD"))
        if preload and SANITIZER_RUNTIME:
            settings["LD_PRELOAD"] = SANITIZER_RUNTIME + ":" + preload
        self.display = display
        def ignore():
            for sig in ignored_signals:
                signal.signal(sig, signal.SIG_IGN)

        self.stderr_file = None
        if chatty:
            self.stderr_file = open(os.path.join(self.cwd, "stderr.txt"), "w+b")
        self.run = Run([*wrapper, BIN, *args], self.cwd, base, overrides=settings, bound=bound,
                       display=display, trace_path=self.trace_path,
                       preexec_fn=ignore if ignored_signals else None, stderr=self.stderr_file)
        self.proc = self.run.proc
        self.stdout = None
        self.stderr = None

    def wait(self, timeout=TIMEOUT):
        """The exit code once the run has ended; fails when it did not end within
        `timeout` seconds or left something behind."""
        try:
            out, err = self.run.communicate(timeout)
        except AssertionError as failed:
            if not self.stderr_file:
                raise
            raise AssertionError("%s%s" % (failed, self._stderr_of(None))) from None
        self.stdout = out
        self.stderr = self._stderr_of(err)
        problem = left_behind(self.run)
        if problem:
            raise AssertionError("%s\nstderr:\n%s" % (problem, self.stderr))
        return self.proc.returncode

    def _stderr_of(self, piped):
        if self.stderr_file:
            self.stderr_file.seek(0)
            piped = self.stderr_file.read()
            self.stderr_file.close()
            self.stderr_file = None
        return (piped or b"").decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        """Ends the run, killing it if it is still running; what it left behind, one
        line each."""
        problems = self.run.end()
        if self.stderr_file:
            self.stderr_file.close()
            self.stderr_file = None
        return problems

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
        """How many pixels differ from those of another image of the same size. Rows
        that are the same are passed over whole, so that an emulated processor (where
        each pixel looked at costs a hundred times more) compares a large window in
        seconds."""
        if self.pixels == other.pixels:
            return 0
        changed, stride = 0, self.width * 3
        for start in range(0, len(self.pixels), stride):
            a, b = self.pixels[start:start + stride], other.pixels[start:start + stride]
            if a != b:
                changed += sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])
        return changed

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def lit(self, x, y, threshold=24):
        return max(self.at(x, y)) > threshold

    def extent(self, threshold=24):
        """The bounding box (left, top, right, bottom) of the pixels with a channel
        above `threshold`, or None. Each row is looked at whole (each byte made 1 or 0
        by a table), not pixel by pixel: fast on an emulated processor too."""
        lit = bytes(int(v > threshold) for v in range(256))
        left = right = top = bottom = None
        stride = self.width * 3
        for y in range(self.height):
            row = self.pixels[y * stride:(y + 1) * stride].translate(lit)
            first = row.find(1)
            if first < 0:
                continue
            last = row.rfind(1)
            if top is None:
                top, left, right = y, first // 3, last // 3
            left, right, bottom = min(left, first // 3), max(right, last // 3), y
        if top is None:
            return None
        return left, top, right, bottom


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
    # Past its limit and this much more, a test that has not come back (its time
    # limit's exception was caught, or it waits where no signal reaches) ends the
    # whole module with every thread's stack on stderr, long before ctest's backstop.
    stuck_grace = 30

    def run(self, result=None):
        reason = skipped_here(self.id())
        if reason:
            method = getattr(self, self._testMethodName)
            setattr(self, self._testMethodName, unittest.skip(reason)(method))
        def expired(signum, frame):
            # Whatever the test waits on, no run it started goes on.
            end_every_run()
            raise TimeLimitExceeded("the test ran past its time limit of %s s"
                                    % (self.time_limit * TIME_SCALE))

        previous = signal.signal(signal.SIGALRM, expired)
        signal.setitimer(signal.ITIMER_REAL, self.time_limit * TIME_SCALE)
        faulthandler.dump_traceback_later(self.time_limit * TIME_SCALE + self.stuck_grace,
                                          exit=True)
        try:
            return super().run(result)
        finally:
            self.stop_the_clock()
            faulthandler.cancel_dump_traceback_later()
            signal.signal(signal.SIGALRM, previous)

    @staticmethod
    def stop_the_clock():
        """Ends the time limit early: what comes after must not be cut short."""
        signal.setitimer(signal.ITIMER_REAL, 0)


class E2ETest(TimeLimitedTest):
    """Starts one Xvfb per test and makes sure every program run ends."""

    # The server's screen, as Xvfb takes it.
    screen = "1280x1024x24"

    def setUp(self):
        if not BIN or not os.path.exists(BIN):
            self.fail("VORTHANE_BIN does not name the built program")
        self.x = Xvfb(size=self.screen)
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
        # Every program and the server end, also when the time limit is near; then
        # what a run left behind fails the test (said once: wait() may have said it).
        self.stop_the_clock()
        problems = []
        for program in self.programs:
            said = program.run.problems is not None
            left = program.kill()
            if left and not said:
                problems.append("a run left things behind: " + "; ".join(left))
        self.x.__exit__(None, None, None)
        keep = os.environ.get("VORTHANE_KEEP_TEST_DIRS") == "1" and self.failed_so_far()
        remove_dirs_since(self.dirs_before, keep=keep)
        if problems:
            self.fail("\n".join(problems))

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
