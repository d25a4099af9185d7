#!/usr/bin/env python3
"""Local access-token verification benchmark.

Runs the token verification program (built as keldrow_token_bench) and prints
the median and 90th percentile time of one verification per case, as the
command session service runs it before a server call: verifier key and
metadata read from disk, Ed25519 signature and claims checked.

    python3 bench/token_verification.py [BENCH_BINARY] [--runs N]
"""

import argparse
import json
import subprocess
import sys


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("binary", nargs="?", default="build/default/bench/keldrow_token_bench")
    parser.add_argument("--runs", type=int, default=2000)
    options = parser.parse_args()
    result = subprocess.run([options.binary, str(options.runs)], capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        sys.stderr.write(result.stderr)
        return result.returncode
    rows = [json.loads(line) for line in result.stdout.splitlines() if line.strip()]
    print(f"{'case':36} {'runs':>6} {'median us':>10} {'p90 us':>10}")
    for row in rows:
        print(f"{row['case']:36} {row['runs']:>6} {row['medianMicros']:>10.1f} {row['p90Micros']:>10.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
