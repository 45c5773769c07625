#!/usr/bin/env python3
"""Include directions: every file that a file of a library includes, as the
compiler finds it, must belong to that library or to one its line of the
table below allows.

  include_directions.py [-j N] COMPILE_DB              checks this repository
  include_directions.py [-j N] --self-test COMPILE_DB  checks it, then plants
                                                       forbidden includes in a
                                                       copy and expects each to
                                                       fail

The check reads no include line. Each translation unit of COMPILE_DB (a clang
configure of this tree) is run through the preprocessor with its own flags and
-H -fshow-skipped-includes: clang then lists every file it opened, nested under
the file that included it, and every include that #pragma once or a guard
skipped (a -M dependency list names the same files, but not who included
each, and the table is about direct includes). Each include is judged by the file the compiler found, whatever its
spelling: angle brackets, a same-named header earlier on the include path
(the engine's adapter/ and the TSP adapter in src/adapter/ shadow each other
that way), any suffix, a macro. Files outside the repository (system headers)
are passed over; a repository file they lead to counts as included by the
nearest repository file above them. A translation unit the preprocessor
cannot read (an include that names no file) fails too.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

ENGINE = "kolvane_engine/src"

# Which libraries each folder may include (a folder may always include itself).
# Dependencies go one way only: a lower layer never includes a higher one, and
# no two folders include each other. The engine's folders (adapter, basin,
# core, elite, learning, operator_budget) are one library, "engine"; every
# other name is the last part of its folder.
ALLOWED = {
    "src/util": "",
    "src/tsp_error": "util",
    "src/metric": "tsp_error util",
    "src/tour": "metric tsp_error util",
    "src/tsplib": "metric tsp_error util",
    "src/candidate_graph": "metric tour tsp_error util",
    "src/instance": "candidate_graph metric tour tsp_error util",
    ENGINE: "metric tour util",
    "lin_kernighan": "candidate_graph metric util",
    "lkh_shim": "lin_kernighan metric tsplib util",
    "src/settings": "candidate_graph engine util",
    "src/protocol": "metric settings util",
    "src/lkh_bridge": "candidate_graph lkh_shim metric settings tour tsp_error tsplib util",
    "src/lkh_parallel": "candidate_graph lkh_bridge metric settings tour tsp_error util",
    "src/adapter": "engine instance lkh_bridge metric settings tour util",
    "src/solver": "adapter candidate_graph engine instance lkh_bridge lkh_parallel settings "
    "tour tsp_error tsplib util",
    "src/main": "lkh_bridge lkh_parallel protocol settings solver tsp_error tsplib util",
}

# A line of clang's -H list: one dot per level of nesting, then the path.
OPENED = re.compile(r"^(\.+) (.+)$")


def name_of(folder):
    return "engine" if folder == ENGINE else os.path.basename(folder)


def library_of(path):
    """The table folder a repository-relative file belongs to; for a file of no
    table folder, its own folder (which no line allows)."""
    best = ""
    for folder in ALLOWED:
        if path.startswith(folder + "/") and len(folder) > len(best):
            best = folder
    if best:
        return best
    parts = path.split("/")
    if parts[0] == "src" and len(parts) > 2:
        return "src/" + parts[1]
    return os.path.dirname(path) or "."


def allows(includer, target):
    """Whether the table lets the file `includer` include the file `target`."""
    library, owner = library_of(includer), library_of(target)
    return owner == library or name_of(owner) in ALLOWED[library].split()


class Unit:
    """One translation unit: its compiler arguments with the source as
    argument `source_at`, and the folder they run in."""

    def __init__(self, entry, root):
        args = entry.get("arguments") or shlex.split(entry["command"])
        self.directory = entry["directory"]
        source = os.path.realpath(os.path.join(self.directory, entry["file"]))
        self.source = os.path.relpath(source, root)
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
            elif arg in ("-o", "-MF", "-MT", "-MQ"):
                skip = True
            elif arg not in ("-c", "-MD", "-MMD"):
                kept.append(arg)
        self.args = kept
        self.source_at = next(i for i, arg in enumerate(kept) if i > 0 and os.path.realpath(
            os.path.join(self.directory, arg)) == source)

    def retargeted(self, source):
        """A unit with these flags for the repository-relative file `source`."""
        unit = object.__new__(Unit)
        unit.directory, unit.args, unit.source_at = self.directory, self.args, self.source_at
        unit.source = source
        return unit


def load_units(compile_db, root):
    with open(compile_db, encoding="utf-8") as f:
        entries = json.load(f)
    return [Unit(entry, root) for entry in entries]


def moved_args(args, old_root, new_root):
    """The arguments with every path inside `old_root` moved under `new_root`."""
    out = []
    for arg in args:
        for prefix in ("", "-I", "-iquote", "-isystem", "-idirafter"):
            rest = arg[len(prefix):]
            if arg.startswith(prefix) and (rest == old_root or rest.startswith(old_root + "/")):
                arg = prefix + new_root + rest[len(old_root):]
                break
        out.append(arg)
    return out


def opened_edges(unit, root, source_root):
    """(edges, failure) of one unit preprocessed under `root`: edges as
    {(includer, target)} of repository-relative files, failure the
    preprocessor's first error line or None. `source_root` is the tree the
    compile database was made for."""
    args = moved_args(unit.args, source_root, root)
    args[unit.source_at] = os.path.join(root, unit.source)
    command = args + ["-E", "-H", "-fshow-skipped-includes", "-o", os.devnull]
    run = subprocess.run(command, cwd=unit.directory, capture_output=True, text=True,
                         env=dict(os.environ, LC_ALL="C"))
    real = {}

    def inside(path):
        # None for a file outside the repository.
        if path not in real:
            full = os.path.realpath(os.path.join(unit.directory, path))
            rel = os.path.relpath(full, root)
            real[path] = None if rel == ".." or rel.startswith("../") else rel
        return real[path]

    edges = set()
    # stack[d]: the file open at level d (level 0: the unit), or for a file
    # outside the repository the nearest repository file above it.
    stack = [unit.source]
    for line in run.stderr.splitlines():
        match = OPENED.match(line)
        if not match:
            continue
        depth, target = len(match.group(1)), inside(match.group(2))
        del stack[depth:]
        includer = stack[depth - 1]
        if target is not None:
            edges.add((includer, target))
        stack.append(target if target is not None else includer)
    failure = None
    if run.returncode != 0:
        errors = [line for line in run.stderr.splitlines() if "error:" in line]
        failure = (errors[0] if errors else f"exit status {run.returncode}").strip()
    return edges, failure


def run_units(units, root, source_root, jobs):
    """{unit source: (edges, failure)} for the units, run in parallel."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        results = pool.map(lambda u: opened_edges(u, root, source_root), units)
        return {unit.source: result for unit, result in zip(units, results)}


