#!/usr/bin/env python3
"""Compares the demo with vkcube on this machine, in one run, under Xvfb.

Both programs draw a turning, textured, lit cube. For each figure we run each program
several times and take the median:
  - frames per second with the display wait off, at 400x400 and 2048x2048: the
    difference in wall time between a long and a short run, over the difference in
    frames, so start-up and teardown cancel out;
  - CPU seconds per frame, the same way from the children's CPU time;
  - peak memory (maximum resident set size) of the long run at 400x400;
  - start to first frame: the wall time of a run that shows one frame and ends.
Our window opens at 400x400; for 2048x2048 it is resized as soon as it appears
(Xvfb has no window manager, so nothing limits the size).

Our figures are taken on the default (host) path and again with every frame shown
through the window's swapchain (VORTHANE_PRESENT=swapchain).

Usage: bench/compare_vkcube.py [--build build] [--runs 3] [--markdown]
"""
import argparse
import os
import platform
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402


def timed(cmd, env, cwd, on_window=None, timeout=600):
    """Runs cmd; returns (wall seconds, cpu seconds, max rss KiB)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if on_window:
        on_window(proc)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s ended with %d" % (cmd[0], os.waitstatus_to_exitcode(status)))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def ours(build, display, frames, size, present="auto"):
    env = dict(os.environ, DISPLAY=display, VORTHANE_REFRESH="0", VORTHANE_FRAMES=str(frames),
               VORTHANE_PRESENT=present)
    env.pop("VORTHANE_TRACE", None)
    env.pop("VORTHANE_VALIDATION", None)

    def grow(proc):
        if size == 400:
            return
        deadline = time.time() + 30
        while time.time() < deadline and proc.poll() is None:
            ids = harness.xdotool(display, "search", "--name", "^Vorthane", check=False).split()
            if ids:
                harness.xdotool(display, "windowsize", ids[0], str(size), str(size), check=False)
                return
            time.sleep(0.01)

    with harness.temporary_workdir(build=build) as cwd:
        return timed([os.path.join(build, "vorthane")], env, cwd, grow)


def vkcube(display, frames, size):
    env = dict(os.environ, DISPLAY=display)
    return timed(["vkcube", "--c", str(frames), "--present_mode", "0", "--width", str(size),
                  "--height", str(size)], env, None)


def measure(run, runs, short, long_):
    fps, cpu, rss, first = [], [], [], []
    for _ in range(runs):
        w1, c1, _ = run(short)
        w2, c2, r2 = run(long_)
        fps.append((long_ - short) / max(w2 - w1, 1e-9))
        cpu.append(max(c2 - c1, 0.0) / (long_ - short))
        rss.append(r2)
        first.append(run(1)[0])
    return (statistics.median(fps), statistics.median(cpu), statistics.median(rss),
            statistics.median(first))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows = []
    with harness.Xvfb("2560x2200x24") as x:
        for size, short, long_ in ((400, 20, 320), (2048, 10, 70)):
            a = measure(lambda n: ours(build, x.display, n, size), args.runs, short, long_)
            b = measure(lambda n: vkcube(x.display, n, size), args.runs, short, long_)
            # The same frames shown through the window's swapchain instead.
            c = measure(lambda n: ours(build, x.display, n, size, "swapchain"), args.runs, short, long_)
            rows.append((size, a, b, c))
    cpu_model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            cpu_model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print("Measured %s on %s, %d cores, %s, Mesa lavapipe, Xvfb; medians of %d runs."
          % (time.strftime("%Y-%m-%d"), cpu_model, os.cpu_count(), platform.platform(), args.runs))
    print()
    print("| figure | size | Vorthane | vkcube | ratio (Vorthane / vkcube) |")
    print("|---|---|---|---|---|")
    for size, a, b, c in rows:
        s = "%dx%d" % (size, size)
        print("| frames per second, no display wait | %s | %.1f | %.1f | %.2f |" % (s, a[0], b[0], a[0] / b[0]))
        print("| CPU ms per frame | %s | %.2f | %.2f | %.2f |" % (s, a[1] * 1e3, b[1] * 1e3, a[1] / b[1] if b[1] else float("nan")))
        print("| frames per second, swapchain path | %s | %.1f | %.1f | %.2f |" % (s, c[0], b[0], c[0] / b[0]))
        print("| CPU ms per frame, swapchain path | %s | %.2f | %.2f | %.2f |" % (s, c[1] * 1e3, b[1] * 1e3, c[1] / b[1] if b[1] else float("nan")))
        if size == 400:
            print("| peak memory, MiB | %s | %.1f | %.1f | %.2f |" % (s, a[2] / 1024, b[2] / 1024, a[2] / b[2]))
            print("| start to first frame and exit, ms | %s | %.0f | %.0f | %.2f |" % (s, a[3] * 1e3, b[3] * 1e3, a[3] / b[3]))


if __name__ == "__main__":
    main()
