#!/usr/bin/env python3
"""Memory and time of "solve-json" on large requests. A script to run by hand
against a Release build, not a test; figures vary with the machine's load.

  decode   peak resident memory of decoding a matrix request made from a TSPLIB
           instance (default pr1002, its own integer distances): the request
           names an unknown profile, so the program stops right after decoding
           (the answer is that profile's error document);
  solve    wall time and peak memory of the same request solved (fast profile,
           max_seconds 1, no LKH workers);
  points   wall time and peak memory of uniform random 2-D point requests
           (fast profile, max_seconds 1, no LKH workers), one per size.

Usage:
  request_scale_bench.py EXE [--tsplib DIR] [--instance pr1002]
                         [--sizes 100000,200000,400000,1000000] [--skip decode,solve,points]
Peak memory is read with /usr/bin/time (Debian package "time").
"""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tsplib_request  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNTIME = {"max_seconds": 1, "workers": {"lkh": 0}}


def run(exe, request_path):
    """(wall seconds, CPU seconds, peak KiB, exit code, first 160 bytes of the answer).
    CPU time (user + system) says more than wall time on a loaded machine."""
    with open(request_path, "rb") as stdin:
        p = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", exe, "solve-json"],
                           stdin=stdin, capture_output=True)
    wall, user, system, peak = p.stderr.decode().strip().splitlines()[-1].split()
    return (float(wall), float(user) + float(system), int(peak), p.returncode,
            p.stdout[:160].decode("utf-8", "replace"))


def write_request(directory, name, request):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        json.dump(request, f, separators=(",", ":"))
    return path


def random_points(n, seed=19):
    rng = random.Random(seed)
    return [[round(rng.uniform(0, 1e6), 3), round(rng.uniform(0, 1e6), 3)] for _ in range(n)]


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("exe")
    parser.add_argument("--tsplib", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--instance", default="pr1002")
    parser.add_argument("--sizes", default="100000,200000,400000,1000000")
    parser.add_argument("--skip", default="")
    args = parser.parse_args()
    tsplib_request.executable(args.exe)
    skip = set(filter(None, args.skip.split(",")))
    with tempfile.TemporaryDirectory() as tmp:
        if "decode" not in skip or "solve" not in skip:
            path = os.path.join(tsplib_request.instance_dir(args.tsplib), args.instance + ".tsp")
            request = tsplib_request.make_request(path, form="explicit", runtime=RUNTIME)
            solve_path = write_request(tmp, "solve.json", request)
            size = os.path.getsize(solve_path)
            if "decode" not in skip:
                request["profile"] = "no such profile"
                decode_path = write_request(tmp, "decode.json", request)
                wall, cpu, peak, code, out = run(args.exe, decode_path)
                print(f"decode {args.instance} matrix ({size / 1e6:.1f} MB of text): "
                      f"peak {peak / 1024:.1f} MiB, {wall:.2f} s wall, {cpu:.2f} s CPU, "
                      f"exit {code}")
            if "solve" not in skip:
                wall, cpu, peak, code, out = run(args.exe, solve_path)
                print(f"solve  {args.instance} matrix fast: {wall:.2f} s wall, {cpu:.2f} s CPU, "
                      f"peak {peak / 1024:.1f} MiB, exit {code}")
        if "points" not in skip:
            for n in (int(s) for s in args.sizes.split(",") if s):
                request = {"schema_version": 1, "job_id": f"uniform{n}", "profile": "fast",
                           "problem": {"metric": "EXACT_2D", "points": random_points(n)},
                           "runtime": RUNTIME}
                path = write_request(tmp, f"points{n}.json", request)
                wall, cpu, peak, code, out = run(args.exe, path)
                print(f"points {n:>8} fast max_seconds 1: {wall:.2f} s wall, {cpu:.2f} s CPU, "
                      f"peak {peak / 1024:.1f} MiB, exit {code}", flush=True)
                if code != 0:
                    print("  " + out)
    return 0


if __name__ == "__main__":
    tsplib_request.run_main(main)
