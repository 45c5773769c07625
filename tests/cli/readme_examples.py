#!/usr/bin/env python3
"""Runs every example of the README that calls the Release program.

Usage: readme_examples.py README EXE

An example is an indented code block that names build/release/quelmar; it
runs in bash from the README's directory with EXE in that name's place and
must write exactly one JSON line and nothing on standard error. Comment lines
in the block say what it answers:

    # exit status N           the exit status (without it: 0)
    # {"schema_version":...}  the whole document, exactly
    # "key":value             a top-level key of the document and its value

A block without a document must answer "success" with a route that visits
every node once; an error document must carry the exit status of its code.
Prints one line per example and fails when any of them does.
"""

import json
import os
import re
import subprocess
import sys

RELEASE = "build/release/quelmar"
EXIT_CODES = {"invalid_json": 2, "invalid_input": 2, "invalid_settings": 2,
              "unsupported_problem": 3, "initialization_failure": 4, "lkh_failure": 5,
              "search_failure": 6}
# Guards against a hang only; no example comes near it.
HANG_SECONDS = 900


def code_blocks(text):
    """(line number, lines) of each indented code block."""
    blocks = []
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("    "):
            if current is None:
                current = (number, [])
                blocks.append(current)
            current[1].append(line[4:])
        else:
            current = None
    return blocks


def check(document_text, status, expected_status, expected_document, expected_keys):
    """The fault of one example's answer, or None."""
    lines = document_text.splitlines()
    if len(lines) != 1:
        return "wrote %d lines, not one document" % len(lines)
    if expected_document is not None and lines[0] != expected_document:
        return "wrote\n  %s\nnot\n  %s" % (lines[0], expected_document)
    try:
        doc = json.loads(lines[0])
    except ValueError as e:
        return "wrote no JSON document (%s)" % e
    if status != expected_status:
        return "exit status %d, not %d" % (status, expected_status)
    for key, value in expected_keys.items():
        if doc.get(key) != value:
            return "answered %r: %r, not %r" % (key, doc.get(key), value)
    if doc.get("status") == "error":
        code = doc.get("error", {}).get("code")
        if EXIT_CODES.get(code) != status:
            return "error code %r with exit status %d" % (code, status)
    elif expected_document is None:
        route = doc.get("route_indices")
        if doc.get("status") != "success" or not isinstance(route, list):
            return "answered no route"
        if sorted(route) != list(range(len(route))):
            return "route is not a permutation of 0..n-1"
    return None


def run_example(command, exe, cwd):
    """(exit status, standard output, standard error) of one example."""
    done = subprocess.run(["bash", "-c", command.replace(RELEASE, exe)], cwd=cwd,
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    return done.returncode, done.stdout, done.stderr


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: readme_examples.py README EXE\n")
        return 2
    readme, exe = sys.argv[1], os.path.abspath(sys.argv[2])
    with open(readme) as f:
        text = f.read()
    cwd = os.path.dirname(os.path.abspath(readme))
    failures = 0
    examples = 0
    for number, lines in code_blocks(text):
        if not any(RELEASE in line for line in lines):
            continue
        examples += 1
        expected_status = 0
        expected_document = None
        expected_keys = {}
        commands = []
        for line in lines:
            m = re.match(r"\s*# exit status (\d+)", line)
            if m:
                expected_status = int(m.group(1))
            elif line.lstrip().startswith("# {"):
                expected_document = line.lstrip()[2:]
            elif line.lstrip().startswith('# "'):
                expected_keys.update(json.loads("{" + line.lstrip()[2:] + "}"))
            else:
                commands.append(line)
        status, out, err = run_example("\n".join(commands), exe, cwd)
        fault = check(out, status, expected_status, expected_document, expected_keys)
        if fault is None and err:
            fault = "wrote on standard error: %s" % err.strip()
        print("%s:%d: %s" % (os.path.basename(readme), number, fault or "ok"), flush=True)
        failures += fault is not None
    if examples == 0:
        print("no example names %s" % RELEASE)
        return 1
    print("%d of %d examples ok" % (examples - failures, examples))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
