#!/usr/bin/env python3
"""Turns a TSPLIB file into a quelmar "solve-json" request.

Forms:
  explicit  an EXPLICIT request whose costs are the instance's own integer
            distances (TSPLIB's function of its EDGE_WEIGHT_TYPE: EUC_2D and
            EUC_3D rounded, CEIL_2D rounded up, ATT pseudo-Euclidean, GEO
            great-circle), scale 1, so "cost_scaled" is directly comparable
            with the TSPLIB optimum;
  points    an EXACT_2D / EXACT_3D request with the coordinates as they stand
            (costs are then exact distances times 1000, so the optimum only
            compares approximately); EUC_2D, EUC_3D, EXACT_2D and EXACT_3D
            only, as points cannot express the other types.

A file it cannot write as the same problem ends it with one line on
standard error and exit code 1: another TYPE, EDGE_WEIGHT_TYPE or format, a
section a request cannot carry (such as FIXED_EDGES_SECTION or TOUR_SECTION),
an asymmetric FULL_MATRIX, nodes with more or fewer coordinates than the
EDGE_WEIGHT_TYPE has axes, or node numbers that are not 1..n in some order
(nodes listed out of order are put in their numbers' order). An EXPLICIT file
asked for as points is written as its matrix, with a note on standard error.

Usage: tsplib_request.py FILE [--form explicit|points] [--profile fast]
                         [--mode kolvane|hybrid_kolvane] [--candidate-set-type T]
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys


class BenchError(Exception):
    """A failure a bench script reports as one line on standard error."""


def run_main(main):
    """Runs a bench script's main(): a missing file or directory, an instance
    it cannot write or an unreadable answer ends it with one line on standard
    error and exit code 1, not a traceback."""
    try:
        code = main()
    except (BenchError, OSError, ValueError, subprocess.SubprocessError) as e:
        sys.stderr.write("%s: error: %s\n" % (os.path.basename(sys.argv[0]), e))
        sys.exit(1)
    sys.exit(code or 0)


def instance_dir(path):
    """`path` when it is a directory; otherwise a BenchError naming it."""
    if not os.path.isdir(path):
        raise BenchError("no instance directory %s" % os.path.normpath(path))
    return path


def executable(path):
    """`path` when it is an executable file; otherwise a BenchError naming it."""
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise BenchError("no executable %s (build it first)" % os.path.normpath(path))
    return path


# The (row, col) pairs each EXPLICIT format fills, in order, for n nodes.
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
        raise BenchError("EDGE_WEIGHT_FORMAT %s is not supported" % fmt)


def nint(x):
    return int(math.floor(x + 0.5))


def _euc(a, b):
    return nint(math.dist(a, b))


def _ceil(a, b):
    return int(math.ceil(math.dist(a, b)))


def _att(a, b):
    """TSPLIB's pseudo-Euclidean distance: rounded up when rounding lost length."""
    r = math.sqrt(((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2) / 10.0)
    t = nint(r)
    return t + 1 if t < r else t


def _geo_radians(x):
    """TSPLIB's DDD.MM coordinate in radians, with its own value of pi."""
    degrees = int(x)
    return 3.141592 * (degrees + 5.0 * (x - degrees) / 3.0) / 180.0


def _geo(a, b):
    """TSPLIB's great-circle distance in km on the idealised sphere."""
    lat_a, lon_a = _geo_radians(a[0]), _geo_radians(a[1])
    lat_b, lon_b = _geo_radians(b[0]), _geo_radians(b[1])
    q1 = math.cos(lon_a - lon_b)
    q2 = math.cos(lat_a - lat_b)
    q3 = math.cos(lat_a + lat_b)
    c = 0.5 * ((1.0 + q1) * q2 - (1.0 - q1) * q3)
    return int(6378.388 * math.acos(max(-1.0, min(1.0, c))) + 1.0)


# The instance's own distance of each coordinate type it can write.
_DISTANCES = {"EUC_2D": _euc, "EUC_3D": _euc, "CEIL_2D": _ceil, "ATT": _att, "GEO": _geo,
              "EXACT_2D": math.dist, "EXACT_3D": math.dist}
# The types whose distances the solver's EXACT_2D / EXACT_3D points express.
_POINT_TYPES = ("EUC_2D", "EUC_3D", "EXACT_2D", "EXACT_3D")


def _explicit_matrix(path, header, weights, n):
    if "EDGE_WEIGHT_FORMAT" not in header:
        raise BenchError("%s: EDGE_WEIGHT_FORMAT is missing" % path)
    pairs = list(_format_pairs(header["EDGE_WEIGHT_FORMAT"].upper(), n))
    if len(weights) != len(pairs):
        raise BenchError("%s: expected %d weights, got %d" % (path, len(pairs), len(weights)))
    matrix = [[0] * n for _ in range(n)]
    for (i, j), w in zip(pairs, weights):
        matrix[i][j] = w
        matrix[j][i] = w
    if header["EDGE_WEIGHT_FORMAT"].upper() == "FULL_MATRIX":
        # Every entry was written twice above, the later one winning: an
        # asymmetric matrix would quietly become a symmetric one.
        for (i, j), w in zip(pairs, weights):
            if matrix[i][j] != w:
                raise BenchError("%s: FULL_MATRIX is not symmetric: entry (%d, %d) is %s, "
                                 "entry (%d, %d) is %s" % (path, i + 1, j + 1, _text(w),
                                                           j + 1, i + 1, _text(matrix[i][j])))
    return matrix


def _text(w):
    return str(int(w)) if float(w).is_integer() else str(w)


# The sections a request carries (DISPLAY_DATA_SECTION only draws the nodes).
# Any other (fixed edges, a tour, depots, demands, an edge list, ...) would
# change the problem or go unread: writing the request without it would
# quietly solve another problem.
_KNOWN_SECTIONS = ("NODE_COORD_SECTION", "EDGE_WEIGHT_SECTION", "DISPLAY_DATA_SECTION")


def _read_sections(path):
    """(header, coords, weights) of a TSPLIB file, coords as (node number
    text, coordinate tuple) in file order; a section a request cannot carry
    fails with a BenchError naming it."""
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
                if section not in _KNOWN_SECTIONS:
                    raise BenchError("%s: %s cannot be written in a request" % (path, section))
                continue
            m = header_line.match(line)
            if m:
                header[m.group(1)] = m.group(2).strip()
                section = None
                continue
            if section == "NODE_COORD_SECTION":
                fields = line.split()
                coords.append((fields[0], tuple(float(v) for v in fields[1:])))
            elif section == "EDGE_WEIGHT_SECTION":
                weights.extend(float(v) for v in line.split())
    return header, coords, weights


def read_tsplib(path):
    """Returns (name, kind, data): kind 'points' with (EDGE_WEIGHT_TYPE, list
    of coordinate tuples), or 'matrix' with ("EXPLICIT", n x n list). A file
    this script cannot write fails with a BenchError naming it."""
    try:
        header, coords, weights = _read_sections(path)
    except ValueError as e:
        raise BenchError("%s: %s" % (path, e)) from None
    for key in ("DIMENSION", "EDGE_WEIGHT_TYPE"):
        if key not in header:
            raise BenchError("%s: %s is missing" % (path, key))
    problem_type = header.get("TYPE", "TSP")
    if problem_type.split()[:1] != ["TSP"]:
        raise BenchError("%s: TYPE %s is not a symmetric TSP" % (path, problem_type))
    n = int(header["DIMENSION"])
    kind = header["EDGE_WEIGHT_TYPE"].upper()
    name = header.get("NAME", "unnamed")
    if kind == "EXPLICIT":
        return name, "matrix", (kind, _explicit_matrix(path, header, weights, n))
    if kind not in _DISTANCES:
        raise BenchError("%s: EDGE_WEIGHT_TYPE %s is not supported" % (path, kind))
    if len(coords) != n:
        raise BenchError("%s: expected %d coordinates, got %d" % (path, n, len(coords)))
    return name, "points", (kind, _ordered_points(path, kind, coords))


def _ordered_points(path, kind, coords):
    """The coordinate tuples indexed by node number - 1. Node numbers that
    are not 1..n in some order, or a node with another count of coordinates
    than the type's axes, fail with a BenchError: taking them as they stand
    would write another problem."""
    axes = 3 if kind.endswith("_3D") else 2
    n = len(coords)
    ordered = [None] * n
    for number, point in coords:
        try:
            index = int(number) - 1
        except ValueError:
            index = -1
        if not 0 <= index < n:
            raise BenchError("%s: node number %s is not in 1..%d" % (path, number, n))
        if ordered[index] is not None:
            raise BenchError("%s: node number %s appears twice" % (path, number))
        if len(point) != axes:
            raise BenchError("%s: node %s has %d coordinates; %s has %d" %
                             (path, number, len(point), kind, axes))
        ordered[index] = point
    return ordered


def instance_distance(kind):
    """The instance's own distance between two points: TSPLIB's function of
    its EDGE_WEIGHT_TYPE (EXACT: the exact length)."""
    return _DISTANCES[kind]


def instance_matrix(kind, coords):
    """The instance's own integer distances, with a zero diagonal (GEO's
    function gives 1 for a node and itself)."""
    d = instance_distance(kind)
    return [[0 if i == j else d(a, b) for j, b in enumerate(coords)]
            for i, a in enumerate(coords)]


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
    elif data[0] not in _POINT_TYPES:
        raise BenchError("%s: EDGE_WEIGHT_TYPE %s cannot be written as points "
                         "(use --form explicit)" % (path, data[0]))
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
    request = make_request(args.file, args.form, args.profile, args.mode,
                           args.candidate_set_type)
    if args.form == "points" and "points" not in request["problem"]:
        sys.stderr.write("%s: note: %s has EXPLICIT weights: written as a matrix, not points\n" %
                         (os.path.basename(sys.argv[0]), args.file))
    json.dump(request, sys.stdout, separators=(",", ":"))
    sys.stdout.write("\n")


if __name__ == "__main__":
    run_main(main)
