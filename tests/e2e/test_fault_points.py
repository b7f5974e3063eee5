"""Every fault point of the platform's table (platform/common/operations.h, read here,
so that a point added there joins by itself), failed once on every present path that
reaches it: the trace shows it taken, and the run either shows later frames, having
said on stderr what it recovered from, or ends with the program's line for the failure
and the exit code the program gives it. Never nothing said."""
import concurrent.futures
import os
import re
import sys
import unittest

import harness

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TABLE = os.path.join(SOURCE, "platform", "common", "operations.h")
PATHS = {"shared memory": {"VORTHANE_PRESENT": "host"},
         "swapchain": {"VORTHANE_PRESENT": "swapchain"},
         "readback": {"VORTHANE_PRESENT": "readback"}}
FRAMES = 8
# The program's lines after which the run goes on and its exit code stays what it was
# (a texture or sampler the program uses as it is); every other line ends the run with
# 10, or 5 for a library that cannot be opened.
RUN_GOES_ON = ("context->CreateTexture() failed", "context->TexUpdateImage() failed",
               "context->TSSetParametersTags() failed")
LIBRARY_LINE = "ERROR: Couldn't open all libraries. Exiting..."
# A frame's submission failed: the program says so and runs on, its code 10 at the end.
SUBMIT_FAILED = "context->Submit() failed"
# The frames that reached the window, as the statistics count them: presented by the
# swapchain, or copied into the window.
SHOWN = {"swapchain": r"swapchain path: (\d+) presented",
         "shared memory": r"intuition: (\d+) frames shown",
         "readback": r"intuition: (\d+) frames shown"}
# Said by the platform but no failure.
NOT_FAILURES = re.compile(r"vorthane: (validation: |nova: \d+ submissions|"
                          r"nova: frames reached|nova: colour target|"
                          r"intuition: \d+ frames shown|nova: the device lacks)")


def fault_points():
    """The operations of the table, in its order."""
    with open(TABLE) as f:
        text = f.read()
    table = text[text.index("#define PLATFORM_OPERATIONS"):text.index("// clang-format on")]
    return re.findall(r"OP\((\w+)\)", table)


def platform_failures(stderr):
    return [l for l in stderr.splitlines()
            if l.startswith("vorthane:") and not NOT_FAILURES.match(l)]


def calls(trace, op):
    """Where the trace shows `op` called (its "op FAILED" lines are no calls)."""
    failed = op + " FAILED"
    return [i for i, l in enumerate(trace)
            if l == op or (l.startswith(op + " ") and l != failed)]


# The calls that come or not by the machine's speed.
TIMED_CALLS = ("vkWaitForFences", "vkGetFenceStatus")


class NotReached(str):
    """A run in which the call asked to fail never came. Some calls come only when the
    machine is slow or fast (a fence wait comes only when the frame is still running
    when its fence is looked at), so the clean run's count is no promise for the next
    run. Until that call a run with the fault is a clean run, so one in which it never
    came says nothing of the platform, and the case is run again. Where the
    call never comes in any of its runs, the case is listed on stderr, not failed; the
    fence waits' faults are made to come on every run by the GPU interface's unit
    tests (recovery_test.cpp, present_test.cpp)."""


