#!/usr/bin/env python3
"""Where the time and memory of one "quelmar solve-json" go before the engine
starts. Runs a solve and samples the process tree every few milliseconds
through /proc (Linux only); prints per solve:

  wall s          the whole solve
  pre-engine s    start to the engine's first LKH request: the first moment
                  after the whole pool has answered its start-up (every worker
                  process blocked on its input at once) when a worker works
                  again (a polish request of the engine)
  pre %           pre-engine / wall
  own-setup s     start to the moment the first preprocessing file of the
                  request (TMPDIR/quelmar_tsp_request_{pid}_{k}.lkc/{hash})
                  exists ("kolvane" mode: the main process's own LKH set-up,
                  while the workers it started beforehand wait for that file;
                  hybrid mode: the first race variant's set-up)
  workers s       that moment to the whole pool idle: every worker process
                  blocked on its input with its LKH directory gone (a worker
                  waiting for the preprocessing file still has its directory)
  peak MB         the highest peak resident set of any process of the solve,
                  and per process (main first, then workers in start order)

The engine start is seen from outside, so it is approximate (one sampling
period, default 5 ms). Run it on a quiet machine; the load average is printed.

Cases (default "all"):
  matrix-fast   fnl4461 as an EXPLICIT request, fast profile, 2 LKH workers
  hybrid-bal    fnl4461 as points, balanced profile, hybrid mode (8 workers)
  kolvane-8     fnl4461 as points, balanced profile, "kolvane" mode, 8 workers

Example:
  python3 bench/startup_profile.py --exe build/release/quelmar [TSPLIB_DIR]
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
TICK = os.sysconf("SC_CLK_TCK")
PAGE_KB = os.sysconf("SC_PAGE_SIZE") // 1024


def read_stat(pid):
    """(state, cpu ticks, threads) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return rest[0], int(rest[11]) + int(rest[12]), int(rest[17])


def peak_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def is_worker(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return b"--lkh-worker" in f.read().split(b"\0")
    except OSError:
        return False


def temp_dir():
    """The solver's temporary directory (TMPDIR, else /tmp)."""
    return os.environ.get("TMPDIR") or "/tmp"


def entries(directory):
    try:
        return os.listdir(directory)
    except OSError:
        return []


def children(pid):
    """Child processes of every thread (the seed race starts workers from its own threads)."""
    out = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                out.extend(int(p) for p in f.read().split())
        except OSError:
            pass
    return sorted(set(out))


def profile(exe, request, period, pool_size):
    text = json.dumps(request, separators=(",", ":")).encode()
    tmp = temp_dir()
    start = time.monotonic()
    proc = subprocess.Popen([exe, "solve-json"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # Complete preprocessing files only, in the request's private directory:
    # not the ".tmp-" files they are written to, nor the ".claim" markers of
    # the processes that build them.
    cache_name = re.compile(r"quelmar_tsp_request_%d_\d+\.lkc$" % proc.pid)
    prep_name = re.compile(r"[0-9a-f]{16}$")
    # The request may be large: feed it between samples.
    os.set_blocking(proc.stdin.fileno(), False)
    pending = memoryview(text)
    peaks = {proc.pid: 0}
    order = [proc.pid]
    ticks = {}
    prepared = None
    all_idle = None
    engine = None
    while proc.poll() is None:
        if pending:
            try:
                n = os.write(proc.stdin.fileno(), pending)
                pending = pending[n:]
            except BlockingIOError:
                pass
            if not pending:
                proc.stdin.close()
        now = time.monotonic() - start
        kids = children(proc.pid)
        for pid in kids:
            if pid not in peaks:
                peaks[pid] = 0
                order.append(pid)
        for pid in [proc.pid] + kids:
            # Between fork and exec a child still shares the parent's pages and
            # its peak would read as the parent's.
            if pid != proc.pid and not is_worker(pid):
                continue
            kb = peak_kb(pid)
            if kb is not None:
                peaks[pid] = max(peaks[pid], kb)
        names = entries(tmp) if engine is None else []
        caches = [os.path.join(tmp, name) for name in names if cache_name.match(name)]
        if prepared is None and any(
            prep_name.match(name) for cache in caches for name in entries(cache)
        ):
            prepared = now
        if kids and engine is None:
            # Workers that still have their LKH directory are setting up.
            setting_up = set()
            for name in names:
                if name.startswith("quelmar_lkh_"):
                    setting_up.add(name.split("_")[2])
            idle = True
            busier = False
            for pid in kids:
                st = read_stat(pid)
                if st is None:
                    continue
                prev = ticks.get(pid)
                ticks[pid] = st[1]
                if prev is None or st[1] != prev or st[0] != "S" or str(pid) in setting_up:
                    idle = False
                if prev is not None and st[1] > prev:
                    busier = True
            if all_idle is None and idle and len(kids) == pool_size and prepared is not None:
                all_idle = now
            elif all_idle is not None and busier:
                engine = now
        time.sleep(period)
    wall = time.monotonic() - start
    out = proc.stdout.read()
    doc = json.loads(out) if out else {}
    return wall, prepared, all_idle, engine, peaks, order, doc


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tsplib", nargs="?", default=os.path.join(ROOT, "..", "shared", "tsplib"))
    parser.add_argument("--exe", default=os.path.join(ROOT, "build", "release", "quelmar"))
    parser.add_argument("--cases", default="all")
    parser.add_argument("--instance", default="fnl4461.tsp")
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--period", type=float, default=0.005, help="sampling period, s")
    args = parser.parse_args()
    path = os.path.join(tsplib_request.instance_dir(args.tsplib), args.instance)
    tsplib_request.executable(args.exe)
    cases = {
        "matrix-fast": ("explicit", "fast", "kolvane", 2),
        "hybrid-bal": ("points", "balanced", "hybrid_kolvane", 8),
        "kolvane-8": ("points", "balanced", "kolvane", 8),
    }
    chosen = list(cases) if args.cases == "all" else args.cases.split(",")
    print("load average: %.2f %.2f %.2f" % os.getloadavg())
    print("%-12s %8s %12s %6s %11s %9s %8s %12s  %s" %
          ("case", "wall s", "pre-engine s", "pre %", "own-setup s", "workers s", "peak MB",
           "cost", "per-process peak MB"))
    for name in chosen:
        form, prof, mode, lkh = cases[name]
        request = tsplib_request.make_request(path, form, prof, mode,
                                              runtime={"seed": 1, "workers": {"lkh": lkh}})
        for _ in range(args.repeat):
            wall, prepared, idle, engine, peaks, order, doc = profile(args.exe, request,
                                                                      args.period, lkh)
            pre = engine if engine is not None else float("nan")
            own = prepared if prepared is not None else float("nan")
            workers = (idle - prepared) if (idle is not None and prepared is not None) \
                else float("nan")
            status = doc.get("status")
            cost = doc.get("cost_scaled") if status == "success" else status
            per = " ".join("%.0f" % (peaks[p] / 1024.0) for p in order)
            print("%-12s %8.2f %12.2f %6.1f %11.2f %9.2f %8.0f %12s  %s" %
                  (name, wall, pre, 100.0 * pre / wall, own, workers,
                   max(peaks.values()) / 1024.0, cost, per), flush=True)
    print("load average: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    tsplib_request.run_main(main)
