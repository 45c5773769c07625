#!/usr/bin/env python3
"""Runs the example caller, examples/solve_points.py, against a built program:
the action it picks for each outcome must be the one the README's outcome
table gives, it must retry only what may pass on another try, and it must
leave no solver, worker or temporary file behind on any way out.

Usage: example_caller.py EXE [--sanitized]

--sanitized: EXE is a sanitizer build, whose runtime cannot live at a
descriptor limit of 8 (UBSan checks dynamic types through a pipe of its
own) nor without /proc (the leak checker needs it, and the runtime reads its
options from it): those two cases are skipped, and say so.

Outcomes the program gives only on a machine set up so (a descriptor limit, a
full TMPDIR, no /proc) run the program through a small shell wrapper that sets
the machine up that way; those needing a mount namespace say so and are
skipped where `unshare` cannot make one. Outcomes the program never gives on
purpose (a crash after the deadline, exit 2 without a document) run a
stand-in script.
"""

import contextlib
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "solve_points.py")
sys.path.insert(0, os.path.dirname(EXAMPLE))
sys.dont_write_bytecode = True  # nothing written into the source tree
import solve_points  # noqa: E402

SQUARE = [(0, 0), (3, 0), (3, 4), (0, 4), (1, 2)]
# No search limit can bind: the deadline only ends runs that cannot answer.
DEADLINE = 600.0
# Bounds a wait for something that comes within a second on an idle machine.
WAIT_SECONDS = 300.0


def with_key(path, value):
    def change(request):
        node = request
        for key in path[:-1]:
            node = node.setdefault(key, {})
        node[path[-1]] = value
    return change


@contextlib.contextmanager
def environment(**values):
    """Sets (or, for None, removes) environment variables; restores them."""
    saved = {k: os.environ.get(k) for k in values}
    try:
        for k, v in values.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def script(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, stat.S_IRWXU)
    return path


def can_unshare_mounts():
    try:
        done = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=60)
    except OSError:
        return False
    return done.returncode == 0


def session_alive(sid):
    """Pids of the live (not zombie) processes of session `sid`."""
    alive = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                rest = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(rest[3]) == sid and rest[0] != "Z":
            alive.append(int(name))
    return alive


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def wait_for(what, condition):
    """Polls `condition` until it holds; a fault text once WAIT_SECONDS pass."""
    end = time.monotonic() + WAIT_SECONDS
    while not condition():
        if time.monotonic() > end:
            return "%s: not within %d s" % (what, WAIT_SECONDS)
        time.sleep(0.01)
    return None


