#!/usr/bin/env python3
"""The closing lines of `make test`: each stage whose build failed and each
failed test or fuzz target, with the file of its whole output, then one line
of what each stage ran, from the results it left in RESULTS (STAGE-build.log,
the output of the stage's build, with STAGE-build.failed beside it when the
build failed; ctest's JUnit files plain.xml and sanitize.xml, written by
scripts/ctest_stage.py with the failed tests' outputs beside them, and the
fuzz file, one "passed NAME" or "failed NAME LOG" line per target), summed
up.

    scripts/test_summary.py RESULTS
"""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from ctest_stage import failed_tests, failure_line, output_file, shown


def ctest_counts(path):
    suite = ElementTree.parse(path).getroot()
    failed = int(suite.get("failures", 0))
    skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return int(suite.get("tests", 0)) - failed - skipped, failed, skipped


def ctest_failures(path):
    stage = path.stem
    return [(name, shown(output_file(path.parent, stage, name))) for name, _ in failed_tests(path)]


def fuzz_lines(path):
    return [line.split(maxsplit=2) for line in path.read_text().splitlines() if line.strip()]


def fuzz_counts(path):
    outcomes = [words[0] for words in fuzz_lines(path)]
    return outcomes.count("passed"), outcomes.count("failed"), 0


def fuzz_failures(path):
    return [(words[1], shown(Path(words[2])) if len(words) > 2 else "") for words in fuzz_lines(path)
            if words[0] == "failed"]


STAGES = [
    ("test-plain", "plain", "plain.xml", ctest_counts, ctest_failures, "tests"),
    ("test-sanitize", "sanitize", "sanitize.xml", ctest_counts, ctest_failures, "tests"),
    ("test-fuzz", "fuzz", "fuzz", fuzz_counts, fuzz_failures, "fuzz targets"),
]


def main():
    results = Path(sys.argv[1])
    totals = [0, 0, 0]
    parts, idle, broken = [], [], 0
    for stage, short, name, counts, failures, unit in STAGES:
        if (results / f"{short}-build.failed").is_file():
            print(failure_line(f"{stage} build", shown(results / f"{short}-build.log")))
            parts.append(f"{stage} build failed")
            broken += 1
            continue
        path = results / name
        if not path.is_file():
            idle.append(stage)
            continue
        for failure, output in failures(path):
            print(failure_line(failure, output))
        passed, failed, skipped = counts(path)
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
        part = f"{stage} {passed} {unit} passed, {failed} failed"
        parts.append(part + (f", {skipped} skipped" if skipped else ""))
    if idle:
        # not reached (the set-up failed), or ended before a test ran
        parts.append(", ".join(idle) + ": nothing ran")
    line = f"make test: {totals[0]} passed, {totals[1]} failed"
    if totals[2]:
        line += f", {totals[2]} skipped"
    if broken:
        line += f", {broken} {'build' if broken == 1 else 'builds'} failed"
    print(f"{line} ({'; '.join(parts)})")


if __name__ == "__main__":
    main()
