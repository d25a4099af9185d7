#!/usr/bin/env python3
"""Checks the floors of src/ over its #include lines (src/README.md describes them).

Every file sits on a floor; a file includes files of its own floor or of lower
floors only, and no two folders include each other, directly or round a loop (a command
group registering the groups of its sub-folders aside).
The files of cli/ itself are two floors: the frame that commands are built on,
and the top that assembles the program. Exits 1 and names each offending
include, 0 when the tree keeps its floors.

    python3 scripts/check_includes.py [SRC_DIR]
"""

import re
import sys
from pathlib import Path

# Lowest first. A folder is placed by the longest prefix that names it.
FLOORS = [
    ("util", ["util"]),
    ("data model", ["cert", "auth"]),
    ("server client", ["client"]),
    ("failure types", ["cli/failure"]),
    ("console", ["cli/console"]),
    ("stores and services", ["cli/config", "cli/model", "cli/service", "cli/session", "cli/auth"]),
    ("command frame", ["cli:frame"]),
    ("completion", ["cli/completion"]),
    ("commands", ["cli/command"]),
    ("program", ["cli:top", "main.cpp"]),
]

# The files of cli/ that assemble the program; the other files of cli/ are the frame.
TOP_FILES = {"Main", "CliApplication", "KeldrowCli", "KeldrowCommandLineFactory", "CliServiceBindings"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def unit_of(relative: str) -> str:
    """The folder a file counts in: its directory, with cli/ split in two."""
    path = Path(relative)
    folder = path.parent.as_posix()
    if folder == ".":
        return path.name
    if folder == "cli":
        return "cli:top" if path.stem in TOP_FILES else "cli:frame"
    return folder


def floor_of(unit: str) -> int | None:
    best = None
    for index, (_, prefixes) in enumerate(FLOORS):
        for prefix in prefixes:
            if unit == prefix or unit.startswith(prefix + "/"):
                if best is None or len(prefix) > best[1]:
                    best = (index, len(prefix))
    return best[0] if best else None


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, int] = {}
    stack: list[str] = []

    def visit(node: str) -> list[str] | None:
        state[node] = 1
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == 1:
                return stack[stack.index(target):] + [target]
            if target not in state:
                found = visit(target)
                if found:
                    return found
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def main() -> int:
    src = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src")
    problems = []
    graph: dict[str, set[str]] = {}
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".h", ".cpp"):
            continue
        relative = file.relative_to(src).as_posix()
        unit = unit_of(relative)
        floor = floor_of(unit)
        if floor is None:
            problems.append(f"{relative}: the folder {unit} has no floor; place it in scripts/check_includes.py "
                            "and src/README.md")
            continue
        for included in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            if not (src / included).exists():
                continue
            target = unit_of(included)
            target_floor = floor_of(target)
            if target_floor is None:
                continue
            if target_floor > floor:
                problems.append(f"{relative}: includes {included}, from {FLOORS[target_floor][0]} above "
                                f"{FLOORS[floor][0]}")
            # A command group registers the groups of its sub-folders, which may
            # in turn use what the group folder shares (its options, prompts):
            # that registration is not a loop.
            registration = unit.startswith("cli/command") and target.startswith(unit + "/")
            if target != unit and not registration:
                graph.setdefault(unit, set()).add(target)
    cycle = find_cycle(graph)
    if cycle:
        problems.append("folders include each other: " + " -> ".join(cycle))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