def outcome_cases(exe, work, sanitized):
    """(name, kwargs of solve, environment, request change, action, exit
    status, attempts). `exe` None in kwargs means the program itself."""
    tmp = os.path.join(work, "tmp")
    a_file = script(work, "a-file", "")
    full = os.path.join(work, "full")
    os.mkdir(full)
    wrap = lambda name, text: script(work, name, text.replace("EXE", exe))  # noqa: E731
    cases = [
        ("solved", {}, {}, None, "use", 0, 1),
        ("a negative integer", {}, {}, with_key(["runtime", "seed"], -1), "fix_request", 2, 1),
        ("too few points", {"points": SQUARE[:2]}, {}, None, "fix_request", 2, 1),
        ("iterations below no_improvement_limit", {}, {},
         with_key(["overrides", "kolvane", "iterations"], 7), "fix_request", 2, 1),
        ("points too far apart", {"points": [(0, 0), (3e6, 0), (0, 4)]}, {}, None,
         "fix_request", 5, 1),
        # Set-up faults fail the same way on every try: never retried.
        ("no TMPDIR", {}, {"TMPDIR": os.path.join(work, "no-such-directory")}, None,
         "fix_setup", 4, 1),
        ("TMPDIR is a file", {}, {"TMPDIR": a_file}, None, "fix_setup", 4, 1),
        ("TMPDIR with a control character", {}, {"TMPDIR": tmp + "\tx"}, None,
         "fix_setup", 4, 1),
        ("a descriptor limit of 3: not loaded",
         {"exe": wrap("nofile-3", "ulimit -n 3\nexec EXE \"$@\"\n")}, {}, None,
         "fix_setup", 127, 1),
        ("a solver that cannot start", {"exe": os.path.join(work, "no-such-program")}, {}, None,
         "fix_setup", None, 1),
        ("a solver that is not a program", {"exe": a_file + "-not"}, {}, None,
         "fix_setup", None, 1),
        # The deadline passes before the request is written: SIGTERM ends the
        # solver, which has no answer to give.
        ("deadline", {"deadline": 0.0}, {}, None, "retry", -signal.SIGTERM, 2),
        ("a crash after the deadline",
         {"exe": script(work, "crash", "ulimit -c 0\ntrap 'kill -SEGV $$' TERM\n"
                                       "cat >/dev/null\nwhile :; do sleep 0.05; done\n"),
          "deadline": 0.5}, {}, None, "report", -signal.SIGSEGV, 1),
        ("exit 2 without a document",
         {"exe": script(work, "exit-2", "cat >/dev/null\nexit 2\n")}, {}, None,
         "report", 2, 1),
    ]
    if sanitized:
        print("a descriptor limit of 8: skipped, a sanitizer runtime cannot live at it")
    else:
        cases.append(("a descriptor limit of 8",
                      {"exe": wrap("nofile-8", "ulimit -n 8\nexec EXE \"$@\"\n")}, {}, None,
                      "fix_setup", 4, 1))
    with open(a_file + "-not", "w") as f:
        f.write("not a program\n")
    os.chmod(a_file + "-not", stat.S_IRWXU)
    if sanitized:
        print("no /proc: skipped, a sanitizer runtime cannot live without it")
    elif can_unshare_mounts():
        cases.append(("no /proc", {"exe": wrap("no-proc", "exec unshare -m sh -c 'mount -t tmpfs "
                                                "none /proc && exec \"$0\" \"$@\"' EXE \"$@\"\n")},
                      {}, None, "fix_setup", 4, 1))
    if can_unshare_mounts():
        # A full disk may have room on the next try: retried to the bound.
        cases.append(("a full TMPDIR",
                      {"exe": wrap("full-tmpdir", "exec unshare -m sh -c 'mount -t tmpfs -o size=4k "
                                   "none \"$1\" && TMPDIR=\"$1\" exec \"$0\" solve-json' EXE "
                                   + full + "\n")}, {}, None, "retry", 4, 2))
    else:
        print("no /proc, a full TMPDIR: skipped, unshare cannot make a mount namespace here")
    return cases


def run_outcome(exe, tmp, case):
    name, kwargs, env, change, action, status, attempts = case
    args = {"exe": exe, "points": SQUARE, "profile": "fast", "deadline": DEADLINE,
            "grace": 30.0, "attempts": 2, "backoff": 0.01}
    args.update(kwargs)
    original = solve_points.make_request

    def changed_request(*a):
        request = original(*a)
        if change:
            change(request)
        return request

    solve_points.make_request = changed_request
    try:
        with environment(**dict({"TMPDIR": tmp}, **env)):
            result = solve_points.solve(**args)
    finally:
        solve_points.make_request = original
    got = (result.get("action"), result.get("exit_status"), result.get("attempts"))
    if got != (action, status, attempts):
        return "%s with exit status %s after %s attempt(s) (%s), not %s with %s after %d" % (
            got + (result.get("reason"), action, status, attempts))
    if action == "use" and sorted(result["route"]) != list(range(len(args["points"]))):
        return "route %r is not a tour" % result["route"]
    return left_in(tmp)


def left_in(tmp):
    """A fault naming what is left in `tmp`, which is then emptied for the
    next case; None when nothing is."""
    left = sorted(os.listdir(tmp))
    for name in left:
        path = os.path.join(tmp, name)
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    return "left in TMPDIR: %s" % left if left else None


