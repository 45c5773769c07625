#!/usr/bin/env python3
"""Solves the public TSPLIB instances through "quelmar solve-json" and prints,
per instance and profile, n, the cost, the gap to the known optimum in percent
and the wall time. A script to run by hand (build/release first), not a test.

Instances are those the README of the TSPLIB folder marks "reads: yes"; each is
sent as an explicit request of the instance's own integer distances, so the
cost compares exactly with the optimum (--form points sends coordinates
instead, and the gap is then against cost / 1000).

Example:
  python3 bench/solve_tsplib.py --max-n 1000 --profiles fast,balanced
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def instances(tsplib_dir):
    """(file, n, optimum) of every readable instance in the README table."""
    rows = []
    row = re.compile(r"^\|\s*([^|]+?)\s*\|\s*(\d+)\s*\|[^|]*\|[^|]*\|[^|]*\|\s*(yes[^|]*|no[^|]*)\|"
                     r"\s*(\d+)\s*\|")
    with open(os.path.join(tsplib_dir, "README.md")) as f:
        for line in f:
            m = row.match(line)
            if m and m.group(3).strip() == "yes":
                rows.append((m.group(1), int(m.group(2)), int(m.group(4))))
    return rows


def solve(exe, request, timeout):
    text = json.dumps(request, separators=(",", ":"))
    start = time.monotonic()
    try:
        run = subprocess.run([exe, "solve-json"], input=text.encode(), capture_output=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, time.monotonic() - start, "timeout"
    wall = time.monotonic() - start
    try:
        doc = json.loads(run.stdout)
    except ValueError:
        return None, wall, "no document (exit %d)" % run.returncode
    if doc.get("status") != "success":
        return None, wall, doc.get("error", {}).get("message", "error")
    return doc, wall, None


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--tsplib", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--min-n", type=int, default=0)
    parser.add_argument("--max-n", type=int, default=1000)
    parser.add_argument("--profiles", default="fast,balanced,heavy")
    parser.add_argument("--modes", default="kolvane,hybrid_kolvane")
    parser.add_argument("--only", default="", help="comma-separated file names (e.g. kroA100.tsp)")
    parser.add_argument("--form", choices=["explicit", "points"], default="explicit")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--max-seconds", type=float, help="runtime.max_seconds of each request")
    parser.add_argument("--timeout", type=float, default=1800.0, help="seconds per solve")
    args = parser.parse_args()
    rows = instances(tsplib_request.instance_dir(args.tsplib))
    tsplib_request.executable(args.exe)

    only = {s for s in args.only.split(",") if s}
    chosen = [r for r in rows
              if args.min_n <= r[1] <= args.max_n and (not only or r[0] in only
                                                        or os.path.basename(r[0]) in only)]
    chosen.sort(key=lambda r: (r[1], r[0]))
    profiles = [p for p in args.profiles.split(",") if p]
    modes = [m for m in args.modes.split(",") if m]

    print("%-28s %6s %-8s %-15s %12s %12s %8s %9s" %
          ("instance", "n", "profile", "mode", "cost", "optimum", "gap %", "wall s"))
    totals = {}
    for name, n, optimum in chosen:
        path = os.path.join(args.tsplib, name)
        for profile in profiles:
            for mode in modes:
                runtime = {"seed": args.seed}
                if args.max_seconds:
                    runtime["max_seconds"] = args.max_seconds
                request = tsplib_request.make_request(path, args.form, profile, mode,
                                                      runtime=runtime)
                doc, wall, error = solve(args.exe, request, args.timeout)
                if doc is None:
                    print("%-28s %6d %-8s %-15s %s" % (name, n, profile, mode, error))
                    continue
                cost = doc["cost_scaled"]
                if args.form == "points" and request["problem"]["metric"] != "EXPLICIT":
                    cost = cost / 1000.0
                gap = 100.0 * (cost - optimum) / optimum
                print("%-28s %6d %-8s %-15s %12s %12d %8.3f %9.2f" %
                      (name, n, profile, mode, cost, optimum, gap, wall), flush=True)
                t = totals.setdefault((profile, mode), [0, 0.0, 0.0, 0])
                t[0] += 1
                t[1] += gap
                t[2] += wall
                t[3] += 1 if gap <= 1e-9 else 0
    print()
    print("%-8s %-15s %6s %10s %10s %9s" % ("profile", "mode", "solved", "mean gap", "optimal",
                                            "wall s"))
    for (profile, mode), (count, gap, wall, optimal) in sorted(totals.items()):
        print("%-8s %-15s %6d %10.3f %10d %9.1f" % (profile, mode, count, gap / count, optimal,
                                                   wall))


if __name__ == "__main__":
    tsplib_request.run_main(main)
