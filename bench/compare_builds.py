#!/usr/bin/env python3
"""Differential check of two builds: the same requests through both, with
every LKH step limit raised to 600000 ms and no max_seconds, so that no clock
cuts a step and the answer depends only on the request. A change that should
only make the solver faster must give the same route, cost and search
counters ("stats_" keys); the script prints, per instance and mode, whether
they agree and both wall times. A script to run by hand, not a test.

Instances are TSPLIB files (--only) in the directory given as the first
argument (default ../shared/tsplib); they go as point requests (EXACT_2D).

Example:
  python3 bench/compare_builds.py ../shared/tsplib --before old/quelmar \\
      --after build/release/quelmar --only pr1002.tsp,pr2392.tsp --iterations 16
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UNBOUNDED_MS = 600000


def run(exe, text, timeout):
    start = time.monotonic()
    out = subprocess.run([exe, "solve-json"], input=text.encode(), capture_output=True,
                         timeout=timeout)
    wall = time.monotonic() - start
    try:
        return json.loads(out.stdout), wall
    except ValueError:
        return {"status": "no document", "exit": out.returncode}, wall


def stats(doc):
    d = doc.get("diagnostics", {})
    return {k: v for k, v in d.items() if k.startswith("stats_")}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tsplib", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--only", default="pr1002.tsp,pr2392.tsp")
    parser.add_argument("--profile", default="balanced")
    parser.add_argument("--modes", default="kolvane,hybrid_kolvane")
    parser.add_argument("--iterations", type=int, help="overrides.kolvane.iterations")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--lkh-workers", help="runtime.workers.lkh (1 makes one worker serve "
                        "every polish, so no counter depends on which worker took a request)")
    parser.add_argument("--timeout", type=float, default=3600.0)
    args = parser.parse_args()
    tsplib_request.instance_dir(args.tsplib)
    tsplib_request.executable(args.before)
    tsplib_request.executable(args.after)

    limits = {k: UNBOUNDED_MS for k in
              ("seed_ms", "scout_ms", "intensify_ms", "kick_ms", "final_polish_ms")}
    overrides = {"lkh_cooperation": {"limits": limits}}
    if args.iterations:
        overrides["kolvane"] = {"iterations": args.iterations,
                                "no_improvement_limit": max(1, args.iterations // 4)}
    print("%-14s %-15s %-9s %14s %14s %9s %9s" %
          ("instance", "mode", "same", "cost before", "cost after", "before s", "after s"))
    failures = 0
    for name in [s for s in args.only.split(",") if s]:
        for mode in [m for m in args.modes.split(",") if m]:
            runtime = {"seed": args.seed}
            if args.lkh_workers:
                runtime["workers"] = {"lkh": int(args.lkh_workers)}
            request = tsplib_request.make_request(os.path.join(args.tsplib, name), "points",
                                                  args.profile, mode, runtime=runtime)
            request["overrides"] = overrides
            text = json.dumps(request, separators=(",", ":"))
            a, wall_a = run(args.before, text, args.timeout)
            b, wall_b = run(args.after, text, args.timeout)
            same = (a.get("status") == "success" and
                    a.get("route_indices") == b.get("route_indices") and
                    a.get("cost_scaled") == b.get("cost_scaled") and stats(a) == stats(b))
            failures += 0 if same else 1
            print("%-14s %-15s %-9s %14s %14s %9.2f %9.2f" %
                  (name, mode, "yes" if same else "NO", a.get("cost_scaled"),
                   b.get("cost_scaled"), wall_a, wall_b), flush=True)
            if not same:
                sa, sb = stats(a), stats(b)
                for key in sorted(set(sa) | set(sb)):
                    if sa.get(key) != sb.get(key):
                        print("    %s: %s -> %s" % (key, sa.get(key), sb.get(key)))
    return 1 if failures else 0


if __name__ == "__main__":
    tsplib_request.run_main(main)
