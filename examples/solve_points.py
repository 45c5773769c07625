#!/usr/bin/env python3
"""A calling program of "quelmar solve-json", to copy. It builds a points
request, derives its time limit from a deadline, starts the solver, keeps its
own clock (SIGTERM at the deadline, SIGKILL to the solve's process group after
a grace), and maps every outcome to the one action of the README's outcome
table: use, fix_request, fix_setup, retry or report. Outcomes whose action is
"retry" are tried again a bounded number of times with a growing pause.

It never leaves a solve behind: on every way out (an exception, Ctrl-C,
SIGTERM or SIGHUP to this program) it ends the solver's process group and
waits for the solver; should it die without a chance to do so (SIGKILL), the
kernel sends the solver SIGTERM (PR_SET_PDEATHSIG), and the solver stops its
workers and removes its files. Interrupted, it ends by the signal it got.

Usage: solve_points.py EXE [POINTS] [--profile P] [--deadline S] [--setup S]
                       [--attempts N] [--backoff S]
  POINTS: a file of "x y" lines (default: standard input)
Prints one JSON line: "action", "reason", "exit_status" (null when the solver
did not run), "attempts", with "use" the "route" and "cost", and the end of
the solver's standard error where it says more. Exits 0 with "use", else 1.
Runs on Python 3.9 and later, on Linux.
"""

import argparse
import ctypes
import errno
import json
import math
import os
import re
import signal
import subprocess
import sys
import time

# The step limit that can run past max_seconds: final_polish_ms of each
# profile, in seconds (docs/request.md, Profiles).
FINAL_POLISH_SECONDS = {"fast": 0.5, "balanced": 2.0, "heavy": 2.0}
# SIGTERM ends a solve in well under 0.1 s (docs/performance.md); the rest of
# the grace is for a machine under load.
GRACE_SECONDS = 5.0

# The actions of the README's outcome table.
ACTIONS = ("use", "fix_request", "fix_setup", "retry", "report")

REQUEST_CODES = ("invalid_json", "invalid_input", "invalid_settings", "unsupported_problem")
# lkh_failure messages that are the request's fault.
REQUEST_LKH_FAILURES = ("32-bit edge-cost range", "QUADRANT candidate sets need node coordinates")
# invalid_input at field "problem" with these messages is the program's fault:
# the search returned a tour or candidate list that does not hold.
PROGRAM_PROBLEM_FAILURES = ("invalid TSP tour: ", "invalid LKH candidate file at line ")
# initialization_failure and lkh_failure causes that fail the same way on
# every try on this machine.
SETUP_MESSAGES = ("unable to locate solver executable", "contains a control character")
SETUP_OS_ERRORS = {errno.ENOENT, errno.ENOTDIR, errno.EACCES, errno.EPERM, errno.EROFS,
                   errno.ELOOP, errno.ENAMETOOLONG, errno.EMFILE, errno.EFBIG}
# Signals by which the program ends only when it crashed (or another process
# sent one on purpose).
CRASH_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP,
                 signal.SIGSYS}

PR_SET_PDEATHSIG = 1
try:
    _LIBC = ctypes.CDLL(None, use_errno=True)
except OSError:
    _LIBC = None


class BadPoints(Exception):
    """The points input cannot make a request."""