def run_example(args, tmp, stdin_text=None):
    return subprocess.run([sys.executable, EXAMPLE] + args, input=stdin_text, text=True,
                          capture_output=True, timeout=WAIT_SECONDS, env=dict(os.environ, TMPDIR=tmp))


def bad_points_cases(exe, tmp):
    for name, text in [("one number", "0 0\n3\n3 4\n"), ("three numbers", "0 0\n3 0 1\n3 4\n"),
                       ("not a number", "0 0\nx y\n3 4\n")]:
        done = run_example([exe], tmp, text)
        fault = None
        if done.returncode != 1 or done.stderr or '"action": "fix_request"' not in done.stdout:
            fault = "exit %d, stdout %r, stderr %r" % (done.returncode, done.stdout, done.stderr)
        yield "points line with " + name, fault


def interrupted(exe, work, tmp, signum):
    """The example stopped by `signum` mid-solve: it must end by that signal
    and leave no solver, worker or temporary file."""
    points = os.path.join(work, "points-10000")
    if not os.path.exists(points):
        rng = random.Random(1)
        with open(points, "w") as f:
            for _ in range(10000):
                f.write("%r %r\n" % (rng.uniform(0, 1e5), rng.uniform(0, 1e5)))
    # Keyboard signals at their default in the example, as in a terminal.
    caller = subprocess.Popen([sys.executable, EXAMPLE, exe, points, "--profile", "heavy",
                               "--deadline", str(DEADLINE)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=dict(os.environ, TMPDIR=tmp),
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    solver = []
    one_processor = len(os.sched_getaffinity(0)) < 2  # no worker is started then

    def solving():
        solver[:] = children(caller.pid)[:1]
        return solver and (children(solver[0]) or (one_processor and os.listdir(tmp)))

    fault = wait_for("no worker started", solving)
    if fault:
        caller.kill()
    else:
        caller.send_signal(signum)
    out, err = caller.communicate(timeout=WAIT_SECONDS)
    if fault:
        return fault
    if caller.returncode != -signum:
        return "the caller ended with %d, not by the signal" % caller.returncode
    if signum != signal.SIGKILL and (out or err):
        return "the caller wrote %r %r" % (out, err)
    fault = wait_for("solver or workers still alive", lambda: not session_alive(solver[0]))
    if fault:
        for pid in session_alive(solver[0]):
            os.kill(pid, signal.SIGKILL)
        return fault
    return left_in(tmp)


def main():
    if len(sys.argv) not in (2, 3) or sys.argv[2:] not in ([], ["--sanitized"]):
        sys.stderr.write("usage: example_caller.py EXE [--sanitized]\n")
        return 2
    exe = os.path.abspath(sys.argv[1])
    sanitized = sys.argv[2:] == ["--sanitized"]
    failures = 0

    def report(name, fault):
        nonlocal failures
        print("%s: %s" % (name, fault or "ok"), flush=True)
        failures += fault is not None

    # Every action the example names is one of the README's outcome table.
    with open(os.path.join(ROOT, "README.md")) as f:
        table_actions = set(re.findall(r"^\|.*\| `(\w+)` \|$", f.read(), re.M))
    report("actions of the README's outcome table",
           None if table_actions == set(solve_points.ACTIONS) else
           "table %s, example %s" % (sorted(table_actions), sorted(solve_points.ACTIONS)))

    work = tempfile.mkdtemp(prefix="example_caller_")
    try:
        tmp = os.path.join(work, "tmp")
        os.mkdir(tmp)
        for case in outcome_cases(exe, work, sanitized):
            report(case[0], run_outcome(exe, tmp, case))

        result = solve_points.solve(exe, SQUARE, "fast", deadline=DEADLINE)
        report("the whole caller", None if result.get("cost") == 14.472 else result)

        for name, fault in bad_points_cases(exe, tmp):
            report(name, fault)
        for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            report("caller stopped by %s mid-solve" % signal.Signals(signum).name,
                   interrupted(exe, work, tmp, signum))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
