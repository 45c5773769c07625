#!/usr/bin/env python3
"""Runs the README's example caller, examples/solve_points.py, against a built
program: what it tells its caller to do must match what the program answered.

Usage: example_caller.py EXE
"""

import os
import signal
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import solve_points  # noqa: E402

SQUARE = [(0, 0), (3, 0), (3, 4), (0, 4), (1, 2)]
# No search limit can bind: the deadline only ends runs that cannot answer.
DEADLINE = 600.0


def with_key(path, value):
    def change(request):
        node = request
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = value
    return change


# (name, points, request change, TMPDIR, action, exit status)
CASES = [
    ("solved", SQUARE, None, None, "use", 0),
    ("wrong type", SQUARE, with_key(["runtime", "seed"], -1), None, "fix_request", 2),
    ("too few points", SQUARE[:2], None, None, "fix_request", 2),
    ("iterations below no_improvement_limit", SQUARE,
     with_key(["overrides", "kolvane", "iterations"], 7), None, "fix_request", 2),
    ("points too far apart", [(0, 0), (3e6, 0), (0, 4)], None, None, "fix_request", 5),
    ("no TMPDIR", SQUARE, None, os.path.join(ROOT, "tests", "no-such-directory"),
     "retry_later", 4),
]


def run_case(exe, points, change, tmpdir):
    request = solve_points.make_request("example", points, "fast", 60.0)
    if change:
        change(request)
    saved = os.environ.get("TMPDIR")
    if tmpdir:
        os.environ["TMPDIR"] = tmpdir
    try:
        status, out, _, stopped = solve_points.run_solver(exe, request, DEADLINE, 5.0)
    finally:
        if tmpdir:
            if saved is None:
                del os.environ["TMPDIR"]
            else:
                os.environ["TMPDIR"] = saved
    action, reason, doc = solve_points.what_to_do(status, out, stopped)
    return status, action, reason, doc


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: example_caller.py EXE\n")
        return 2
    exe = os.path.abspath(sys.argv[1])
    failures = 0

    for name, points, change, tmpdir, action, status in CASES:
        got_status, got_action, reason, doc = run_case(exe, points, change, tmpdir)
        fault = None
        if (got_action, got_status) != (action, status):
            fault = "%s with exit status %d (%s), not %s with %d" % (
                got_action, got_status, reason, action, status)
        elif action == "use" and sorted(doc["route_indices"]) != list(range(len(points))):
            fault = "route %r is not a tour" % doc["route_indices"]
        print("%s: %s" % (name, fault or "ok"), flush=True)
        failures += fault is not None

    # The whole caller: a solve within its deadline gives the tour.
    result = solve_points.solve(exe, SQUARE, "fast", deadline=DEADLINE)
    fault = None if result.get("action") == "use" and result.get("cost") == 14.472 else result
    print("solve: %s" % (fault or "ok"), flush=True)
    failures += fault is not None

    # A deadline that passes before the request is even written: SIGTERM
    # ends the solver, which has no answer to give.
    result = solve_points.solve(exe, SQUARE, "fast", deadline=0.0)
    expected = {"action": "deadline", "exit_status": -signal.SIGTERM}
    fault = None if all(result.get(k) == v for k, v in expected.items()) else result
    print("deadline: %s" % (fault or "ok"), flush=True)
    failures += fault is not None

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
