#!/usr/bin/env python3
"""Compares the demo with vkcube on this machine, side by side, under Xvfb, the way
users run them.

Both programs draw a turning, textured, lit cube. Every round starts a fresh Xvfb
(vkcube's cost in the X server depends on the server's history) and runs, in an order
that alternates from round to round, each program short and long; so the two
programs see the same machine, whatever else runs on it. Both windows open at
400x400, as the demo asks for and as vkcube does by default, and the X server resizes
them to the size measured as soon as they are mapped (xdotool windowsize, what a
user's drag comes to without a window manager). Figures:
  - frames per second with the display wait off (VORTHANE_REFRESH=0; vkcube with
    --present_mode 0): the difference in frames over the difference in wall time of a
    long and a short run, so start-up, the frames before the resize and the teardown
    cancel out;
  - CPU ms per frame, the program's own (from the kernel's accounting of the child)
    plus the X server's (from /proc/<pid>/stat), the same way;
  - peak memory: the long run's maximum resident set size;
  - start to first frame: the wall time of a run that shows one frame and ends (400x400
    only, where nothing is resized);
  - our frame interval p99 at 60 Hz, from VORTHANE_STATS=1.
The parts, each a table of its own (--parts):
  - sweep: the window resized to each of --sizes;
  - pinned: both programs and their X server pinned (taskset) to 1, 2 and 6 cores
    (--cores), at 400x400 and 2048x2048 (--pinned-sizes);
  - swapchain: our frames shown through the window's swapchain
    (VORTHANE_PRESENT=swapchain) beside the other two, at --swapchain-sizes;
  - contention: our 60 Hz frame interval p99 at --p99-sizes, quiet and then with one
    busy loop per core on the --contention-cores cores the program and its X server
    are pinned to (vkcube reports no intervals);
  - floor: at --sizes, our CPU ms per frame (with the X server's) against the
    driver's floor for the same picture: bench/floor, the same scene straight through
    Vulkan, off-screen, only the cube's pixels drawn (no clear) on one core (no
    rasteriser threads: --floor-threads, --floor-clear to change that); frames per
    second beside it.
Each figure is the median of the rounds, with the lowest and highest beside it; the
machine's load is printed before and after. --env NAME=VALUE (repeatable) runs ours
with a setting, to measure a choice.

Usage: bench/compare_vkcube.py [--build build] [--rounds 5] [--parts sweep,pinned,swapchain,contention,floor]
"""
import argparse
import os
import platform
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402

# Frames of the short run (enough to outlast the resize) and frames more in the long one.
SHORT = 200
MORE = {400: 600, 800: 400, 1200: 250, 1600: 150, 2048: 100}
OPENED = 400
WARM = 100
TICKS = os.sysconf("SC_CLK_TCK")


def more_frames(size):
    return MORE.get(size, max(100, int(600 * (OPENED * OPENED) / (size * size))))


def server_cpu(pid):
    """The X server's user and system CPU seconds so far (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def pin_server(x, cpus):
    """Pins the X server and every thread it has to `cpus`."""
    for tid in os.listdir("/proc/%d/task" % x.proc.pid):
        os.sched_setaffinity(int(tid), cpus)


def resize_when_mapped(x, proc, find, size):
    """Waits for the program's window and has the X server resize it to size x size."""
    deadline = time.time() + 30
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the program ended before its window was resized")
        ids = find(x, proc.pid)
        if ids:
            harness.xdotool(x.display, "windowsize", ids[0], str(size), str(size))
            return
        time.sleep(0.005)
    raise RuntimeError("no window appeared")


def timed(cmd, env, cwd, x, size, find, cpus):
    """Runs cmd, its window resized to size; returns (wall s, program CPU s, X server
    CPU s, max RSS KiB, stderr)."""
    x0 = server_cpu(x.proc.pid)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE,
                            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    try:
        if size != OPENED:
            resize_when_mapped(x, proc, find, size)
        err = proc.stderr.read()
    except BaseException:
        proc.kill()
        raise
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    # The server's last work for the client (the final copies, the teardown) is done
    # once it has seen the client go; a moment lets its accounting catch up.
    time.sleep(0.05)
    x1 = server_cpu(x.proc.pid)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s ended with %d: %s" % (cmd[0], os.waitstatus_to_exitcode(status),
                                                     err.decode(errors="replace")[-500:]))
    return wall, usage.ru_utime + usage.ru_stime, x1 - x0, usage.ru_maxrss, err.decode()


