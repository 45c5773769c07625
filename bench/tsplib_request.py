#!/usr/bin/env python3
"""Turns a TSPLIB file into a quelmar "solve-json" request.

Forms:
  explicit  an EXPLICIT request whose costs are the instance's own integer
            distances (EUC_2D: Euclidean distance rounded to the nearest
            integer), scale 1, so "cost_scaled" is directly comparable with the
            TSPLIB optimum;
  points    an EXACT_2D / EXACT_3D request with the coordinates as they stand
            (CEIL_2D instances too, which the solver does not read itself)
            (costs are then exact distances times 1000, so the optimum only
            compares approximately).

Usage: tsplib_request.py FILE [--form explicit|points] [--profile fast]
                         [--mode kolvane|hybrid_kolvane] [--candidate-set-type T]
"""

import argparse
import json
import math
import re
import sys

# Number of weights of each EXPLICIT format for n nodes, and the (row, col)
# pairs they fill in order.
def _format_pairs(fmt, n):
    if fmt == "FULL_MATRIX":
        for i in range(n):
            for j in range(n):
                yield i, j
    elif fmt == "UPPER_ROW" or fmt == "LOWER_COL":
        for i in range(n):
            for j in range(i + 1, n):
                yield i, j
    elif fmt == "LOWER_ROW" or fmt == "UPPER_COL":
        for i in range(n):
            for j in range(i):
                yield i, j
    elif fmt == "UPPER_DIAG_ROW" or fmt == "LOWER_DIAG_COL":
        for i in range(n):
            for j in range(i, n):
                yield i, j
    elif fmt == "LOWER_DIAG_ROW" or fmt == "UPPER_DIAG_COL":
        for i in range(n):
            for j in range(i + 1):
                yield i, j
    else:
        raise ValueError("unsupported EDGE_WEIGHT_FORMAT " + fmt)


def read_tsplib(path):
    """Returns (name, kind, data): kind 'points' with a list of coordinate
    tuples and the EDGE_WEIGHT_TYPE, or 'matrix' with an n x n list."""
    header = {}
    section = None
    coords = []
    weights = []
    header_line = re.compile(r"^([A-Z_]+)\s*:(.*)$")
    section_line = re.compile(r"^([A-Z_]+_SECTION)\s*:?\s*$")
    with open(path) as f:
        for raw in f:
            line = raw.strip()
            if not line:
                continue
            if line == "EOF":
                break
            m = section_line.match(line)
            if m:
                section = m.group(1)
                continue
            m = header_line.match(line)
            if m:
                header[m.group(1)] = m.group(2).strip()
                section = None
                continue
            if section == "NODE_COORD_SECTION":
                coords.append(tuple(float(v) for v in line.split()[1:]))
            elif section == "EDGE_WEIGHT_SECTION":
                weights.extend(float(v) for v in line.split())
    n = int(header["DIMENSION"])
    kind = header["EDGE_WEIGHT_TYPE"].upper()
    name = header.get("NAME", "unnamed")
    if kind == "EXPLICIT":
        fmt = header["EDGE_WEIGHT_FORMAT"].upper()
        matrix = [[0] * n for _ in range(n)]
        it = iter(weights)
        for i, j in _format_pairs(fmt, n):
            w = next(it)
            matrix[i][j] = w
            matrix[j][i] = w
        return name, "matrix", (kind, matrix)
    if kind not in ("EUC_2D", "EXACT_2D", "EUC_3D", "EXACT_3D", "CEIL_2D"):
        raise ValueError("unsupported EDGE_WEIGHT_TYPE " + kind)
    if len(coords) != n:
        raise ValueError("expected %d coordinates, got %d" % (n, len(coords)))
    return name, "points", (kind, coords)


def nint(x):
    return int(math.floor(x + 0.5))


def instance_distance(kind):
    """The instance's own distance between two points (EUC: rounded, CEIL:
    rounded up, EXACT: the exact length)."""
    if kind.startswith("EUC"):
        return lambda a, b: nint(math.dist(a, b))
    if kind == "CEIL_2D":
        return lambda a, b: int(math.ceil(math.dist(a, b)))
    return math.dist


def instance_matrix(kind, coords):
    """The instance's own integer distances (EUC: rounded, CEIL: rounded up)."""
    d = instance_distance(kind)
    return [[d(a, b) for b in coords] for a in coords]


def instance_tour_length(kind, data, route):
    """The length of a tour (node indices) in the instance's own distances;
    `kind` and `data` as read_tsplib returns them."""
    n = len(route)
    if kind == "matrix":
        matrix = data[1]
        return sum(matrix[route[i]][route[(i + 1) % n]] for i in range(n))
    d = instance_distance(data[0])
    coords = data[1]
    return sum(d(coords[route[i]], coords[route[(i + 1) % n]]) for i in range(n))


def make_request(path, form="explicit", profile="fast", mode="kolvane",
                 candidate_set_type=None, job_id=None, runtime=None):
    name, kind, data = read_tsplib(path)
    if kind == "matrix":
        problem = {"metric": "EXPLICIT", "scale": 1,
                   "costs": [[int(w) if float(w).is_integer() else w for w in row]
                             for row in data[1]]}
    elif form == "explicit":
        problem = {"metric": "EXPLICIT", "scale": 1,
                   "costs": instance_matrix(data[0], data[1])}
    else:
        dims = len(data[1][0])
        problem = {"metric": "EXACT_3D" if dims == 3 else "EXACT_2D",
                   "points": [list(p) for p in data[1]]}
    request = {"schema_version": 1, "job_id": job_id or name, "problem": problem,
               "profile": profile, "solver_mode": mode}
    if candidate_set_type:
        request["candidate_set_type"] = candidate_set_type
    if runtime:
        request["runtime"] = runtime
    return request


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file")
    parser.add_argument("--form", choices=["explicit", "points"], default="explicit")
    parser.add_argument("--profile", default="fast")
    parser.add_argument("--mode", default="kolvane")
    parser.add_argument("--candidate-set-type")
    args = parser.parse_args()
    json.dump(make_request(args.file, args.form, args.profile, args.mode,
                           args.candidate_set_type), sys.stdout, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
