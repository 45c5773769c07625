#!/usr/bin/env python3
"""Include directions: every #include "..." of a library must name a file of a
library its line of the table below allows.

  include_directions.py COMPILE_DB              checks this repository
  include_directions.py --self-test COMPILE_DB  plants forbidden includes in a
                                                copy and expects each to fail

An include is resolved the way the compiler resolves it: the including file's
own folder first, then the -I folders of its library in the order of the
compile database (COMPILE_DB, from a CMake configure of this tree). The first
file found is the one the rule applies to, so two folders of the same name
(the engine's adapter/ and the TSP adapter in src/adapter/) cannot stand in
for each other. A quoted include that names no file of the repository is
reported too: system headers take <>.
"""

import json
import os
import re
import shlex
import shutil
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
    "src/protocol": "settings util",
    "src/lkh_bridge": "candidate_graph lkh_shim metric settings tour tsp_error tsplib util",
    "src/lkh_parallel": "candidate_graph lkh_bridge metric settings tour tsp_error util",
    "src/adapter": "engine instance lkh_bridge metric settings tour util",
    "src/solver": "adapter candidate_graph engine instance lkh_bridge lkh_parallel settings "
    "tour tsp_error tsplib util",
    "src/main": "lkh_bridge lkh_parallel protocol settings solver tsp_error tsplib util",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".cpp")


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


def include_paths(compile_db, root):
    """Library folder -> its -I folders (repository-relative, in order). Folders
    outside the repository are left out: a quoted include must not reach them."""
    with open(compile_db, encoding="utf-8") as f:
        entries = json.load(f)
    paths, problems = {}, []
    for entry in entries:
        args = entry.get("arguments") or shlex.split(entry["command"])
        source = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
        library = library_of(source)
        if library not in ALLOWED:
            continue
        dirs = []
        for i, arg in enumerate(args):
            value = None
            if arg in ("-I", "-iquote") and i + 1 < len(args):
                value = args[i + 1]
            elif arg.startswith("-I") and len(arg) > 2:
                value = arg[2:]
            elif arg.startswith("-iquote") and len(arg) > 7:
                value = arg[7:]
            if value is None:
                continue
            rel = os.path.relpath(os.path.join(entry["directory"], value), root)
            if rel != ".." and not rel.startswith("../") and rel not in dirs:
                dirs.append(rel)
        if paths.setdefault(library, dirs) != dirs:
            problems.append(f"{source}: its -I folders {dirs} differ from those of the rest of "
                            f"{library} {paths[library]}")
    return paths, problems


def resolve(tree, including, name, dirs):
    """The repository-relative file the compiler opens for #include "name" in
    the file `including`, or None."""
    for folder in [os.path.dirname(including)] + dirs:
        candidate = os.path.normpath(os.path.join(folder, name))
        if candidate.startswith("../") or candidate == "..":
            continue
        if os.path.isfile(os.path.join(tree, candidate)):
            return candidate
    return None


def check(tree, paths):
    """Every include of the tree that its table line does not allow, and every
    src/ folder without a line."""
    problems = []
    for library in sorted(ALLOWED):
        allowed = {library} | {name for name in ALLOWED[library].split()}
        if library not in paths:
            problems.append(f"{library}: no translation unit in the compile database, so its "
                            "include path is unknown")
            continue
        for dirpath, dirnames, filenames in os.walk(os.path.join(tree, library)):
            dirnames.sort()
            for filename in sorted(filenames):
                if not filename.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, filename), tree)
                with open(os.path.join(tree, path), encoding="utf-8") as f:
                    lines = f.read().splitlines()
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    where = f"{path}:{number}:{line.strip()}"
                    target = resolve(tree, path, match.group(1), paths[library])
                    if target is None:
                        problems.append(f"{where}: names no file of the repository on the "
                                        f"include path of {library}")
                        continue
                    owner = library_of(target)
                    if owner != library and name_of(owner) not in allowed:
                        problems.append(f"{where}: {library} must not include {target}")
    src = os.path.join(tree, "src")
    for entry in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, entry)) and f"src/{entry}" not in ALLOWED:
            problems.append(f"src/{entry}: no line in the include table")
    return problems


def check_table():
    names = {name_of(folder) for folder in ALLOWED}
    return [f"include table: {folder} names unknown library {name}"
            for folder, line in ALLOWED.items() for name in line.split() if name not in names]


# (folder of the planted file, its include, what the check must say: "pass",
# "direction" for a forbidden include, "unresolved" for no file found).
PLANTS = [
    (ENGINE + "/core", "adapter/problem_context.h", "direction"),  # the TSP adapter
    (ENGINE + "/core", "lkh_shim/lkh_bridge.h", "unresolved"),  # not on the engine's path
    ("src/lkh_bridge", "protocol/request_problem.h", "direction"),
    ("lkh_shim", "lkh_bridge/lkh_backend.h", "direction"),
    ("lkh_shim", "settings/lkh_options.h", "direction"),
    ("lin_kernighan", "lkh_shim/lkh_bridge.h", "direction"),
    ("lin_kernighan", "src/main/commands.h", "direction"),  # through the repository root
    ("src/util", "tsp_error/tsp_error.h", "direction"),
    ("src/metric", "tour/tour.h", "direction"),
    ("src/settings", "protocol/request_problem.h", "direction"),  # protocol includes settings
    ("src/adapter", "../solver/solve_tsp.h", "direction"),
    ("src/planted", "util/fatal.h", "table"),  # a folder without a line
    (ENGINE + "/core", "tour/tour.h", "pass"),
    ("src/adapter", "adapter/search_adapter.h", "pass"),  # the engine's adapter
]


def self_test(root, paths):
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        for top in ("src", "kolvane_engine", "lin_kernighan", "lkh_shim"):
            shutil.copytree(os.path.join(root, top), os.path.join(scratch, top))
        problems = check(scratch, paths)
        if problems:
            failures.append(f"the copy without plants fails: {problems}")
        for folder, name, expected in PLANTS:
            new_folder = not os.path.isdir(os.path.join(scratch, folder))
            planted = os.path.join(scratch, folder, "planted_include.cpp")
            os.makedirs(os.path.dirname(planted), exist_ok=True)
            with open(planted, "w", encoding="utf-8") as f:
                f.write(f'#include "{name}"\n')
            problems = check(scratch, paths)
            if new_folder:
                shutil.rmtree(os.path.join(scratch, folder))
            else:
                os.remove(planted)
            if expected == "pass":
                ok = not problems
            else:
                marker = {"direction": "must not include", "unresolved": "names no file",
                          "table": "no line in the include table"}[expected]
                ok = len(problems) == 1 and marker in problems[0]
            if not ok:
                failures.append(f'{folder} planting #include "{name}": expected {expected}, '
                                f"got {problems or 'no problem'}")
    return failures


def main(argv):
    testing = argv[1:2] == ["--self-test"]
    args = argv[2:] if testing else argv[1:]
    if len(args) != 1:
        print("usage: include_directions.py [--self-test] COMPILE_DB", file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths, problems = include_paths(args[0], root)
    problems += check_table()
    if not problems:
        problems = self_test(root, paths) if testing else check(root, paths)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
