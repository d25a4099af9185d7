#!/usr/bin/env python3
"""Times the unpacking of a leaf artifact archive beside `unzip -q`.

The archive is the worst case the program accepts: 8 MiB (the size limit) made
of as many members as fit, each a tiny stored file with a short distinct name,
written with Python's zipfile (so it has the central directory unzip needs).
Each run unpacks into a fresh directory; the table shows the median and 90th
percentile wall time of the runs and the ratio of the medians.

    python3 bench/leaf_archive.py build/default/tests/keldrow_leafarchive_probe --runs 9
"""

import argparse
import io
import itertools
import os
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import time
import zipfile

LIMIT = 8 * 1024 * 1024
ALPHABET = string.ascii_letters + string.digits


def names():
    for length in itertools.count(1):
        for letters in itertools.product(ALPHABET, repeat=length):
            yield "".join(letters)


def build_archive() -> tuple[bytes, int]:
    """The largest member count whose archive stays within the limit, padded to
    exactly 8 MiB with the archive comment."""
    # Each empty stored member costs a local header (30 bytes + name) and a
    # central directory entry (46 bytes + name); the end records take 22, and
    # 76 more for the zip64 ones that more than 65535 members need.
    chosen, total = [], 22 + 76
    for name in names():
        cost = 76 + 2 * len(name.encode())
        if total + cost > LIMIT:
            break
        chosen.append(name)
        total += cost
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name in chosen:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), b"")
        archive.comment = b"x" * (LIMIT - total)
    data = buffer.getvalue()
    if len(data) != LIMIT:
        raise SystemExit(f"the archive has {len(data)} bytes, not {LIMIT}")
    return data, len(chosen)


def timed(command: list[str], runs: int, scratch: str) -> list[float]:
    samples = []
    for run in range(runs):
        out = os.path.join(scratch, f"out-{run}")
        os.mkdir(out)
        start = time.perf_counter()
        subprocess.run(command + [out], check=True, stdout=subprocess.DEVNULL)
        samples.append(time.perf_counter() - start)
        shutil.rmtree(out)
    return samples


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("probe", help="keldrow_leafarchive_probe")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    if shutil.which("unzip") is None:
        print("unzip is not installed (scripts/setup.sh installs it)", file=sys.stderr)
        return 2
    data, count = build_archive()
    with tempfile.TemporaryDirectory(prefix="keldrow-bench-") as scratch:
        path = os.path.join(scratch, "leaf.zip")
        with open(path, "wb") as handle:
            handle.write(data)
        print(f"archive: {len(data)} bytes, {count} members")
        ours = timed([args.probe, path], args.runs, scratch)
        theirs = timed(["unzip", "-q", path, "-d"], args.runs, scratch)
    print(f"{'tool':<12}{'median ms':>12}{'p90 ms':>12}")
    for label, samples in (("keldrow", ours), ("unzip -q", theirs)):
        ordered = sorted(samples)
        p90 = ordered[min(len(ordered) - 1, int(0.9 * len(ordered)))]
        print(f"{label:<12}{statistics.median(samples) * 1000:>12.1f}{p90 * 1000:>12.1f}")
    print(f"ratio (keldrow / unzip): {statistics.median(ours) / statistics.median(theirs):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
