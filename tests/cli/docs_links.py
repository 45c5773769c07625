#!/usr/bin/env python3
"""Fails on a link of the documentation that points nowhere.

Usage: docs_links.py PAGE_OR_ROOT...

A directory stands for its pages: README.md, CONTRIBUTING.md and docs/*.md.
Every Markdown link of a page outside code (`[text](target)`) that is not a
web address must name a file or directory that exists, taken from the page's
own directory and inside the repository, and its "#anchor", if any, must be
one that a heading of the target page makes (as GitHub makes them: lower
case, punctuation dropped, spaces as hyphens, "-1", "-2" for repeats).
Prints each broken link and fails when there is one.
"""

import os
import re
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
from doc_pages import pages  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def prose(text, blank_code=True):
    """(line number, line) of the text outside code blocks, inline code
    blanked unless `blank_code` is false."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            continue
        if fenced or line.startswith("    "):
            continue
        yield number, re.sub(r"`[^`]*`", "``", line) if blank_code else line


def anchors(path):
    """The anchors the headings of a Markdown page make."""
    made = set()
    seen = {}
    with open(path) as f:
        for _, line in prose(f.read(), blank_code=False):
            m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
            if not m:
                continue
            slug = m.group(1).replace("`", "").strip().lower()
            slug = re.sub(r"[^\w\- ]", "", slug).replace(" ", "-")
            count = seen.get(slug, 0)
            seen[slug] = count + 1
            made.add(slug if count == 0 else "%s-%d" % (slug, count))
    return made


def broken_links(page):
    with open(page) as f:
        text = f.read()
    here = os.path.dirname(os.path.abspath(page))
    for number, line in prose(text):
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(here, path)) if path else os.path.abspath(page)
            if not (full == ROOT or full.startswith(ROOT + os.sep)) or not os.path.exists(full):
                yield number, target, "no such file"
            elif anchor and (not full.endswith(".md") or anchor not in anchors(full)):
                yield number, target, "no such heading"


def main():
    if len(sys.argv) < 2:
        sys.stderr.write("usage: docs_links.py PAGE_OR_ROOT...\n")
        return 2
    links = 0
    broken = 0
    for page in pages(sys.argv[1:]):
        with open(page) as f:
            links += sum(len(LINK.findall(line)) for _, line in prose(f.read()))
        for number, target, why in broken_links(page):
            print("%s:%d: %s: %s" % (os.path.relpath(page, ROOT), number, target, why))
            broken += 1
    print("%d of %d links point somewhere" % (links - broken, links))
    return 1 if broken or links == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
