#!/usr/bin/env python3
"""How long SIGTERM takes to end a solve: the grace a caller gives the solver
between its SIGTERM and a SIGKILL to the solve's process group.

Starts "quelmar solve-json" in a session of its own on 5,000 random points
("balanced", no time limit, the default workers, a private TMPDIR), sends
SIGTERM at one moment of the solve and prints, per case, the time from the
signal to the solver's exit and to the end of the last process of its
session (its workers), and whether it ended by SIGTERM with nothing left in
TMPDIR:

  set-up          as soon as the first worker process exists
  search          2 s after the start, while the search runs
  stopped worker  2 s after the start, with one worker stopped (SIGSTOP) first

Linux only (it watches the processes through /proc). Run it on a quiet
machine; the load average is printed.

Example:
  python3 bench/stop_time.py --exe build/release/quelmar --repeats 10
"""

import argparse
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_procs  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def request(nodes):
    rng = random.Random(1)
    points = [[rng.uniform(0, 1e5), rng.uniform(0, 1e5)] for _ in range(nodes)]
    return json.dumps({"schema_version": 1, "job_id": "stop", "profile": "balanced",
                       "problem": {"metric": "EXACT_2D", "points": points}}).encode()


def session_members(sid):
    """Live (not zombie) processes of session `sid`, each as (pid, ppid)."""
    return [(pid, ppid) for pid, ppid, state, _ in session_procs.session_processes(sid)
            if state != "Z"]


def workers_of(pid):
    return [p for p, parent in session_members(pid) if parent == pid]


def one_run(exe, text, case):
    """(seconds to the solver's exit, seconds to the session's end, clean)."""
    with tempfile.TemporaryDirectory() as tmpdir:
        env = dict(os.environ, TMPDIR=tmpdir)
        proc = subprocess.Popen([exe, "solve-json"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, env=env)
        start = time.monotonic()
        proc.stdin.write(text)
        proc.stdin.close()
        while not workers_of(proc.pid):
            if proc.poll() is not None:
                raise SystemExit("the solve ended before its workers started")
            time.sleep(0.001)
        if case != "set-up":
            time.sleep(max(0.0, start + 2.0 - time.monotonic()))
        if case == "stopped worker":
            os.kill(workers_of(proc.pid)[0], signal.SIGSTOP)
            time.sleep(0.05)
        if proc.poll() is not None:
            raise SystemExit("the solve ended before SIGTERM; use more nodes")
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait()
        exited = time.monotonic() - sent
        while session_members(proc.pid):
            time.sleep(0.001)
        gone = time.monotonic() - sent
        clean = proc.returncode == -signal.SIGTERM and not os.listdir(tmpdir)
        return exited, gone, clean


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--repeats", type=int, default=10)
    parser.add_argument("--nodes", type=int, default=5000)
    args = parser.parse_args()
    if not os.access(args.exe, os.X_OK):
        sys.stderr.write("no program at %s\n" % args.exe)
        return 1
    text = request(args.nodes)
    print("load average %.1f" % os.getloadavg()[0])
    print("%-15s %6s %22s %22s %s" % ("case", "runs", "solver exit s (min-max)",
                                      "session end s (min-max)", "clean"))
    for case in ("set-up", "search", "stopped worker"):
        runs = [one_run(args.exe, text, case) for _ in range(args.repeats)]
        exits = [r[0] for r in runs]
        ends = [r[1] for r in runs]
        print("%-15s %6d %10.3f - %-10.3f %10.3f - %-10.3f %d/%d" % (
            case, len(runs), min(exits), max(exits), min(ends), max(ends),
            sum(r[2] for r in runs), len(runs)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
