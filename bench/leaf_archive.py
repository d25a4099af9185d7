#!/usr/bin/env python3
"""Times the unpacking of a leaf artifact archive beside `unzip -q`.

The archive is the worst case the program accepts: 64 members (the member
limit), deflated, that unpack to 16 MiB in all (the total limit), each member
7/16 random bytes that do not compress and zeros after them, so the archive
stays just under its own 8 MiB limit. It is written with Python's zipfile (so
it has the central directory unzip needs). Each run unpacks into a fresh
directory; the table shows the median and 90th percentile wall time of the
runs and the ratio of the medians.

    python3 bench/leaf_archive.py build/default/tests/keldrow_leafarchive_probe --runs 9
"""

import argparse
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

LIMIT = 8 * 1024 * 1024
TOTAL = 16 * 1024 * 1024
MEMBERS = 64


def build_archive() -> tuple[bytes, int]:
    """The most members and unpacked bytes an archive within the limit may hold."""
    size = TOTAL // MEMBERS
    noise = size * 7 // 16
    generator = random.Random(7)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for index in range(MEMBERS):
            info = zipfile.ZipInfo(f"m{index:02}", date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, generator.randbytes(noise) + bytes(size - noise))
    data = buffer.getvalue()
    if len(data) > LIMIT:
        raise SystemExit(f"the archive has {len(data)} bytes, more than {LIMIT}")
    return data, MEMBERS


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
