"""The documentation's pages that the documentation tests read."""

import os


def pages(arguments):
    """The pages named by `arguments`: a directory stands for its README.md,
    CONTRIBUTING.md and docs/*.md; a file for itself."""
    for argument in arguments:
        if os.path.isdir(argument):
            found = [os.path.join(argument, name) for name in ("README.md", "CONTRIBUTING.md")]
            docs = os.path.join(argument, "docs")
            if os.path.isdir(docs):
                found += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
            yield from (p for p in found if os.path.isfile(p))
        else:
            yield argument
