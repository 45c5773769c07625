#!/usr/bin/env python3
"""Time to quality: the whole solver against one run of its own Lin-Kernighan
library, side by side on the same instances.

Per instance it runs, one after the other:
  single   one "--lkh-worker" process (one core) asked over the worker
           protocol for one seed tour: one LK run of --trials trials (default
           n) from the problem as the solver itself would write it;
  kolvane  "quelmar solve-json" in "kolvane" mode;
  hybrid   "quelmar solve-json" in "hybrid_kolvane" mode;
and prints the cost, the gap to the known optimum in percent, the gap of the
same tour in the instance's own distances, the wall time and the CPU time of
the process tree ((user + sys) / wall shows how busy the cores were). The solver runs use --profile (default balanced) and, when given,
--max-seconds. A script to run by hand on a quiet machine (build/release
first), not a test.

Instances are the TSPLIB files named with --only (default pr1002, pr2392,
fnl4461, d18512) in the directory given as the first argument (default
../shared/tsplib, with the optimum read from its README). Point instances go
as EXACT_2D / EXACT_3D coordinates (--form points, the default; costs are the
exact lengths times 1000, so the gap compares cost / 1000 with the optimum),
or as the instance's own integer distances (--form explicit, small n only;
the only form for ATT, GEO and CEIL_2D instances).
The optimum is that of the instance's own distances (EUC_2D rounds every
edge), and a tour's exact length can lie well above or below its rounded one:
fnl4461's near-optimal tours are 0.13% longer in exact lengths. So "own gap"
is the gap to compare with the optimum; "gap" is what the solver optimised.

A hybrid solve's gap depends on its runtime seed (pr1002 reaches the optimum
with seed 1 but not with 2-4; rl5915 spans 0.04-0.16%), and a little on the
order in which the pool finishes its steps.
--repeats K runs every instance and mode K times, with runtime seeds --seed,
--seed + 1, ..., and a last row per mode gives the mean over all its rows.

Example:
  python3 bench/time_to_quality.py ../shared/tsplib --only d18512.tsp \\
      --modes hybrid --max-seconds 60
"""

import argparse
import json
import os
import re
import resource
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import solve_tsplib  # noqa: E402
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_ONLY = "pr1002.tsp,pr2392.tsp,fnl4461.tsp,d18512.tsp"
# The seed race uses ALPHA candidates up to this many nodes, POPMUSIC above.
ALPHA_MAX_DIMENSION = 10000


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def fixed17(v):
    return "%.17f" % v


def problem_text(problem):
    """The TSPLIB text the solver writes for a request's problem."""
    lines = ["NAME: quelmar_json_request", "TYPE: TSP"]
    if problem["metric"] == "EXPLICIT":
        rows = problem["costs"]
        lines += ["DIMENSION: %d" % len(rows), "EDGE_WEIGHT_TYPE: EXPLICIT",
                  "SCALE: %d" % problem.get("scale", 1), "EDGE_WEIGHT_FORMAT: FULL_MATRIX",
                  "EDGE_WEIGHT_SECTION"]
        lines += [" ".join(fixed17(float(w)) for w in row) for row in rows]
    else:
        points = problem["points"]
        lines += ["DIMENSION: %d" % len(points), "EDGE_WEIGHT_TYPE: %s" % problem["metric"],
                  "SCALE: 1000", "NODE_COORD_SECTION"]
        lines += ["%d %s" % (i + 1, " ".join(fixed17(float(c)) for c in p))
                  for i, p in enumerate(points)]
    lines.append("EOF")
    return "\n".join(lines) + "\n"


def read_exact(stream, count):
    data = b""
    while len(data) < count:
        chunk = stream.read(count - len(data))
        if not chunk:
            raise EOFError("worker closed its output")
        data += chunk
    return data


def read_failure(stream):
    (length,) = struct.unpack("<I", read_exact(stream, 4))
    return read_exact(stream, length).decode("utf-8", "replace")


def single_run(exe, problem, n, trials, seed, candidate_type, timeout):
    """One worker, one seed request: (cost, route, wall seconds, cpu seconds, error)."""
    with tempfile.NamedTemporaryFile("w", suffix=".tsp", delete=False) as f:
        f.write(problem_text(problem))
        path = f.name
    args = [exe, "--lkh-worker", "--problem", path, "--candidate-set-type", candidate_type,
            "--runs", "1", "--max-trials", str(trials), "--seed", str(seed)]
    cpu0 = children_cpu()
    start = time.monotonic()
    worker = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        status = read_exact(worker.stdout, 1)
        if status != b"\x00":
            return None, None, time.monotonic() - start, 0.0, read_failure(worker.stdout)
        (dimension,) = struct.unpack("<I", read_exact(worker.stdout, 4))
        if dimension != n:
            return None, None, time.monotonic() - start, 0.0, "worker dimension %d" % dimension
        worker.stdin.write(b"\x02" + struct.pack("<Q", 0))
        worker.stdin.flush()
        status = read_exact(worker.stdout, 1)
        if status != b"\x00":
            return None, None, time.monotonic() - start, 0.0, read_failure(worker.stdout)
        cost, length = struct.unpack("<QI", read_exact(worker.stdout, 12))
        route = list(struct.unpack("<%dI" % length, read_exact(worker.stdout, 4 * length)))
        wall = time.monotonic() - start
        worker.stdin.write(b"\xff")
        worker.stdin.close()
        worker.wait(timeout=timeout)
        return cost, route, wall, children_cpu() - cpu0, None
    except EOFError as e:
        return None, None, time.monotonic() - start, 0.0, str(e)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
        os.unlink(path)