def judge(results, tree):
    """Every include of the results that the table does not allow, every
    unit the preprocessor failed on, and every src/ folder without a line."""
    problems, seen = [], set()
    for source in sorted(results):
        edges, failure = results[source]
        if failure:
            problems.append(f"{source}: the preprocessor failed: {failure}")
        for includer, target in sorted(edges):
            if library_of(includer) not in ALLOWED or (includer, target) in seen:
                continue
            seen.add((includer, target))
            if not allows(includer, target):
                problems.append(f"{includer}: {library_of(includer)} must not include {target} "
                                f"(opened compiling {source})")
    src = os.path.join(tree, "src")
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and f"src/{entry}" not in ALLOWED:
            problems.append(f"src/{entry}: no line in the include table")
    return problems


def check_table():
    names = {name_of(folder) for folder in ALLOWED}
    return [f"include table: {folder} names unknown library {name}"
            for folder, line in ALLOWED.items() for name in line.split() if name not in names]


# Planted violations: (files to write, each as (path, text, "new" or "append"),
# what the check must then say: "direction" for a forbidden include,
# "preprocessor" for an include that names no file, "table" for a folder
# without a line, "pass" for none).
def _include(folder, name):
    return [(f"{folder}/planted_include.cpp", f'#include "{name}"\n', "new")]