class CallerStopped(BaseException):
    """SIGTERM or SIGHUP reached this program: unwind as Ctrl-C does."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def read_points(lines):
    """[(x, y), ...] from "x y" lines; blank lines are skipped."""
    points = []
    for number, line in enumerate(lines, 1):
        fields = line.split()
        if not fields:
            continue
        if len(fields) != 2:
            raise BadPoints("line %d: expected two numbers \"x y\", got %d field(s)"
                            % (number, len(fields)))
        try:
            x, y = float(fields[0]), float(fields[1])
        except ValueError:
            raise BadPoints("line %d: %r is not two numbers" % (number, line.strip())) from None
        if not (math.isfinite(x) and math.isfinite(y)):
            raise BadPoints("line %d: coordinates must be finite" % number)
        points.append((x, y))
    return points


def make_request(job_id, points, profile, max_seconds):
    return {"schema_version": 1, "job_id": job_id, "profile": profile,
            "problem": {"metric": "EXACT_2D", "points": [[x, y] for x, y in points]},
            "runtime": {"max_seconds": max_seconds}}


def plan_max_seconds(deadline, setup, profile):
    """max_seconds that lets a solve end by `deadline` seconds: the wall time
    is about setup + max_seconds + the final polish + 0.25 s."""
    return max(deadline - setup - FINAL_POLISH_SECONDS[profile] - 0.25, 0.001)


def run_solver(exe, request, deadline, grace=GRACE_SECONDS):
    """(exit status, standard output, standard error, whether the deadline
    passed) of one solve. On any way out the solver and its workers are ended
    first and the solver waited for."""
    text = json.dumps(request, separators=(",", ":")).encode()
    parent = os.getpid()

    def in_child():
        # SIGTERM at its default action, or the deadline would be toothless:
        # an ignored SIGTERM is inherited and the solver keeps it ignored.
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        # If this caller dies without ending the solve, the kernel sends the
        # solver SIGTERM.
        if _LIBC is not None:
            _LIBC.prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
        if os.getppid() != parent:  # the caller died before that took hold
            os.kill(os.getpid(), signal.SIGTERM)

    # A session of its own: keyboard signals never reach the solver, and one
    # SIGKILL to its process group ends it with its workers.
    proc = subprocess.Popen([exe, "solve-json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=in_child)
    passed = False
    try:
        try:
            out, err = proc.communicate(text, timeout=deadline)
        except subprocess.TimeoutExpired:
            passed = True
            proc.send_signal(signal.SIGTERM)  # it stops its workers and removes its files
            out, err = proc.communicate(timeout=grace)
    except subprocess.TimeoutExpired:
        end_solve(proc, 0.0)
        out, err = b"", b""
    except BaseException:
        end_solve(proc, grace)
        raise
    return proc.returncode, out, err, passed


def end_solve(proc, grace):
    """SIGTERM to the solver, then SIGKILL to its process group when it has
    not ended after `grace` seconds; returns once the solver is reaped."""
    proc.send_signal(signal.SIGTERM)  # does nothing once the solver is reaped
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        # Not reaped yet, so the group is still the solve's own.
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        stream.close()


def os_error(message):
    """The "(os error N)" number of a message, or None."""
    m = re.search(r"\(os error (\d+)\)", message)
    return int(m.group(1)) if m else None


def machine_action(message):
    """fix_setup or retry for an initialization_failure or lkh_failure that
    is not the request's."""
    if any(m in message for m in SETUP_MESSAGES) or os_error(message) in SETUP_OS_ERRORS:
        return "fix_setup"
    # A full disk, descriptors or processes used up machine-wide, memory, a
    # stopped or killed worker: another try may pass.
    return "retry"


def signal_action(sig, passed):
    """(action, reason) of a solver ended by signal `sig`."""
    try:
        name = signal.Signals(sig).name
    except ValueError:
        name = "signal %d" % sig
    if passed and sig in (signal.SIGTERM, signal.SIGKILL):
        return "retry", "deadline: no answer in time (ended by %s)" % name
    if sig in CRASH_SIGNALS:
        return "report", "crashed (%s)" % name
    if sig == signal.SIGXCPU:
        return "fix_setup", "ended by the CPU-time limit (SIGXCPU, ulimit -t)"
    # SIGKILL (the out-of-memory killer, or someone), SIGABRT (memory, threads
    # or processes ran out; "quelmar: fatal:" on standard error says what), or
    # another process's signal: a later try may pass.
    return "retry", "ended by %s" % name