class Ours:
    name = "Vorthane"

    def __init__(self, build, present="auto", extra=None):
        self.build = build
        self.present = present
        self.extra = extra or {}

    @staticmethod
    def windows(x, pid):
        return harness.program_windows(x.display, pid)

    def run(self, x, frames, size, cpus, refresh="0"):
        env = dict(os.environ, DISPLAY=x.display, VORTHANE_REFRESH=refresh,
                   VORTHANE_FRAMES=str(frames), VORTHANE_STATS="1", VORTHANE_READBACK="0",
                   VORTHANE_PRESENT=self.present)
        for name in ("VORTHANE_TRACE", "VORTHANE_VALIDATION", "VORTHANE_FAULTS", "WAYLAND_DISPLAY",
                     "VORTHANE_INNER_WIDTH", "VORTHANE_INNER_HEIGHT"):
            env.pop(name, None)
        env.update(self.extra)
        with harness.temporary_workdir(build=self.build) as cwd:
            return timed([os.path.join(self.build, "vorthane")], env, cwd, x, size, self.windows,
                         cpus)


class Vkcube:
    name = "vkcube"

    @staticmethod
    def windows(x, pid):
        # vkcube names neither its window nor its process there; the round's server has
        # no other client's window (the server's own have ids below the first client's).
        ids = harness.xdotool(x.display, "search", "--onlyvisible", "--maxdepth", "1", "",
                              check=False).split()
        return [i for i in ids if int(i) >= 0x200000]

    def run(self, x, frames, size, cpus):
        env = dict(os.environ, DISPLAY=x.display)
        env.pop("WAYLAND_DISPLAY", None)
        return timed(["vkcube", "--c", str(frames), "--present_mode", "0", "--width", str(OPENED),
                      "--height", str(OPENED)], env, None, x, size, self.windows, cpus)


def figures(program, x, size, cpus):
    n = more_frames(size)
    a = program.run(x, SHORT, size, cpus)
    b = program.run(x, SHORT + n, size, cpus)
    result = {
        "fps": n / max(b[0] - a[0], 1e-9),
        "cpu": max((b[1] + b[2]) - (a[1] + a[2]), 0.0) / n * 1e3,
        "own_cpu": max(b[1] - a[1], 0.0) / n * 1e3,
        "x_cpu": max(b[2] - a[2], 0.0) / n * 1e3,
        "rss": b[3] / 1024,
    }
    if size == OPENED:
        result["first"] = program.run(x, 1, size, cpus)[0] * 1e3
    return result