def known_optima(tsplib_dir):
    """{file: (n, optimum)} of every instance in the README table, also those
    the solver does not read as files (ATT, GEO and CEIL_2D go as matrices)."""
    rows = {}
    row = re.compile(r"^\|\s*([^|]+?\.tsp)\s*\|\s*(\d+)\s*\|.*\|\s*(\d+)\s*\|\s*$")
    with open(os.path.join(tsplib_dir, "README.md")) as f:
        for line in f:
            m = row.match(line)
            if m:
                rows[m.group(1)] = (int(m.group(2)), int(m.group(3)))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tsplib", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--only", default=DEFAULT_ONLY, help="comma-separated file names")
    parser.add_argument("--profile", default="balanced")
    parser.add_argument("--modes", default="single,kolvane,hybrid",
                        help="any of single, kolvane, hybrid")
    parser.add_argument("--form", choices=["explicit", "points"], default="points")
    parser.add_argument("--trials", type=int, help="trials of the single run (default n)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=1,
                        help="runs per instance and mode, with seeds --seed, --seed + 1, ...")
    parser.add_argument("--max-seconds", type=float, help="runtime.max_seconds of the solves")
    parser.add_argument("--timeout", type=float, default=3600.0, help="seconds per run")
    args = parser.parse_args()
    optimum = known_optima(tsplib_request.instance_dir(args.tsplib))
    tsplib_request.executable(args.exe)
    modes = [m for m in args.modes.split(",") if m]
    print("%-14s %6s %-8s %14s %12s %8s %10s %9s %9s %6s" %
          ("instance", "n", "run", "cost", "optimum", "gap %", "own gap %", "wall s", "cpu s",
           "cpu/w"))
    totals = {}  # mode -> [gap sum, own gap sum, wall sum, count]
    for name in [s for s in args.only.split(",") if s]:
        if name not in optimum:
            print("%-14s not an instance of %s" % (name, args.tsplib))
            continue
        n, opt = optimum[name]
        path = os.path.join(args.tsplib, name)
        _, kind, data = tsplib_request.read_tsplib(path)
        base = tsplib_request.make_request(path, args.form, args.profile, "kolvane")
        problem = base["problem"]
        divisor = 1000.0 if problem["metric"] != "EXPLICIT" else float(problem.get("scale", 1))
        for repeat in range(args.repeats):
            seed = args.seed + repeat
            runtime = {"seed": seed}
            if args.max_seconds:
                runtime["max_seconds"] = args.max_seconds
            for mode in modes:
                if mode == "single":
                    candidate_type = "ALPHA" if n <= ALPHA_MAX_DIMENSION else "POPMUSIC"
                    cost, route, wall, cpu, error = single_run(args.exe, problem, n,
                                                               args.trials or n, seed,
                                                               candidate_type, args.timeout)
                else:
                    request = dict(base, runtime=runtime)
                    request["solver_mode"] = "hybrid_kolvane" if mode == "hybrid" else "kolvane"
                    cpu0 = children_cpu()
                    doc, wall, error = solve_tsplib.solve(args.exe, request, args.timeout)
                    cpu = children_cpu() - cpu0
                    cost = doc["cost_scaled"] if doc else None
                    route = doc["route_indices"] if doc else None
                if cost is None:
                    print("%-14s %6d %-8s %s" % (name, n, mode, error), flush=True)
                    continue
                gap = 100.0 * (cost / divisor - opt) / opt
                own = tsplib_request.instance_tour_length(kind, data, route)
                own_gap = 100.0 * (own - opt) / opt
                total = totals.setdefault(mode, [0.0, 0.0, 0.0, 0])
                total[0] += gap
                total[1] += own_gap
                total[2] += wall
                total[3] += 1
                print("%-14s %6d %-8s %14d %12d %8.3f %10.3f %9.2f %9.2f %6.2f" %
                      (name, n, mode, cost, opt, gap, own_gap, wall, cpu,
                       cpu / wall if wall > 0 else 0.0), flush=True)
    # The mean over every row of a mode: over the instances, and the repeats.
    for mode in modes:
        if mode in totals and totals[mode][3] > 1:
            gap, own_gap, wall, count = totals[mode]
            print("%-14s %6s %-8s %14s %12s %8.3f %10.3f %9.2f" %
                  ("mean of %d" % count, "", mode, "", "", gap / count, own_gap / count,
                   wall / count), flush=True)

if __name__ == "__main__":
    tsplib_request.run_main(main)
