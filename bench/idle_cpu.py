#!/usr/bin/env python3
"""Measures the CPU the demo uses while idle at 60 Hz: the share of one core over a
stretch of running, from /proc/<pid>/stat, for the whole process and for its main
thread alone (the loop, the copy into the window, the window system; on lavapipe the
drawing itself runs on the driver's own threads).
Usage: bench/idle_cpu.py [--build build] [--seconds 10]"""
import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402


def cpu_ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with harness.temporary_workdir(build=build) as cwd, harness.Xvfb() as x:
        env = dict(os.environ, DISPLAY=x.display, VORTHANE_REFRESH="60")
        proc = subprocess.Popen([os.path.join(build, "vorthane")], cwd=cwd, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(3)  # past start-up
            hz = os.sysconf("SC_CLK_TCK")
            whole = "/proc/%d/stat" % proc.pid
            main_thread = "/proc/%d/task/%d/stat" % (proc.pid, proc.pid)
            t0, c0, m0 = time.monotonic(), cpu_ticks(whole), cpu_ticks(main_thread)
            time.sleep(args.seconds)
            t1, c1, m1 = time.monotonic(), cpu_ticks(whole), cpu_ticks(main_thread)
            share = (c1 - c0) / hz / (t1 - t0)
            main_share = (m1 - m0) / hz / (t1 - t0)
            print("idle at 60 Hz, 400x400: %.1f%% of one core, %.1f%% on the main thread"
                  % (share * 100, main_share * 100))
        finally:
            proc.terminate()
            proc.wait(timeout=30)


if __name__ == "__main__":
    main()