def floor_figures(build, size, threads, clear, cpus):
    """The floor's frames per second and CPU ms per frame at size x size."""
    frames = more_frames(size)
    env = dict(os.environ, LP_NUM_THREADS=str(threads))
    for name in ("VK_INSTANCE_LAYERS", "VORTHANE_VALIDATION"):
        env.pop(name, None)
    out = subprocess.run([os.path.join(build, "bench", "floor"), "--size", str(size), "--frames",
                          str(frames), "--spv", build, "--picture", os.path.join(build, "texture.jpg")]
                         + ([] if clear else ["--no-clear"]),
                         env=env, capture_output=True, text=True, timeout=300,
                         preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
    m = re.search(r"([0-9.]+) frames per second, ([0-9.]+) ms CPU per frame", out.stdout)
    if out.returncode != 0 or not m:
        raise RuntimeError("the floor failed: " + out.stderr[-500:])
    return {"fps": float(m.group(1)), "cpu": float(m.group(2))}


def floor_rows(ours, build, sizes, rounds, threads, clear):
    """Ours and the floor at each size, interleaved round by round; by size."""
    rows = {size: {"ours": [], "floor": []} for size in sizes}
    for r in range(rounds):
        for size in sizes:
            with harness.Xvfb("%dx%dx24" % (max(size, 1280) + 64, max(size, 1024) + 64)) as x:
                ours.run(x, WARM, size, None)
                if r % 2:
                    rows[size]["floor"].append(floor_figures(build, size, threads, clear, None))
                rows[size]["ours"].append(figures(ours, x, size, None))
                if not r % 2:
                    rows[size]["floor"].append(floor_figures(build, size, threads, clear, None))
        print("  floor, round %d done" % (r + 1), file=sys.stderr, flush=True)
    return rows


def floor_table(rows, threads, clear):
    print()
    print("#### Our frame against the driver's floor for the same picture (bench/floor, %s, "
          "%s, no window)" % ("%d rasteriser threads" % threads if threads else "one core",
                              "cleared every frame" if clear else "only the cube's pixels"))
    print()
    print("| figure | case | Vorthane | floor | ratio (Vorthane / floor) |")
    print("|---|---|---|---|---|")
    for size, r in rows.items():
        for key, label, fmt in (("fps", "frames per second", "%.0f"),
                                ("cpu", "CPU ms per frame (ours with the X server's)", "%.2f")):
            a = [f[key] for f in r["ours"]]
            b = [f[key] for f in r["floor"]]
            ratios = [x / y if y else float("nan") for x, y in zip(a, b)]
            print("| %s | %s | %s | %s | %s |" % (label, case_text((size, None)), spread(a, fmt),
                                                  spread(b, fmt), spread(ratios, "%.2f")))


def paced_p99(ours, x, size, cpus):
    _, _, _, _, err = ours.run(x, 240, size, cpus, refresh="60")
    m = re.search(r"p99 ([0-9.]+) ms", err)
    return float(m.group(1)) if m else float("nan")


def busy_loops(cpus):
    """One process spinning on each of `cpus`, until stopped."""
    loops = []
    for cpu in sorted(cpus):
        loops.append(subprocess.Popen(
            [sys.executable, "-c", "import os\nos.sched_setaffinity(0, {%d})\nwhile True: pass" % cpu]))
    return loops


def contended_p99(ours, sizes, cpus, rounds):
    """Our paced p99 at each size, quiet and with a busy loop per core; by size."""
    rows = {size: {"quiet": [], "busy": []} for size in sizes}
    for r in range(rounds):
        for size in sizes:
            with harness.Xvfb("%dx%dx24" % (max(size, 1280) + 64, max(size, 1024) + 64)) as x:
                pin_server(x, cpus)
                if size != OPENED:
                    ours.run(x, WARM, size, cpus)
                rows[size]["quiet"].append(paced_p99(ours, x, size, cpus))
                loops = busy_loops(cpus)
                try:
                    rows[size]["busy"].append(paced_p99(ours, x, size, cpus))
                finally:
                    for loop in loops:
                        loop.kill()
                        loop.wait()
        print("  contention, round %d done" % (r + 1), file=sys.stderr, flush=True)
    return rows


def contention_table(rows, cpus):
    print()
    print("#### Our frame interval p99 at 60 Hz under contention (program and X server on "
          "%d cores, one busy loop per core)" % len(cpus))
    print()
    print("| case | quiet, ms | one busy loop per core, ms |")
    print("|---|---|---|")
    for size, r in rows.items():
        print("| %s | %s | %s |" % (case_text((size, None)), spread(r["quiet"], "%.2f"),
                                    spread(r["busy"], "%.2f")))


def spread(values, fmt):
    values = [v for v in values if v == v]
    if not values:
        return "–"
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


def measure(case, programs, rounds, p99):
    """Runs every program of the case for `rounds` rounds; figures by program key."""
    size, cpus = case
    rows = {key: [] for key, _ in programs}
    rows["p99"] = []
    for r in range(rounds):
        with harness.Xvfb("%dx%dx24" % (max(size, 1280) + 64, max(size, 1024) + 64)) as x:
            if cpus:
                pin_server(x, cpus)
            order = list(programs) if r % 2 == 0 else list(reversed(programs))
            # A program's first run on a fresh server costs the server more than every
            # later one (vkcube's first window resized, a second and a half; its first
            # run at all, 0.1 s, which the difference of the long and the short run
            # would take off its frames): each program runs once, at the size measured,
            # before anything is measured on this server.
            for _, program in order:
                program.run(x, WARM, size, cpus)
            for key, program in order:
                rows[key].append(figures(program, x, size, cpus))
            if p99:
                rows["p99"].append(paced_p99(programs[0][1], x, size, cpus))
        print("  %s, round %d done" % (case_text(case), r + 1), file=sys.stderr, flush=True)
    return rows


def case_text(case):
    size, cpus = case
    text = "%dx%d" % (size, size) + ("" if size == OPENED else " (resized)")
    return text + (", %d core%s" % (len(cpus), "" if len(cpus) == 1 else "s") if cpus else "")


FIGURES = (("fps", "frames per second, no display wait", "%.0f"),
           ("cpu", "CPU ms per frame, program + X server", "%.2f"),
           ("own_cpu", "  of which the program's", "%.2f"),
           ("x_cpu", "  of which the X server's", "%.2f"),
           ("rss", "peak memory, MiB", "%.1f"),
           ("first", "start to first frame and exit, ms", "%.0f"))


def table(title, cases, results, ours_keys):
    print()
    print("#### " + title)
    print()
    print("| figure | case | Vorthane | vkcube | ratio (Vorthane / vkcube) |")
    print("|---|---|---|---|---|")
    for case in cases:
        rows = results[case]
        for ours_key, suffix in ours_keys:
            for key, label, fmt in FIGURES:
                if key not in rows["theirs"][0]:
                    continue
                a = [f[key] for f in rows[ours_key]]
                b = [f[key] for f in rows["theirs"]]
                ratios = [x / y if y else float("nan") for x, y in zip(a, b)]
                print("| %s%s | %s | %s | %s | %s |" % (label, suffix, case_text(case), spread(a, fmt),
                                                        spread(b, fmt), spread(ratios, "%.2f")))
        if rows["p99"]:
            print("| frame interval p99 at 60 Hz, ms | %s | %s | | |"
                  % (case_text(case), spread(rows["p99"], "%.2f")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--parts", default="sweep,pinned,swapchain,contention")
    parser.add_argument("--sizes", default="400,800,1200,1600,2048")
    parser.add_argument("--cores", default="1,2,6")
    parser.add_argument("--pinned-sizes", default="400,2048")
    parser.add_argument("--swapchain-sizes", default="400,2048")
    parser.add_argument("--p99-sizes", default="400,2048",
                        help="sizes of the sweep at which our 60 Hz frame interval is measured")
    parser.add_argument("--contention-cores", type=int, default=6,
                        help="cores the contention part pins to and keeps busy")
    parser.add_argument("--floor-threads", type=int, default=0,
                        help="the floor's rasteriser threads (0: it draws on its one thread)")
    parser.add_argument("--floor-clear", action="store_true",
                        help="the floor clears every frame, as ours does")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="a setting for our runs (repeatable)")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    parts = set(args.parts.split(","))
    unknown = parts - {"sweep", "pinned", "swapchain", "contention", "floor"}
    if unknown:
        parser.error("unknown parts: " + ", ".join(sorted(unknown)))
    extra = dict(e.split("=", 1) for e in args.env)
    ours, theirs = ("ours", Ours(build, extra=extra)), ("theirs", Vkcube())
    swapchain = ("swapchain", Ours(build, "swapchain", extra))
    ints = lambda text: [int(v) for v in text.split(",") if v]
    allowed = sorted(os.sched_getaffinity(0))
    p99_sizes = ints(args.p99_sizes)

    load_before = os.getloadavg()
    tables = []
    if "sweep" in parts:
        cases = [(size, None) for size in ints(args.sizes)]
        results = {c: measure(c, [ours, theirs], args.rounds, c[0] in p99_sizes) for c in cases}
        tables.append(("The window resized to each size", cases, results, [("ours", "")]))
    if "pinned" in parts:
        cases = []
        for count in ints(args.cores):
            if count > len(allowed):
                print("skipped %d cores: this process may use %d" % (count, len(allowed)),
                      file=sys.stderr)
                continue
            cases += [(size, frozenset(allowed[:count])) for size in ints(args.pinned_sizes)]
        results = {c: measure(c, [ours, theirs], args.rounds, False) for c in cases}
        tables.append(("Both programs and their X server pinned to cores %s"
                       % ",".join(str(c) for c in allowed[:max(ints(args.cores))]),
                       cases, results, [("ours", "")]))
    if "swapchain" in parts:
        cases = [(size, None) for size in ints(args.swapchain_sizes)]
        results = {c: measure(c, [ours, theirs, swapchain], args.rounds, False) for c in cases}
        tables.append(("The swapchain path beside the automatic one", cases, results,
                       [("ours", ""), ("swapchain", ", swapchain path")]))
    contention = None
    if "contention" in parts:
        cpus = frozenset(allowed[:args.contention_cores])
        contention = (contended_p99(ours[1], p99_sizes, cpus, args.rounds), cpus)
    floor = None
    if "floor" in parts:
        floor = (floor_rows(ours[1], build, ints(args.sizes), args.rounds, args.floor_threads,
                            args.floor_clear), args.floor_threads, args.floor_clear)
    load_after = os.getloadavg()

    cpu_model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu_model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print("Measured %s on %s, %d cores, %s, Mesa lavapipe, Xvfb; %d rounds, each on a fresh "
          "Xvfb, the programs interleaved; median (lowest–highest)%s."
          % (time.strftime("%Y-%m-%d %H:%M"), cpu_model, os.cpu_count(), platform.platform(),
             args.rounds, "; ours with " + " ".join(args.env) if args.env else ""))
    print("Machine load (1, 5, 15 min) before: %.2f %.2f %.2f; after: %.2f %.2f %.2f"
          % (load_before + load_after))
    for t in tables:
        table(*t)
    if contention:
        contention_table(*contention)
    if floor:
        floor_table(*floor)


if __name__ == "__main__":
    main()
