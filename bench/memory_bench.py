#!/usr/bin/env python3
"""Peak memory of a solve: the resident memory summed over the solver and its
worker processes, sampled through /proc every few milliseconds, at its
highest. Solves one TSPLIB instance once per profile, with no worker process
("lkh": 0, the other counts "auto") and with the default workers ("auto"),
and prints the peak and the wall time of each. Linux only; a script to run by hand against a Release build.

Usage: memory_bench.py [--exe EXE] [--instance rl5915] [--form points|explicit] [DIR]
  DIR: the TSPLIB directory (default ../shared/tsplib beside the checkout)
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import session_procs  # noqa: E402
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def session_rss_kb(sid):
    return sum(rss for _, _, _, rss in session_procs.session_processes(sid))


def peak_of(exe, text):
    """(peak MB summed over the session, wall seconds, exit status)."""
    with tempfile.TemporaryDirectory() as tmpdir:
        proc = subprocess.Popen([exe, "solve-json"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True, env=dict(os.environ, TMPDIR=tmpdir))
        start = time.monotonic()
        proc.stdin.write(text)
        proc.stdin.close()
        peak = 0
        while proc.poll() is None:
            peak = max(peak, session_rss_kb(proc.pid))
            time.sleep(0.005)
        return peak / 1024, time.monotonic() - start, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--instance", default="rl5915")
    parser.add_argument("--form", default="points", choices=("points", "explicit"))
    args = parser.parse_args()
    path = os.path.join(args.dir, args.instance + ".tsp")
    if not os.path.isfile(path):
        sys.stderr.write("memory_bench.py: no instance %s\n" % path)
        return 1
    print("load average %.1f" % os.getloadavg()[0])
    print("%-10s %-8s %10s %8s %5s" % ("profile", "workers", "peak MB", "wall s", "exit"))
    for profile in ("fast", "balanced", "heavy"):
        for workers in ("none", "auto"):
            runtime = {"workers": {"lkh": 0}} if workers == "none" else None
            request = tsplib_request.make_request(path, args.form, profile, runtime=runtime)
            text = json.dumps(request, separators=(",", ":")).encode()
            peak, wall, status = peak_of(args.exe, text)
            print("%-10s %-8s %10.0f %8.1f %5d" % (profile, workers, peak, wall, status),
                  flush=True)
    return 0


if __name__ == "__main__":
    tsplib_request.run_main(main)
