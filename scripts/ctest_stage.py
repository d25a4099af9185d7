#!/usr/bin/env python3
"""One ctest stage of `make test`: runs ctest with the given arguments, keeping
what it ran in RESULTS (STAGE.xml, ctest's JUnit file; STAGE.log, everything
ctest printed; and STAGE/NAME.log, the whole output of each failed test), and
shows one line per test that fits an 80-column terminal. Ends with ctest's
status, after naming each failed test with the file of its output.

    scripts/ctest_stage.py RESULTS STAGE CTEST-ARGUMENT...
"""

import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

WIDTH = 79
# "12/1585 Test  #5: Name ........   Passed    0.01 sec" and "***Failed",
# "***Timeout", "***Exception: SegFault", "***Not Run"...
RESULT = re.compile(r"^\s*(\d+)/(\d+) Test\s+#\d+: (.+?) \.+\s*(?:\*\*\*)?(\S.*?)\s+([\d.]+) sec$")
# ctest's own closing lines, kept as they are.
CLOSING = re.compile(r"^(\d+% tests passed|Total Test time|No tests were found)")


def output_file(results: Path, stage: str, test: str) -> Path:
    """Where the whole output of a failed test of the stage is kept."""
    return results / stage / (re.sub(r"[^A-Za-z0-9._-]", "_", test) + ".log")


def failed_tests(junit: Path) -> list:
    """(name, output) of each failed test of a JUnit file of ctest's."""
    suite = ElementTree.parse(junit).getroot()
    failed = []
    for case in suite.iter("testcase"):
        if case.find("failure") is not None or case.get("status") == "fail":
            out = case.find("system-out")
            failed.append((case.get("name", ""), (out.text or "") if out is not None else ""))
    return failed


def shown(path: Path) -> str:
    """The path as typed from the current directory, where it lies below it."""
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def failure_line(name: str, output: str) -> str:
    return f"FAILED {name}: {output}"


def shortened(text: str, width: int) -> str:
    if len(text) <= width:
        return text
    keep = width - 3
    return text[:keep - keep // 2] + "..." + text[len(text) - keep // 2:]


def progress_line(match) -> str:
    done, total, name, status, seconds = match.groups()
    head = f"{done.rjust(len(total))}/{total} {status[:9]:<7} {float(seconds):6.1f}s "
    return head + shortened(name, WIDTH - len(head))


def keep_outputs(results: Path, stage: str) -> list:
    """Writes each failed test's output to its file; returns (name, file)."""
    junit = results / f"{stage}.xml"
    if not junit.is_file():
        return []
    kept = []
    for name, output in failed_tests(junit):
        path = output_file(results, stage, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(output)
        kept.append((name, path))
    return kept


def main():
    results, stage, arguments = Path(sys.argv[1]), sys.argv[2], sys.argv[3:]
    results.mkdir(parents=True, exist_ok=True)
    command = ["ctest", *arguments, "--output-junit", str(results / f"{stage}.xml"),
               "--output-log", str(results / f"{stage}.log"), "--test-output-size-failed", "0"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, errors="replace")
    try:
        for line in process.stdout:
            line = line.rstrip("\n")
            result = RESULT.match(line)
            if result:
                print(progress_line(result), flush=True)
            elif CLOSING.match(line):
                print(line, flush=True)
            # Anything else (a failed test's output, ctest's list of failures)
            # is in the log file and in the files named below.
        status = process.wait()
    except KeyboardInterrupt:
        status = process.wait()
    for name, path in keep_outputs(results, stage):
        print(failure_line(name, shown(path)))
    sys.exit(status)


if __name__ == "__main__":
    main()
