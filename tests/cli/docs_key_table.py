#!/usr/bin/env python3
"""Holds the key tables of a page (docs/request.md) to the program, so that no
bound or default is written by hand twice.

Usage: docs_key_table.py EXE PAGE

The settings table (header "| key | type | min | max | unit | fast | balanced
| heavy | null | meaning |") must have one row for every row of "fields" in
`settings-json`, in the same order, each with its value_type (and its words),
its minimum and maximum, its unit and each profile's value as "profiles"
gives it; "null" says whether `resolve-settings-json` takes null for the key
("not given") or refuses it ("refused"). Written forms: "above 0" for the
smallest positive number, "2^64 − 1", "P" for no stated maximum (the
processors), "none" for null, "auto" for the worker counts.

The LKH table (header "| key | min | max | default | meaning |") must have one
row for every value of the request's "lkh" object: its bounds as the program
states them when a solve request gives it a value beyond every bound, and its
default as the request's defaults (LkhRequestSettings) set it.

Prints each wrong row and fails when there is one.
"""

import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SETTINGS_HEADER = ["key", "type", "min", "max", "unit", "fast", "balanced", "heavy", "null",
                   "meaning"]
LKH_HEADER = ["key", "min", "max", "default", "meaning"]
PROFILES = ("fast", "balanced", "heavy")
WRITTEN = {"above 0": sys.float_info.min, "2^64 − 1": float(2 ** 64 - 1), "P": None, "": None,
           "none": None}
LKH_DEFAULTS_SOURCE = os.path.join(ROOT, "src", "settings", "lkh_options.h")
SQUARE = {"metric": "EXACT_2D", "points": [[0, 0], [3, 0], [3, 4]]}


def run(exe, args, request):
    done = subprocess.run([exe] + args, input=json.dumps(request), capture_output=True,
                          text=True, timeout=300)
    return done.returncode, json.loads(done.stdout)


def tables(text, header):
    """Rows (line number, cells) of every table of `text` with `header`."""
    rows = []
    inside = False
    for number, line in enumerate(text.splitlines(), 1):
        cells = [c.strip() for c in line.strip().strip("|").split("|")] if line.startswith("|") \
            else None
        if cells == header:
            inside = True
        elif inside and cells is not None:
            if not all(re.fullmatch(r"-+", c) for c in cells):
                rows.append((number, cells))
        else:
            inside = False
    return rows


def written(cell):
    """A bound or default as written: None, a number, a word."""
    if cell in WRITTEN:
        return WRITTEN[cell]
    if re.fullmatch(r"-?\d+(\.\d+)?", cell):
        return float(cell)
    return cell


def same(doc, value):
    if isinstance(value, bool):
        return doc == ("true" if value else "false")
    if isinstance(value, (int, float)) and isinstance(doc, float):
        return doc == float(value)
    return doc == value


def value_at(tree, path):
    node = tree
    for key in path:
        node = node[key]
    return node


def nested(path, value):
    request = value
    for key in reversed(path):
        request = {key: request}
    return request


