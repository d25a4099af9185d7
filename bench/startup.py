#!/usr/bin/env python3
"""Start-up benchmark of the keldrow binary.

Runs each command many times in a scratch home and working directory and
reports the median and 90th percentile wall time of a whole run (spawn to exit)
and the peak resident memory of the process. The row of /bin/true shows what
spawning a process costs on the machine at all.

    python3 bench/startup.py [BINARY] [--runs N]

With --vs, the keldrow commands and `openssl version` run interleaved, one run
of each in turn, so that the machine's load falls on all of them alike; each
row then also shows its median as a multiple of the openssl one. With
--callgrind, the instructions each command executes (valgrind's callgrind,
loader and static initialisers included) are counted once.

    python3 bench/startup.py [BINARY] --vs [--openssl /usr/bin/openssl] [--callgrind]
"""

import argparse
import os
import subprocess
import statistics
import sys
import tempfile
import time
from pathlib import Path

COMMANDS = [["version"], ["--help"]]


def run_once(binary, args, env, cwd):
    """Wall time in seconds of one run."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        started = time.perf_counter()
        pid = os.posix_spawn(
            binary,
            [binary, *args],
            env,
            file_actions=[
                (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                (os.POSIX_SPAWN_DUP2, devnull, 1),
                (os.POSIX_SPAWN_DUP2, devnull, 2),
            ],
        )
        _, status = os.waitpid(pid, 0)
        elapsed = time.perf_counter() - started
    finally:
        os.close(devnull)
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{binary} {' '.join(args)} failed with status {os.waitstatus_to_exitcode(status)}")
    return elapsed


def peak_memory(binary, args, env, cwd, runs=20):
    """Peak resident memory in KiB, as GNU time reports it. A child spawned from
    this interpreter would inherit the interpreter's high-water mark, so a small
    process in between does the measuring."""
    if not os.path.exists("/usr/bin/time"):
        return None
    peaks = []
    for _ in range(runs):
        result = subprocess.run(
            ["/usr/bin/time", "-f", "%M", binary, *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
            cwd=cwd,
            check=True,
        )
        peaks.append(int(result.stderr.strip().splitlines()[-1]))
    return max(peaks)


def callgrind_instructions(program, args, env, cwd):
    """Instructions one run executes from the first one of the dynamic loader."""
    with tempfile.TemporaryDirectory(prefix="keldrow-callgrind-") as scratch:
        out = Path(scratch) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", program, *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            env=env,
            cwd=cwd,
            check=True,
        )
        for line in out.read_text().splitlines():
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    return None


def side_by_side(rows, runs, env, work, callgrind):
    """Interleaved runs of every row; the last row is the reference."""
    for program, args, _ in rows:
        for _ in range(5):  # warm the page cache
            run_once(program, args, env, work)
    times = [[] for _ in rows]
    for _ in range(runs):
        for index, (program, args, _) in enumerate(rows):
            times[index].append(run_once(program, args, env, work) * 1000)
    reference = statistics.median(times[-1])
    header = f"{'command':<24}{'runs':>6}{'median ms':>12}{'p90 ms':>10}{'x openssl':>11}"
    print(header + (f"{'instructions':>16}" if callgrind else ""))
    for (program, args, name), samples in zip(rows, times):
        samples.sort()
        median = statistics.median(samples)
        line = f"{name:<24}{runs:>6}{median:>12.2f}{samples[int(len(samples) * 0.9) - 1]:>10.2f}{median / reference:>11.2f}"
        if callgrind:
            count = callgrind_instructions(program, args, env, work)
            line += f"{count:>16,}" if count is not None else f"{'n/a':>16}"
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default="build/default/keldrow")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--vs", action="store_true", help="interleave with `openssl version` and compare")
    parser.add_argument("--openssl", default="/usr/bin/openssl")
    parser.add_argument("--callgrind", action="store_true", help="with --vs, also count instructions")
    options = parser.parse_args()
    binary = str(Path(options.binary).resolve())

    with tempfile.TemporaryDirectory(prefix="keldrow-bench-") as scratch:
        home = Path(scratch) / "home"
        work = Path(scratch) / "work"
        home.mkdir()
        work.mkdir()
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        os.chdir(work)
        if options.vs:
            rows = [(binary, args, "keldrow " + " ".join(args)) for args in COMMANDS]
            rows.append((options.openssl, ["version"], "openssl version"))
            side_by_side(rows, options.runs, env, work, options.callgrind)
            return 0
        print(f"{'command':<18}{'runs':>6}{'median ms':>12}{'p90 ms':>10}{'peak RSS KiB':>15}")
        rows = [("/bin/true", [], "(/bin/true)")] + [(binary, args, " ".join(args)) for args in COMMANDS]
        for program, args, name in rows:
            for _ in range(5):  # warm the page cache
                run_once(program, args, env, work)
            times = sorted(run_once(program, args, env, work) * 1000 for _ in range(options.runs))
            p90 = times[int(len(times) * 0.9) - 1]
            peak = peak_memory(program, args, env, work)
            print(
                f"{name:<18}{options.runs:>6}{statistics.median(times):>12.2f}{p90:>10.2f}"
                f"{peak if peak is not None else 'n/a':>15}"
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
