#!/usr/bin/env python3
"""Writes or checks one section of the generated figures document (docs/figures.md).

Every figure the docs quote (timing, stack, size, speed) comes from a measurement the build
repeats; the measurement's script pipes its Markdown into this program, which replaces the
section of that name between its markers and leaves the other sections as they are:

    <!-- figures:begin NAME -->
    ## Title
    _Written by `COMMAND` on DATE at COMMIT._
    ...body...
    <!-- figures:end NAME -->

The provenance line (command, date, commit) is the program's own; `--check` compares only
the body, so a test can rerun a deterministic measurement and fail when the committed
figures differ from it. Sections stay in the order they were first written.

Exit status: 0 written (or, with --check, the same), 1 the committed section differs or is
missing (--check), 2 usage or a malformed document, 5 the document cannot be written.
"""

import argparse
import datetime
import difflib
import os
import re
import subprocess
import sys
import tempfile

HEADER = """# Figures

<!-- This document is generated: do not edit it by hand. Each section is written by the
     measurement named in its first line, through tools/dev/figures/section.py. -->

_Generated._ Every timing, stack, size and speed figure the project quotes is here, each
section with the command that measured it, when, and at which commit. The other documents
link here instead of repeating numbers. `make figures` rewrites the deterministic sections
(and a test fails when they differ from a fresh run); `make bench` rewrites the speed
sections, which depend on the machine.
"""

NAME = re.compile(r"^[a-z0-9][a-z0-9-]*$")
BEGIN = "<!-- figures:begin {} -->"
END = "<!-- figures:end {} -->"
BLOCK = re.compile(r"<!-- figures:begin ([a-z0-9-]+) -->\n(.*?)<!-- figures:end \1 -->\n",
                   re.S)
PROVENANCE = re.compile(r"^_Written by .*_\n\n?", re.M)


def split(text, path):
    """Returns (header, [(name, content)]) of a document, or raises ValueError."""
    sections = []
    first = None
    pos = 0
    for m in BLOCK.finditer(text):
        if first is None:
            first = m.start()
        elif text[pos:m.start()].strip():
            raise ValueError(f"{path}: text between sections, before '{m.group(1)}'")
        if any(n == m.group(1) for n, _ in sections):
            raise ValueError(f"{path}: section '{m.group(1)}' appears twice")
        sections.append((m.group(1), m.group(2)))
        pos = m.end()
    header = text if first is None else text[:first]
    rest = text[pos:] if sections else ""
    if rest.strip():
        raise ValueError(f"{path}: text after the last section")
    if "figures:begin" in header or "figures:end" in header:
        raise ValueError(f"{path}: a section marker without its pair")
    return header, sections


def body_of(content):
    """A section's content without its title line and provenance line."""
    lines = content.split("\n", 1)
    rest = lines[1] if len(lines) > 1 and lines[0].startswith("## ") else content
    return PROVENANCE.sub("", rest, count=1).strip("\n") + "\n"


def commit(directory):
    try:
        out = subprocess.run(["git", "-C", directory, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", directory, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return out + (" with local changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "an unknown commit"


def main(argv):
    ap = argparse.ArgumentParser(
        description="Write (or check) one section of the generated figures document from "
                    "Markdown on standard input.",
        epilog="Exit status: 0 written or the same, 1 differs or missing (--check), "
               "2 usage or malformed document, 5 cannot write.")
    ap.add_argument("name", help="section name: lower-case letters, digits and '-'")
    ap.add_argument("--title", help="the section's heading (default: the name)")
    ap.add_argument("--command", default="",
                    help="the command that produced the figures, for the provenance line")
    ap.add_argument("--file", default="docs/figures.md",
                    help="the document (default docs/figures.md); it must be a regular "
                         "file or not exist")
    ap.add_argument("--check", action="store_true",
                    help="compare standard input with the committed section's body instead "
                         "of writing; print a diff and exit 1 when they differ")
    ap.add_argument("--version", action="version", version="section.py 1")
    args = ap.parse_args(argv)
    if not NAME.match(args.name):
        ap.error(f"bad section name '{args.name}'")

    body = sys.stdin.read()
    if not body.strip():
        print(f"section.py: nothing on standard input for '{args.name}'", file=sys.stderr)
        return 2
    body = body.strip("\n") + "\n"

    path = args.file
    if os.path.lexists(path) and not os.path.isfile(path):
        print(f"section.py: {path} is not a regular file", file=sys.stderr)
        return 5 if not args.check else 2
    text = ""
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            text = f.read()
    try:
        header, sections = split(text, path)
    except ValueError as e:
        print(f"section.py: {e}", file=sys.stderr)
        return 2

    if args.check:
        for name, content in sections:
            if name == args.name:
                old = body_of(content)
                if old == body:
                    return 0
                sys.stdout.writelines(difflib.unified_diff(
                    old.splitlines(True), body.splitlines(True),
                    f"{path} ({name}, committed)", f"{name} (fresh run)"))
                print(f"section.py: the committed figures of '{name}' differ from a fresh "
                      f"run; rerun the measurement ({'`' + args.command + '`' if args.command else 'make figures'}) and commit {path}",
                      file=sys.stderr)
                return 1
        print(f"section.py: {path} has no section '{args.name}'", file=sys.stderr)
        return 1

    title = args.title or args.name
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    source = f"`{args.command}`" if args.command else "an unnamed command"
    directory = os.path.dirname(os.path.abspath(path))
    content = f"## {title}\n\n_Written by {source} on {when} at {commit(directory)}._\n\n{body}"
    if not header.strip():
        header = HEADER
    header = header.rstrip("\n") + "\n\n"
    new = [(n, content if n == args.name else c) for n, c in sections]
    if all(n != args.name for n, _ in sections):
        new.append((args.name, content))
    out = header + "\n".join(f"{BEGIN.format(n)}\n{c}{END.format(n)}\n" for n, c in new)

    try:
        fd, tmp = tempfile.mkstemp(prefix=".figures-", dir=directory)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(out)
        os.replace(tmp, path)
    except OSError as e:
        print(f"section.py: cannot write {path}: {e.strerror}", file=sys.stderr)
        try:
            os.unlink(tmp)
        except (OSError, UnboundLocalError):
            pass
        return 5
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
