#!/usr/bin/env python3
"""Compares the demo with vkcube on this machine, side by side, under Xvfb.

Both programs draw a turning, textured, lit cube. Every round starts a fresh Xvfb
(vkcube's cost in the X server depends on the server's history) and runs, in an order
that alternates from round to round, each program short and long, both at the same
size; so the two programs see the same machine, whatever else runs on it. Figures:
  - frames per second with the display wait off (VORTHANE_REFRESH=0; vkcube with
    --present_mode 0): the difference in frames over the difference in wall time of a
    long and a short run, so start-up and teardown cancel out;
  - CPU ms per frame, the program's own (from the kernel's accounting of the child)
    plus the X server's (from /proc/<pid>/stat), the same way;
  - peak memory: the long run's maximum resident set size;
  - start to first frame: the wall time of a run that shows one frame and ends;
  - our frame interval p99 at 60 Hz, from VORTHANE_STATS=1.
Our window opens at the measured size (VORTHANE_INNER_WIDTH/HEIGHT; the program still
asks for 400x400). Each figure is the median of the rounds, with the lowest and highest
beside it; the machine's load is printed before and after.

Usage: bench/compare_vkcube.py [--build build] [--rounds 7] [--sizes 400,2048]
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

FRAMES = {400: (30, 630), 2048: (10, 110)}
TICKS = os.sysconf("SC_CLK_TCK")


def server_cpu(pid):
    """The X server's user and system CPU seconds so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def timed(cmd, env, cwd, server_pid):
    """Runs cmd; returns (wall s, program CPU s, X server CPU s, max RSS KiB, stderr)."""
    x0 = server_cpu(server_pid)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    # The server's last work for the client (the final copies, the teardown) is done
    # once it has seen the client go; a moment lets its accounting catch up.
    time.sleep(0.05)
    x1 = server_cpu(server_pid)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s ended with %d: %s" % (cmd[0], os.waitstatus_to_exitcode(status),
                                                     err.decode(errors="replace")[-500:]))
    return wall, usage.ru_utime + usage.ru_stime, x1 - x0, usage.ru_maxrss, err.decode()


class Ours:
    name = "Vorthane"

    def __init__(self, build, present="auto"):
        self.build = build
        self.present = present

    def run(self, x, frames, size, refresh="0"):
        env = dict(os.environ, DISPLAY=x.display, VORTHANE_REFRESH=refresh,
                   VORTHANE_FRAMES=str(frames), VORTHANE_INNER_WIDTH=str(size),
                   VORTHANE_INNER_HEIGHT=str(size), VORTHANE_STATS="1", VORTHANE_READBACK="0",
                   VORTHANE_PRESENT=self.present)
        for name in ("VORTHANE_TRACE", "VORTHANE_VALIDATION", "VORTHANE_FAULTS", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        with harness.temporary_workdir(build=self.build) as cwd:
            return timed([os.path.join(self.build, "vorthane")], env, cwd, x.proc.pid)


class Vkcube:
    name = "vkcube"

    def run(self, x, frames, size):
        env = dict(os.environ, DISPLAY=x.display)
        env.pop("WAYLAND_DISPLAY", None)
        return timed(["vkcube", "--c", str(frames), "--present_mode", "0", "--width", str(size),
                      "--height", str(size)], env, None, x.proc.pid)


def figures(program, x, size):
    short, long_ = FRAMES[size]
    a = program.run(x, short, size)
    b = program.run(x, long_, size)
    first = program.run(x, 1, size)
    n = long_ - short
    return {
        "fps": n / max(b[0] - a[0], 1e-9),
        "cpu": max((b[1] + b[2]) - (a[1] + a[2]), 0.0) / n * 1e3,
        "own_cpu": max(b[1] - a[1], 0.0) / n * 1e3,
        "x_cpu": max(b[2] - a[2], 0.0) / n * 1e3,
        "rss": b[3] / 1024,
        "first": first[0] * 1e3,
    }


def paced_p99(ours, x, size):
    _, _, _, _, err = ours.run(x, 240, size, refresh="60")
    m = re.search(r"p99 ([0-9.]+) ms", err)
    return float(m.group(1)) if m else float("nan")


def spread(values, fmt):
    return (fmt + " (" + fmt + "–" + fmt + ")") % (statistics.median(values), min(values), max(values))


def table_rows(rows, ours_key, size_text, figures_wanted):
    """One table row per figure: ours, vkcube's and the ratio taken within each round."""
    for key, label, fmt in figures_wanted:
        a = [f[key] for f in rows[ours_key]]
        b = [f[key] for f in rows["theirs"]]
        ratios = [x / y if y else float("nan") for x, y in zip(a, b)]
        print("| %s | %s | %s | %s | %s |" % (label, size_text, spread(a, fmt), spread(b, fmt),
                                             spread(ratios, "%.2f")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--sizes", default="400,2048")
    parser.add_argument("--swapchain", action="store_true",
                        help="also measure our frames shown through the window's swapchain")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    ours, theirs = Ours(build), Vkcube()
    swapchain = Ours(build, "swapchain") if args.swapchain else None
    sizes = [int(s) for s in args.sizes.split(",")]
    load_before = os.getloadavg()
    results = {}
    for size in sizes:
        rows = {"ours": [], "theirs": [], "p99": [], "swapchain": []}
        for r in range(args.rounds):
            with harness.Xvfb("%dx%dx24" % (max(size, 1280) + 64, max(size, 1024) + 64)) as x:
                order = [("ours", ours), ("theirs", theirs)]
                if swapchain:
                    order.append(("swapchain", swapchain))
                if r % 2:
                    order.reverse()
                for key, program in order:
                    rows[key].append(figures(program, x, size))
                rows["p99"].append(paced_p99(ours, x, size))
        results[size] = rows
    load_after = os.getloadavg()

    cpu_model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu_model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print("Measured %s on %s, %d cores, %s, Mesa lavapipe, Xvfb; %d rounds, each on a fresh "
          "Xvfb, the two programs interleaved; median (lowest–highest)."
          % (time.strftime("%Y-%m-%d"), cpu_model, os.cpu_count(), platform.platform(), args.rounds))
    print("Machine load (1, 5, 15 min) before: %.2f %.2f %.2f; after: %.2f %.2f %.2f"
          % (load_before + load_after))
    print()
    print("| figure | size | Vorthane | vkcube | ratio (Vorthane / vkcube) |")
    print("|---|---|---|---|---|")
    for size in sizes:
        rows = results[size]
        s = "%dx%d" % (size, size)
        table_rows(rows, "ours", s, (("fps", "frames per second, no display wait", "%.0f"),
                                     ("cpu", "CPU ms per frame, program + X server", "%.2f"),
                                     ("own_cpu", "  of which the program's", "%.2f"),
                                     ("x_cpu", "  of which the X server's", "%.2f"),
                                     ("rss", "peak memory, MiB", "%.1f"),
                                     ("first", "start to first frame and exit, ms", "%.0f")))
        print("| frame interval p99 at 60 Hz, ms | %s | %s | | |" % (s, spread(rows["p99"], "%.2f")))
        if swapchain:
            table_rows(rows, "swapchain", s, (("fps", "frames per second, swapchain path", "%.0f"),
                                              ("cpu", "CPU ms per frame, swapchain path", "%.2f")))


if __name__ == "__main__":
    main()