def settings_faults(exe, rows):
    status, doc = run(exe, ["settings-json"], {})
    if status != 0:
        yield "settings-json failed: %s" % doc
        return
    fields = doc["capabilities"]["fields"]
    profiles = doc["capabilities"]["profiles"]
    paths = [f["path"] for f in fields]
    documented = [cells[0].strip("`") for _, cells in rows]
    missing = [p for p in paths if p not in documented]
    extra = [p for p in documented if p not in paths]
    if missing:
        yield "no row for %d fields of settings-json, %s first" % (len(missing), missing[0])
    if extra:
        yield "rows for no field of settings-json: %s" % ", ".join(extra)
    if not missing and not extra and documented != paths:
        yield "rows not in the order of settings-json's fields"
    by_path = {f["path"]: f for f in fields}
    for number, cells in rows:
        path = cells[0].strip("`")
        field = by_path.get(path)
        if field is None or len(cells) != len(SETTINGS_HEADER):
            yield "line %d: %s: no such field, or not %d cells" % (number, path,
                                                                   len(SETTINGS_HEADER))
            continue
        faults = []
        words = re.findall(r"`([^`]*)`", cells[1])
        if words[:1] != [field["value_type"]] or words[1:] != field["enum_values"]:
            faults.append("type %s, settings-json %s %s" % (cells[1], field["value_type"],
                                                            field["enum_values"]))
        for cell, key in ((cells[2], "minimum"), (cells[3], "maximum")):
            if not same(written(cell), field[key]):
                faults.append("%s %s, settings-json %r" % (key[:3], cell or "(none)", field[key]))
        if (cells[4] or None) != field["unit"]:
            faults.append("unit %r, settings-json %r" % (cells[4], field["unit"]))
        keys = path.split(".")[1:] if path.startswith("overrides.") else path.split(".")
        for profile, cell in zip(PROFILES, cells[5:8]):
            value = value_at(profiles[profile], keys)
            expected = "auto" if path.startswith("runtime.workers.") else value
            if not same(written(cell), expected):
                faults.append("%s %s, settings-json %r" % (profile, cell, expected))
        status, answer = run(exe, ["resolve-settings-json"],
                             dict({"schema_version": 1, "profile": "fast"},
                                  **nested(path.split("."), None)))
        takes_null = "not given" if status == 0 else "refused"
        if cells[8] != takes_null:
            faults.append("null %s, the program: %s" % (cells[8], takes_null))
        for fault in faults:
            yield "line %d: %s: %s" % (number, path, fault)


def lkh_defaults():
    with open(LKH_DEFAULTS_SOURCE) as f:
        body = re.search(r"struct LkhRequestSettings \{(.*?)\n\};", f.read(), re.S).group(1)
    return {k: float(v) for k, v in re.findall(r"uint64_t (\w+) = (\d+);", body)}


def lkh_faults(exe, rows):
    defaults = lkh_defaults()
    documented = [cells[0].strip("`") for _, cells in rows]
    if sorted(documented) != sorted(defaults):
        yield "rows %s, the request's lkh values %s" % (", ".join(sorted(documented)),
                                                       ", ".join(sorted(defaults)))
    for number, cells in rows:
        key = cells[0].strip("`")
        request = {"schema_version": 1, "job_id": "bounds", "profile": "fast", "problem": SQUARE,
                   "lkh": {key: 2 ** 64 - 1}}
        status, answer = run(exe, ["solve-json"], request)
        error = answer.get("error", {})
        m = re.fullmatch(r"must be between (\d+) and (\d+)", error.get("message", ""))
        if status != 2 or error.get("field") != "lkh." + key or not m:
            yield "line %d: %s: the program answered %s" % (number, key, answer)
            continue
        for cell, bound, what in ((cells[1], m.group(1), "min"), (cells[2], m.group(2), "max")):
            if written(cell) != float(bound):
                yield "line %d: %s: %s %s, the program %s" % (number, key, what, cell, bound)
        if key in defaults and written(cells[3]) != defaults[key]:
            yield "line %d: %s: default %s, the request's %g" % (number, key, cells[3],
                                                                 defaults[key])


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: docs_key_table.py EXE PAGE\n")
        return 2
    exe, page = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(page) as f:
        text = f.read()
    name = os.path.basename(page)
    failures = 0
    for header, check in ((SETTINGS_HEADER, settings_faults), (LKH_HEADER, lkh_faults)):
        rows = tables(text, header)
        faults = list(check(exe, rows)) if rows else ["no table headed %s" % " | ".join(header)]
        for fault in faults:
            print("%s: %s" % (name, fault))
        failures += len(faults)
        if rows:
            print("%s: %d rows, %d faults" % (name, len(rows), len(faults)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