def what_to_do(status, out, passed):
    """(action, reason, document) of one solver run."""
    doc = None
    try:
        doc = json.loads(out)
    except ValueError:
        pass
    if not isinstance(doc, dict):
        doc = None
    if status == 0 and doc is not None and doc.get("status") == "success":
        return "use", "solved", doc
    if 2 <= status <= 6 and doc is not None and doc.get("status") == "error":
        error = doc.get("error", {})
        code, message = error.get("code"), error.get("message", "")
        reason = "%s: %s" % (code, message)
        if code == "invalid_input" and error.get("field") == "problem" and any(
                message.startswith(m) for m in PROGRAM_PROBLEM_FAILURES):
            return "report", reason, doc
        if code in REQUEST_CODES:
            return "fix_request", reason, doc
        if code == "lkh_failure" and any(m in message for m in REQUEST_LKH_FAILURES):
            return "fix_request", reason, doc
        if code in ("initialization_failure", "lkh_failure"):
            return machine_action(message), reason, doc
        return "report", reason, doc  # search_failure, or a code this caller does not know
    # Without a trusted document standard output is discarded.
    if status < 0:
        action, reason = signal_action(-status, passed)
        return action, reason, None
    if status == 1:
        return "retry", "the answer could not be written (exit status 1)", None
    if status == 127:
        return "fix_setup", "the program could not be loaded (exit status 127)", None
    # 2 without a document (an unknown command word, or not this program),
    # or any other status.
    return "report", "exit status %d without a document" % status, None


def solve_once(exe, points, profile, deadline, setup, grace, job_id):
    request = make_request(job_id, points, profile, plan_max_seconds(deadline, setup, profile))
    try:
        status, out, err, passed = run_solver(exe, request, deadline, grace)
    except OSError as e:
        # The solver could not be started: not there, not executable, not a
        # program; or no process or memory could be had for it.
        action = "retry" if e.errno in (errno.EAGAIN, errno.ENOMEM) else "fix_setup"
        return {"action": action, "reason": "cannot start %s: %s" % (exe, e.strerror or e),
                "exit_status": None}
    action, reason, doc = what_to_do(status, out, passed)
    result = {"action": action, "reason": reason, "exit_status": status}
    if action == "use":
        result["route"] = doc["route_indices"]
        result["cost"] = doc["cost_scaled"] / doc["scale"]
    elif err and action in ("fix_setup", "retry", "report"):
        result["stderr"] = err.decode(errors="replace").strip()[-2000:]
    return result


def solve(exe, points, profile="fast", deadline=60.0, setup=1.0, grace=GRACE_SECONDS,
          attempts=3, backoff=1.0, job_id="job"):
    """The result of the first run whose action is not "retry", or of the
    last of `attempts` runs, with "attempts" the runs made."""
    for attempt in range(1, attempts + 1):
        result = solve_once(exe, points, profile, deadline, setup, grace, job_id)
        result["attempts"] = attempt
        if result["action"] != "retry" or attempt == attempts:
            return result
        time.sleep(backoff * 2 ** (attempt - 1))
    raise ValueError("attempts must be at least 1")


def raise_caller_stopped(signum, _frame):
    raise CallerStopped(signum)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe")
    parser.add_argument("points", nargs="?")
    parser.add_argument("--profile", default="fast", choices=sorted(FINAL_POLISH_SECONDS))
    parser.add_argument("--deadline", type=float, default=60.0,
                        help="seconds for one solve, start to answer")
    parser.add_argument("--setup", type=float, default=1.0,
                        help="measured wall time of the same request with max_seconds 0.001")
    parser.add_argument("--attempts", type=int, default=3, help="runs at most, for retries")
    parser.add_argument("--backoff", type=float, default=1.0,
                        help="seconds before the first retry, doubled for each next one")
    args = parser.parse_args()
    if args.attempts < 1:
        parser.error("--attempts must be at least 1")
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, raise_caller_stopped)
    try:
        try:
            if args.points:
                with open(args.points) as f:
                    points = read_points(f)
            else:
                points = read_points(sys.stdin)
        except (BadPoints, OSError, UnicodeDecodeError) as e:
            result = {"action": "fix_request", "reason": "points: %s" % e, "exit_status": None,
                      "attempts": 0}
        else:
            result = solve(args.exe, points, args.profile, args.deadline, args.setup,
                           attempts=args.attempts, backoff=args.backoff)
    except (KeyboardInterrupt, CallerStopped) as e:
        # The solve is ended already: end as the signal would have.
        signum = e.signum if isinstance(e, CallerStopped) else signal.SIGINT
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)
        raise
    print(json.dumps(result), flush=True)
    return 0 if result["action"] == "use" else 1


if __name__ == "__main__":
    sys.exit(main())
