#!/usr/bin/env python3
"""What each profile costs and gives: solves a few public TSPLIB instances
once per profile and mode through "quelmar solve-json" and prints the wall
time and the gap to the known optimum. The README's profile table comes from
its output. A script to run by hand (build/release first), not a test.

Each instance goes as EXACT_2D points, as a caller with coordinates would
send it, with no time limit. "gap %" compares the returned tour, re-costed in
the instance's own rounded distances, with the TSPLIB optimum; "exact gap %"
compares cost_scaled / 1000 (what the solver optimised). The first lines give
the processor count and the load average before the first solve; each row
gives the 1-minute load average after its solve, since other work on the
machine stretches the wall times.

Example:
  python3 bench/profile_bench.py ../shared/tsplib
  python3 bench/profile_bench.py ../shared/tsplib --only pr1002 --runs fast:kolvane
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import solve_tsplib  # noqa: E402
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = ("fast:kolvane,balanced:kolvane,heavy:kolvane,"
        "fast:hybrid_kolvane,balanced:hybrid_kolvane,heavy:hybrid_kolvane")


def load_average():
    return os.getloadavg()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tsplib", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"),
                        help="the instance directory, with the optima in its README.md")
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--only", default="pr1002,fnl4461,rl5915",
                        help="instance names, without .tsp")
    parser.add_argument("--runs", default=RUNS, help="profile:mode pairs, in order")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=1200.0, help="seconds per solve")
    args = parser.parse_args()
    rows = solve_tsplib.instances(tsplib_request.instance_dir(args.tsplib))
    optima = {os.path.basename(name)[:-4]: (name, n, optimum) for name, n, optimum in rows}
    tsplib_request.executable(args.exe)
    names = [s for s in args.only.split(",") if s]
    for name in names:
        if name not in optima:
            raise tsplib_request.BenchError("%s is not a readable instance of %s" %
                                            (name, args.tsplib))
    runs = [tuple(pair.split(":", 1)) for pair in args.runs.split(",") if pair]

    print("processors: %d, load average before: %.1f, seed %d, one run each" %
          (len(os.sched_getaffinity(0)), load_average(), args.seed))
    print("%-10s %6s %-9s %-15s %8s %13s %8s %6s" %
          ("instance", "n", "profile", "mode", "wall s", "exact gap %", "gap %", "load"))
    for name in names:
        path, n, optimum = optima[name]
        _, kind, data = tsplib_request.read_tsplib(os.path.join(args.tsplib, path))
        for profile, mode in runs:
            request = tsplib_request.make_request(os.path.join(args.tsplib, path), "points",
                                                  profile, mode, runtime={"seed": args.seed})
            doc, wall, error = solve_tsplib.solve(args.exe, request, args.timeout)
            if doc is None:
                print("%-10s %6d %-9s %-15s %8.1f  %s" % (name, n, profile, mode, wall, error),
                      flush=True)
                continue
            exact = doc["cost_scaled"] / 1000.0
            own = tsplib_request.instance_tour_length(kind, data, doc["route_indices"])
            print("%-10s %6d %-9s %-15s %8.1f %13.3f %8.3f %6.1f" %
                  (name, n, profile, mode, wall, 100.0 * (exact - optimum) / optimum,
                   100.0 * (own - optimum) / optimum, load_average()), flush=True)


if __name__ == "__main__":
    tsplib_request.run_main(main)
