#!/usr/bin/env python3
"""What a result that repeats on any machine costs: one TSPLIB instance solved
as points, once with the profile's step limits and once with every limit of
overrides.lkh_cooperation.limits at 600000 ms (no step reaches it), printing
the wall time and "cost_scaled" of each. A script to run by hand against a
Release build; the wall times vary with the machine's load, which is printed.

Usage: repeatable_cost.py [--exe EXE] [--instance rl5915] [--profile fast] [DIR]
  DIR: the TSPLIB directory (default ../shared/tsplib beside the checkout)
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
LIMITS = ("seed_ms", "scout_ms", "intensify_ms", "kick_ms", "final_polish_ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--instance", default="rl5915")
    parser.add_argument("--profile", default="fast")
    args = parser.parse_args()
    tsplib_request.executable(args.exe)
    path = os.path.join(tsplib_request.instance_dir(args.dir), args.instance + ".tsp")
    print("%-20s %8s %14s %6s" % ("limits", "wall s", "cost_scaled", "load"))
    for raised in (False, True):
        request = tsplib_request.make_request(path, "points", args.profile)
        if raised:
            request["overrides"] = {"lkh_cooperation": {"limits": {k: 600000 for k in LIMITS}}}
        start = time.monotonic()
        done = subprocess.run([args.exe, "solve-json"], input=json.dumps(request).encode(),
                              capture_output=True, check=True)
        wall = time.monotonic() - start
        print("%-20s %8.1f %14d %6.1f" % ("600000 ms" if raised else "the profile's", wall,
                                          json.loads(done.stdout)["cost_scaled"],
                                          os.getloadavg()[0]), flush=True)
    return 0


if __name__ == "__main__":
    tsplib_request.run_main(main)
