#!/usr/bin/env python3
"""Runs every example of the documentation's pages against a built program.

Usage: readme_examples.py EXE PAGE_OR_ROOT...

A directory stands for its pages: README.md, CONTRIBUTING.md and docs/*.md.

An example is an indented code block that names build/release/quelmar and
either runs it as a command (at a line's start or after a pipe) or has a
comment line that says what it answers. It runs in bash from the repository's
root with EXE in that name's place and must write exactly one JSON line and
nothing on standard error. Its comment lines say what it answers:

    # exit status N           the exit status (without it: 0)
    # {"schema_version":...}  the whole document, exactly
    # "key":value             a top-level key of the document and its value

A block without such lines must answer "success" with a route that visits
every node once; an error document must carry the exit status of its code.

A block that starts with "import" is Python: it must name nothing that it
does not define (or that is not a builtin), and each function it defines must
be, to the letter, the function of that name in examples/solve_points.py, the
code the ExampleCaller test runs.

Prints one line per example and fails when any of them does.
"""

import ast
import builtins
import json
import os
import re
import subprocess
import symtable
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from doc_pages import pages  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "solve_points.py")
RELEASE = "build/release/quelmar"
RUN_AS_COMMAND = re.compile(r"(^|\|)\s*" + re.escape(RELEASE) + r"\b")
EXIT_CODES = {"invalid_json": 2, "invalid_input": 2, "invalid_settings": 2,
              "unsupported_problem": 3, "initialization_failure": 4, "lkh_failure": 5,
              "search_failure": 6}
# Guards against a hang only; no example comes near it.
HANG_SECONDS = 900


def code_blocks(text):
    """(line number, lines) of each indented code block; a blank line inside
    a block belongs to it when the block goes on after it."""
    blocks = []
    current = None
    blank = 0
    for number, line in enumerate(text.splitlines(), 1):
        if line.startswith("    "):
            if current is None:
                current = (number, [])
                blocks.append(current)
            current[1].extend([""] * blank)
            current[1].append(line[4:])
            blank = 0
        elif not line.strip() and current is not None:
            blank += 1
        else:
            current = None
            blank = 0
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
    elif expected_document is None and not expected_keys:
        route = doc.get("route_indices")
        if doc.get("status") != "success" or not isinstance(route, list):
            return "answered no route"
        if sorted(route) != list(range(len(route))):
            return "route is not a permutation of 0..n-1"
    return None


def run_shell(command, exe):
    """(exit status, standard output, standard error) of one example."""
    done = subprocess.run(["bash", "-c", command.replace(RELEASE, exe)], cwd=ROOT,
                          capture_output=True, text=True, timeout=HANG_SECONDS)
    return done.returncode, done.stdout, done.stderr


def shell_example(lines, exe):
    """The fault of a shell example, or None; None too when it is no example."""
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
    status, out, err = run_shell("\n".join(commands), exe)
    fault = check(out, status, expected_status, expected_document, expected_keys)
    if fault is None and err:
        fault = "wrote on standard error: %s" % err.strip()
    return fault


def is_shell_example(lines):
    expects = any(re.match(r"\s*# (exit status \d|\{|\")", line) for line in lines)
    return any(RELEASE in line for line in lines) and (
        expects or any(RUN_AS_COMMAND.search(line) for line in lines))


def undefined_names(text):
    """Names the functions of `text` use that neither it nor builtins define."""
    table = symtable.symtable(text, "<block>", "exec")
    defined = {s.get_name() for s in table.get_symbols()
               if s.is_assigned() or s.is_imported() or s.is_namespace()}
    defined |= set(dir(builtins))
    missing = set()

    def visit(scope):
        for s in scope.get_symbols():
            if s.is_referenced() and s.is_global() and s.get_name() not in defined:
                missing.add(s.get_name())
        for child in scope.get_children():
            visit(child)

    visit(table)
    return sorted(missing)


def python_example(lines):
    """The fault of a Python block, or None."""
    text = "\n".join(lines) + "\n"
    try:
        tree = ast.parse(text)
    except SyntaxError as e:
        return "not Python: %s" % e
    missing = undefined_names(text)
    if missing:
        return "uses what it does not define: %s" % ", ".join(missing)
    with open(EXAMPLE) as f:
        example = {node.name: ast.dump(node) for node in ast.parse(f.read()).body
                   if isinstance(node, ast.FunctionDef)}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and example.get(node.name) != ast.dump(node):
            return "function %s is not the one of examples/solve_points.py" % node.name
    return None


def main():
    if len(sys.argv) < 3:
        sys.stderr.write("usage: readme_examples.py EXE PAGE_OR_ROOT...\n")
        return 2
    exe = os.path.abspath(sys.argv[1])
    failures = 0
    examples = 0
    for page in pages(sys.argv[2:]):
        with open(page) as f:
            text = f.read()
        for number, lines in code_blocks(text):
            if lines and re.match(r"(import|from) \w", lines[0]):
                fault = python_example(lines)
            elif is_shell_example(lines):
                fault = shell_example(lines, exe)
            else:
                continue
            examples += 1
            print("%s:%d: %s" % (os.path.relpath(page, ROOT), number, fault or "ok"), flush=True)
            failures += fault is not None
    if examples == 0:
        print("no example names %s" % RELEASE)
        return 1
    print("%d of %d examples ok" % (examples - failures, examples))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