PLANTS = [
    (_include(ENGINE + "/core", "adapter/problem_context.h"), "direction"),  # the TSP adapter
    (_include(ENGINE + "/core", "lkh_shim/lkh_bridge.h"), "preprocessor"),  # not on its path
    (_include("src/lkh_bridge", "protocol/request_problem.h"), "direction"),
    (_include("lkh_shim", "lkh_bridge/lkh_backend.h"), "direction"),
    (_include("lkh_shim", "settings/lkh_options.h"), "direction"),
    (_include("lin_kernighan", "lkh_shim/lkh_bridge.h"), "direction"),
    (_include("lin_kernighan", "src/main/commands.h"), "direction"),  # through the root
    (_include("src/util", "tsp_error/tsp_error.h"), "direction"),
    (_include("src/metric", "tour/tour.h"), "direction"),
    (_include("src/settings", "protocol/request_problem.h"), "direction"),  # protocol->settings
    (_include("src/adapter", "../solver/solve_tsp.h"), "direction"),
    (_include("src/planted", "util/fatal.h"), "table"),  # a folder without a line
    # Angle brackets find a project header on the -I path too.
    ([("src/lkh_bridge/lkh_files.cpp", "#include <protocol/request_problem.h>\n", "append")],
     "direction"),
    # Earlier on a src/ unit's path than the engine's own: the engine's
    # adapter/hooks.h then opens this one for "adapter/step_stats.h".
    ([("src/adapter/step_stats.h", "#pragma once\n", "new")], "direction"),
    # Any suffix.
    ([("src/tour/planted.inc", "// planted\n", "new")] + _include("src/metric", "tour/planted.inc"),
     "direction"),
    # Through a macro.
    ([("src/util/planted_include.cpp",
       '#define PLANTED_HEADER "tsp_error/tsp_error.h"\n#include PLANTED_HEADER\n', "new")],
     "direction"),
    (_include(ENGINE + "/core", "tour/tour.h"), "pass"),
    (_include("src/adapter", "adapter/search_adapter.h"), "pass"),  # the engine's adapter
]

MARKERS = {"direction": "must not include", "preprocessor": "the preprocessor failed",
           "table": "no line in the include table"}


def plant(scratch, files):
    """Writes the files; returns how to undo it."""
    undo = []
    for path, text, how in files:
        full = os.path.join(scratch, path)
        if how == "append":
            with open(full, encoding="utf-8") as f:
                undo.append((full, f.read()))
            with open(full, "a", encoding="utf-8") as f:
                f.write(text)
            continue
        folder = os.path.dirname(full)
        if not os.path.isdir(folder):
            os.makedirs(folder)
            undo.append((folder, None))
        with open(full, "x", encoding="utf-8") as f:
            f.write(text)
        undo.append((full, None))
    return undo


def unplant(undo):
    for path, old in reversed(undo):
        if old is not None:
            with open(path, "w", encoding="utf-8") as f:
                f.write(old)
        elif os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def self_test(root, units, baseline, jobs):
    """Plants each violation in a copy of the tree and checks it again. Only
    the units a plant can change are run again: those that opened a changed
    file or a file of an added file's name (which the added one may shadow),
    and a planted source, compiled with the flags of its library's units."""
    failures = []
    by_library = {}
    for unit in units:
        by_library.setdefault(library_of(unit.source), unit)
    with tempfile.TemporaryDirectory() as scratch:
        for top in ("src", "kolvane_engine", "lin_kernighan", "lkh_shim"):
            shutil.copytree(os.path.join(root, top), os.path.join(scratch, top))
        for files, expected in PLANTS:
            undo = plant(scratch, files)
            try:
                changed = {path for path, _, how in files if how == "append"}
                added = {os.path.basename(path) for path, _, how in files if how == "new"}
                rerun = [unit for unit in units if unit.source in changed or any(
                    target in changed or os.path.basename(target) in added
                    for _, target in baseline[unit.source][0])]
                for path, _, how in files:
                    if how == "new" and path.endswith(".cpp") and library_of(path) in by_library:
                        rerun.append(by_library[library_of(path)].retargeted(path))
                results = dict(baseline)
                results.update(run_units(rerun, scratch, root, jobs))
                problems = judge(results, scratch)
            finally:
                unplant(undo)
            if expected == "pass":
                ok = not problems
            else:
                ok = bool(problems) and any(MARKERS[expected] in p for p in problems)
            if not ok:
                what = "; ".join(f"{how} {path}: {text.strip()}" for path, text, how in files)
                failures.append(f"self-test: planting {what}: expected {expected}, got "
                                f"{problems or 'no problem'}")
    return failures


def main(argv):
    parser = argparse.ArgumentParser(description="Checks include directions.")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("compile_db")
    args = parser.parse_args(argv[1:])
    root = os.path.realpath(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    units = load_units(args.compile_db, root)
    compiler = units[0].args[0] if units else "c++"
    version = subprocess.run([compiler, "--version"], capture_output=True, text=True).stdout
    if "clang" not in version:
        print(f"include_directions.py: {compiler} is not clang: configure the compile "
              "database with clang++, whose -H lists the includes #pragma once skips",
              file=sys.stderr)
        return 2
    problems = check_table()
    if not problems:
        baseline = run_units(units, root, root, args.jobs)
        problems = judge(baseline, root)
        if args.self_test and not problems:
            problems = self_test(root, units, baseline, args.jobs)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
