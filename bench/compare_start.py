#!/usr/bin/env python3
"""Compares the start of builds of the demo: the wall time from the program's start to
its first frame shown and its exit (VORTHANE_FRAMES=1), the way a user's start goes
(the window at 400x400, the display wait on).

Each round starts a fresh Xvfb and runs every build once, in an order that turns from
round to round, so that each sees the same machine; the first build is the one the
others are measured against, within each round. Printed: each build's median start
with its lowest and highest, and the median of its ratio to the first build (with its
lowest and highest). Use it for a start-up choice: build the program with and
without it and give both build folders.

Usage: bench/compare_start.py --builds build,/tmp/other-build [--labels now,without]
       [--rounds 31] [--env NAME=VALUE ...]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import harness  # noqa: E402
import compare_vkcube  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--builds", required=True, help="build folders, comma-separated")
    parser.add_argument("--labels", default="", help="a name for each build")
    parser.add_argument("--rounds", type=int, default=31)
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    builds = [os.path.abspath(b) for b in args.builds.split(",")]
    labels = args.labels.split(",") if args.labels else builds
    if len(labels) != len(builds):
        parser.error("one label per build")
    extra = dict(e.split("=", 1) for e in args.env)
    programs = [compare_vkcube.Ours(b, extra=extra) for b in builds]
    starts = [[] for _ in builds]
    load_before = os.getloadavg()
    for r in range(args.rounds):
        with harness.Xvfb() as x:
            turn = r % len(builds)
            for i in list(range(turn, len(builds))) + list(range(turn)):
                starts[i].append(programs[i].run(x, 1, compare_vkcube.OPENED, None, refresh="60")[0]
                                 * 1e3)
    load_after = os.getloadavg()
    print("Measured %s; %d rounds, each on a fresh Xvfb, the builds in turn; median "
          "(lowest–highest). Load before: %.2f %.2f %.2f; after: %.2f %.2f %.2f"
          % ((time.strftime("%Y-%m-%d %H:%M"), args.rounds) + load_before + load_after))
    print()
    print("| build | start to first frame and exit, ms | ratio to %s |" % labels[0])
    print("|---|---|---|")
    for label, values in zip(labels, starts):
        ratios = [a / b for a, b in zip(values, starts[0])]
        print("| %s | %s | %s |" % (label, compare_vkcube.spread(values, "%.1f"),
                                    compare_vkcube.spread(ratios, "%.3f")))


if __name__ == "__main__":
    main()