class FaultPointTest(harness.E2ETest):

    # About 200 runs, six at a time: some 10 s here.
    time_limit = 120

    def run_program(self, env):
        p = harness.Program(display=self.display, env=dict(env, VORTHANE_FRAMES=str(FRAMES),
                                                             VORTHANE_STATS="1"))
        self.programs.append(p)
        try:
            p.wait(timeout=20 * harness.TIME_SCALE)
        except AssertionError as e:
            return p, str(e)
        return p, None

    def cases(self):
        """(path, op, call, frames) for every fault point a clean run of the path
        reaches: its first call, and its call in the third frame of the main loop where
        it has one there; `frames`: whether the clean run shows frames after that call."""
        clean = {}
        with concurrent.futures.ThreadPoolExecutor(len(PATHS)) as pool:
            for path, (p, error) in zip(PATHS, pool.map(self.run_program, PATHS.values())):
                self.assertIsNone(error, path)
                clean[path] = p.trace()
        points = fault_points()
        self.assertIn("vkQueueSubmit", points)
        cases = []
        for path, trace in clean.items():
            draws = calls(trace, "DrawIndexed")
            third = draws[2] if len(draws) > 2 else len(trace)
            for op in points:
                made = calls(trace, op)
                if not made:
                    continue
                chosen = {1, 1 + sum(1 for i in made if i < third)}
                for n in sorted(chosen):
                    if n <= len(made):
                        after = trace[made[n - 1]:]
                        frames = sum(1 for l in after if l.startswith("BltBitMapRastPort")) > 2
                        cases.append((path, op, n, frames))
        return cases

    def check(self, path, op, n, frames):
        """What is wrong with the run, or None."""
        p, error = self.run_program(dict(PATHS[path], VORTHANE_FAULTS="%s:%d" % (op, n)))
        if error:
            return error
        trace = p.trace()
        code = p.proc.returncode
        stdout = p.stdout.decode(errors="replace").splitlines()
        said = platform_failures(p.stderr)
        if "%s FAILED" % op not in trace:
            made = len(calls(trace, op))
            if made < n:
                return NotReached("%d calls" % made)
            return "the trace does not show the fault taken (%d calls)" % made
        if p.validation_messages():
            return "validation: %s" % p.validation_messages()
        if not stdout and not said:
            return "nothing said (exit %d)" % code
        if LIBRARY_LINE in stdout:
            return None if code == 5 else "a library's line with exit %d" % code
        lost = sum(1 for l in stdout if l.startswith(SUBMIT_FAILED))
        ends = [l for l in stdout if not l.startswith(RUN_GOES_ON + (SUBMIT_FAILED,))]
        if ends:
            return None if code == 10 else "the line %r with exit %d" % (ends[0], code)
        if code != (10 if lost else 0):
            return "exit %d after %s" % (code, stdout or said)
        if not frames:
            return None
        # The run went on: every frame after the fault is shown, or its submission's
        # failure is said; one frame may be lost to the fault.
        found = re.search(SHOWN[path], p.stderr)
        shown = int(found.group(1)) if found else 0
        if shown + lost < FRAMES - 1:
            return "%d of %d frames shown, %d submissions failed" % (shown, FRAMES, lost)
        return None

    # Runs a case whose call did not come is given, in all.
    ATTEMPTS = 3

    def test_every_fault_point_is_said(self):
        cases = self.cases()
        results = {}
        pending = list(cases)
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            for _ in range(self.ATTEMPTS):
                for case, result in zip(pending, pool.map(lambda c: self.check(*c), pending)):
                    results[case] = result
                pending = [c for c in pending if isinstance(results[c], NotReached)]
                if not pending:
                    break
        name = lambda c: "%s:%d on %s" % (c[1], c[2], c[0])
        # Only a call whose coming the machine's speed decides may fail to come; any
        # other that never came is a change of the frame's way the table must follow.
        unexpected = [c for c in pending if c[1] not in TIMED_CALLS]
        self.assertEqual(unexpected, [], "never reached: " + ", ".join(map(name, unexpected)))
        self.assertGreater(len(cases) - len(pending), len(cases) // 2)
        if pending:
            sys.stderr.write("%d of %d fault points not reached in %d runs each (the "
                             "machine's speed decides; no failure): %s\n" % (
                                 len(pending), len(cases), self.ATTEMPTS,
                                 ", ".join("%s (%s)" % (name(c), results[c]) for c in pending)))
        wrong = ["%s: %s" % (name(c), results[c]) for c in cases
                 if results[c] and not isinstance(results[c], NotReached)]
        self.assertEqual(wrong, [], "\n".join(wrong))


if __name__ == "__main__":
    unittest.main()
