#!/usr/bin/env python3
"""The closing line of `make test`: what each stage ran, from the results it
left in RESULTS (ctest's JUnit files plain.xml and sanitize.xml, and the fuzz
file, one "passed NAME" or "failed NAME" line per target), summed up.

    scripts/test_summary.py RESULTS
"""

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path


def ctest_counts(path):
    suite = ElementTree.parse(path).getroot()
    failed = int(suite.get("failures", 0))
    skipped = int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return int(suite.get("tests", 0)) - failed - skipped, failed, skipped


def fuzz_counts(path):
    outcomes = [line.split()[0] for line in path.read_text().splitlines() if line.strip()]
    return outcomes.count("passed"), outcomes.count("failed"), 0


STAGES = [
    ("test-plain", "plain.xml", ctest_counts, "tests"),
    ("test-sanitize", "sanitize.xml", ctest_counts, "tests"),
    ("test-fuzz", "fuzz", fuzz_counts, "fuzz targets"),
]


def main():
    results = Path(sys.argv[1])
    totals = [0, 0, 0]
    parts, idle = [], []
    for stage, name, counts, unit in STAGES:
        path = results / name
        if not path.is_file():
            idle.append(stage)
            continue
        passed, failed, skipped = counts(path)
        totals = [totals[0] + passed, totals[1] + failed, totals[2] + skipped]
        part = f"{stage} {passed} {unit} passed, {failed} failed"
        parts.append(part + (f", {skipped} skipped" if skipped else ""))
    if idle:
        # not reached, or its build failed before a test ran
        parts.append(", ".join(idle) + ": nothing ran")
    line = f"make test: {totals[0]} passed, {totals[1]} failed"
    if totals[2]:
        line += f", {totals[2]} skipped"
    print(f"{line} ({'; '.join(parts)})")


if __name__ == "__main__":
    main()
