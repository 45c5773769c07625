#!/usr/bin/env python3
"""A calling program of "quelmar solve-json", to copy: it builds a points
request, starts the solver, keeps its own clock by the README's Time limits
recipe (SIGTERM at the deadline, SIGKILL to the solve's process group after a
grace), reads the answer and maps every exit status and error code to what a
caller does about it.

Usage: solve_points.py EXE [POINTS] [--profile P] [--deadline S] [--setup S]
  POINTS: a file of "x y" lines (default: standard input)
Prints one JSON line: "action" (use, fix_request, retry_later, report or
deadline), "exit_status", "reason", and with "use" the "route" and "cost".
"""

import argparse
import json
import os
import signal
import subprocess
import sys

# The step limit that can run past max_seconds: final_polish_ms of each
# profile, in seconds (the README's profile table).
FINAL_POLISH_SECONDS = {"fast": 0.5, "balanced": 2.0, "heavy": 2.0}

# The two lkh_failure messages that are the request's fault; the others are
# the machine's.
REQUEST_LKH_FAILURES = ("32-bit edge-cost range", "QUADRANT candidate sets need node coordinates")
REQUEST_CODES = ("invalid_json", "invalid_input", "invalid_settings", "unsupported_problem")

# Signals that end the solver from outside (after its clean-up), SIGKILL, and
# SIGABRT (out of memory, threads or processes); any other is a crash.
ENDED_FROM_OUTSIDE = {
    signal.SIGABRT, signal.SIGKILL, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
    signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
    signal.SIGXCPU, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT,
    *range(signal.SIGRTMIN, signal.SIGRTMAX + 1)}


def make_request(job_id, points, profile, max_seconds):
    return {"schema_version": 1, "job_id": job_id, "profile": profile,
            "problem": {"metric": "EXACT_2D", "points": [[x, y] for x, y in points]},
            "runtime": {"max_seconds": max_seconds}}


def plan_max_seconds(deadline, setup, profile):
    """max_seconds that lets a solve end by `deadline` seconds: the wall time
    is about setup + max_seconds + the final polish + 0.25 s."""
    return max(deadline - setup - FINAL_POLISH_SECONDS[profile] - 0.25, 0.001)


def default_sigterm():
    # An ignored SIGTERM would be inherited and make the deadline toothless.
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def run_solver(exe, request, deadline, grace):
    """(exit status, standard output, standard error, whether we stopped it)."""
    text = json.dumps(request, separators=(",", ":")).encode()
    # Its own process group: SIGKILL to the group ends the solver and its workers.
    proc = subprocess.Popen([exe, "solve-json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True,
                            preexec_fn=default_sigterm)
    stopped = False
    try:
        out, err = proc.communicate(text, timeout=deadline)
    except subprocess.TimeoutExpired:
        stopped = True
        proc.send_signal(signal.SIGTERM)  # the solver stops its workers and removes its files
        try:
            out, err = proc.communicate(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            out, err = proc.communicate()
    return proc.returncode, out, err, stopped


def what_to_do(status, out, stopped):
    """(action, reason, document) for one solver run."""
    doc = None
    try:
        doc = json.loads(out)
    except ValueError:
        pass
    if status == 0 and isinstance(doc, dict) and doc.get("status") == "success":
        return "use", "solved", doc
    if 2 <= status <= 6 and isinstance(doc, dict) and doc.get("status") == "error":
        code, message = doc["error"]["code"], doc["error"]["message"]
        reason = "%s: %s" % (code, message)
        if code in REQUEST_CODES:
            return "fix_request", reason, doc
        if code == "lkh_failure" and any(m in message for m in REQUEST_LKH_FAILURES):
            return "fix_request", reason, doc
        if code in ("initialization_failure", "lkh_failure"):
            return "retry_later", reason, doc  # later, or with fewer workers
        return "report", reason, doc  # search_failure, or a code this caller does not know
    # Without a trusted document standard output is discarded.
    if stopped:
        return "deadline", "no answer by the deadline (exit status %d)" % status, None
    if status == 2:
        return "report", "unknown command word", None
    if status == 1:
        return "retry_later", "the answer could not be written", None
    if status == 127:
        return "retry_later", "the program could not be loaded (descriptor limit?)", None
    if -status in ENDED_FROM_OUTSIDE:
        # Ended from outside, or out of memory, threads or processes; an abort
        # that comes again on a retry with fewer workers is for a report.
        return "retry_later", "ended by signal %d" % -status, None
    return "report", "exit status %d" % status, None


def solve(exe, points, profile="fast", deadline=60.0, setup=1.0, grace=5.0, job_id="job"):
    request = make_request(job_id, points, profile, plan_max_seconds(deadline, setup, profile))
    status, out, err, stopped = run_solver(exe, request, deadline, grace)
    action, reason, doc = what_to_do(status, out, stopped)
    result = {"action": action, "exit_status": status, "reason": reason}
    if action == "use":
        result["route"] = doc["route_indices"]
        result["cost"] = doc["cost_scaled"] / doc["scale"]
    elif err and action in ("retry_later", "report"):
        result["stderr"] = err.decode(errors="replace").strip()[-2000:]
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe")
    parser.add_argument("points", nargs="?")
    parser.add_argument("--profile", default="fast", choices=sorted(FINAL_POLISH_SECONDS))
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds for the whole run")
    parser.add_argument("--setup", type=float, default=1.0,
                        help="measured wall time of the same request with max_seconds 0.001")
    args = parser.parse_args()
    with open(args.points) if args.points else sys.stdin as f:
        points = [tuple(float(v) for v in line.split()) for line in f if line.strip()]
    result = solve(args.exe, points, args.profile, args.deadline, args.setup)
    print(json.dumps(result))
    return 0 if result["action"] == "use" else 1


if __name__ == "__main__":
    sys.exit(main())
