#!/usr/bin/env python3
"""Checks the backend's include lines against the rule in src/README.md.

The README's folder table names, for each folder of src/, the folders its files
may include; its list of crossings names the few includes that run against
that order, each with its reason. Every `#include "..."` of a file in src/
that names one of our headers must be within its own folder, to a folder its
row allows, or a named crossing. The allowed folders must not form a cycle, a
crossing that no include uses any more must go from the list, and every folder
of src/ needs a row, so the README stays true.

    tools/check-includes.py [repository root]
"""

import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TICKS = re.compile(r"`([^`]+)`")


def read_rule(readme):
    """Folder -> allowed folders, and the crossings as (from glob, to glob)."""
    allowed, crossings = {}, []
    section = None
    for line in readme.splitlines():
        if line.startswith("## "):
            section = line[3:].strip().lower()
            continue
        if section == "folders" and line.startswith("| `"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            folder = TICKS.findall(cells[0])[0].rstrip("/")
            allowed[folder] = {f.rstrip("/") for f in TICKS.findall(cells[-1])}
        elif section == "crossings" and line.startswith("- `"):
            head = line.split(":", 1)[0]
            froms, _, tos = head.partition("→")
            froms, tos = TICKS.findall(froms), TICKS.findall(tos)
            if not froms or not tos:
                raise SystemExit(f"src/README.md: a crossing reads - `from`, … → `to`, …: reason: {line}")
            crossings += [(a, b) for a in froms for b in tos]
    return allowed, crossings


def find_cycle(allowed):
    state = {}

    def visit(folder, path):
        state[folder] = 1
        for below in sorted(allowed.get(folder, ())):
            if state.get(below) == 1:
                return path + [below]
            if below not in state:
                found = visit(below, path + [below])
                if found:
                    return found
        state[folder] = 2
        return None

    for folder in sorted(allowed):
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    with open(os.path.join(src, "README.md"), encoding="utf-8") as f:
        allowed, crossings = read_rule(f.read())
    faults = []

    cycle = find_cycle(allowed)
    if cycle:
        faults.append("the folder table runs in a circle: " + " → ".join(cycle))
    for name in sorted(os.listdir(src)):
        if os.path.isdir(os.path.join(src, name)) and name not in allowed:
            faults.append(f"src/{name}/ has no row in the folder table")
    for folder, below in sorted(allowed.items()):
        for b in sorted(below - set(allowed)):
            faults.append(f"the row of {folder}/ names {b}/, which has no row")

    used, crossing_lines = set(), 0
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                line = text.count("\n", 0, match.start()) + 1
                if not os.path.isfile(os.path.join(src, target)):
                    if os.path.isfile(os.path.join(dirpath, target)):
                        faults.append(f"src/{rel}:{line}: write our headers from src/: \"{target}\"")
                    continue  # a library's header
                here, there = rel.split("/")[0], target.split("/")[0]
                if here == there or there in allowed.get(here, ()):
                    continue
                named = [c for c in crossings if fnmatch.fnmatch(rel, c[0]) and fnmatch.fnmatch(target, c[1])]
                if named:
                    used.update(named)
                    crossing_lines += 1
                    continue
                faults.append(f"src/{rel}:{line}: {here}/ may not include {target}")
    for c in crossings:
        if c not in used:
            faults.append(f"the crossing {c[0]} → {c[1]} is no longer used; take it off the list")

    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"{len(faults)} includes or rules run against src/README.md", file=sys.stderr)
        return 1
    print(f"includes follow src/README.md; {crossing_lines} run through its named crossings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
