#!/usr/bin/env python3
"""`keldrow ca trust install|verify|remove --target firefox` on a small and a large profile.

Two Firefox profiles of the benchmark's own (NSS "sql:" databases made with
certutil): one holding 1 other CA, one holding 100 (--others). Each round
installs, verifies and removes one CA in the small profile and then in the
large one, so that a busy machine slows both alike; the table gives each
verb's median wall time on each profile and the ratio of the medians. The
last columns count the certutil runs of each verb (through a wrapper on PATH
that logs them, outside the timed rounds): a figure that the machine's load
does not change. A row for one `certutil -L` listing of each profile shows
what the tool itself costs.

    python3 bench/firefox_trust.py [BINARY] [--runs N] [--others N]
"""

import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

VERBS = ("install", "verify", "remove")


def make_ca(directory: Path, name: str) -> Path:
    pem = directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", str(directory / f"{name}.key"), "-out", str(pem), "-subj", f"/CN={name}",
                    "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    return pem


def fingerprint(pem: Path) -> str:
    der = subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()


def make_profile(certutil: str, directory: Path, others: list) -> Path:
    directory.mkdir()
    subprocess.run([certutil, "-N", "-d", f"sql:{directory}", "--empty-password"], check=True,
                   capture_output=True)
    for index, pem in enumerate(others):
        subprocess.run([certutil, "-A", "-d", f"sql:{directory}", "-n", f"Other CA {index}", "-t", "CT,C,C",
                        "-i", str(pem)], check=True, capture_output=True)
    return directory


def timed(command, env, cwd) -> float:
    started = time.perf_counter()
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit(f"{command[:4]} failed: {result.stderr[-500:]}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/default/keldrow")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--others", type=int, default=100)
    options = parser.parse_args()
    binary = str(Path(options.binary).resolve())
    certutil = shutil.which("certutil")
    if certutil is None:
        raise SystemExit("needs NSS certutil (libnss3-tools)")

    with tempfile.TemporaryDirectory(prefix="keldrow-firefox-bench-") as scratch:
        scratch = Path(scratch)
        cas = scratch / "cas"
        cas.mkdir()
        others = [make_ca(cas, f"other-{index}") for index in range(options.others)]
        ours = make_ca(cas, "keldrow-bench-root")
        confirm = fingerprint(ours)
        profiles = {"1 CA": make_profile(certutil, scratch / "small", others[:1]),
                    f"{options.others} CAs": make_profile(certutil, scratch / "large", others)}
        home = scratch / "home"
        home.mkdir()
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "TERM": "dumb"}

        def command(verb, profile):
            return [binary, "ca", "trust", verb, "--target", "firefox", "--profile", str(profile),
                    "--certificate", str(ours), "--confirm-fingerprint", confirm]

        # certutil runs per verb, through a logging wrapper.
        wrapper_dir = scratch / "bin"
        wrapper_dir.mkdir()
        log = scratch / "certutil.log"
        wrapper = wrapper_dir / "certutil"
        wrapper.write_text(f"#!/bin/sh\necho run >> '{log}'\nexec {certutil} \"$@\"\n")
        wrapper.chmod(0o755)
        counted = dict(env, PATH=f"{wrapper_dir}:{env['PATH']}")
        runs = {}
        for label, profile in profiles.items():
            for verb in VERBS:
                log.unlink(missing_ok=True)
                timed(command(verb, profile), counted, scratch)
                runs[(label, verb)] = len(log.read_text().splitlines())

        times = {(label, verb): [] for label in profiles for verb in VERBS}
        listing = {label: [] for label in profiles}
        for label, profile in profiles.items():  # warm-up
            for verb in VERBS:
                timed(command(verb, profile), env, scratch)
        for _ in range(options.runs):
            for label, profile in profiles.items():
                for verb in VERBS:
                    times[(label, verb)].append(timed(command(verb, profile), env, scratch))
                listing[label].append(timed([certutil, "-L", "-d", f"sql:{profile}"], env, scratch))

    small, large = profiles
    print(f"{options.runs} rounds; median wall time, ratio of the medians, certutil runs")
    print(f"{'':24} {small:>10} {large:>10} {'ratio':>7} {'runs':>9}")
    for verb in VERBS:
        a = statistics.median(times[(small, verb)])
        b = statistics.median(times[(large, verb)])
        print(f"{'ca trust ' + verb:24} {a * 1000:8.1f}ms {b * 1000:8.1f}ms {b / a:6.2f}x "
              f"{runs[(small, verb)]:>4} {runs[(large, verb)]:>4}")
    a = statistics.median(listing[small])
    b = statistics.median(listing[large])
    print(f"{'certutil -L':24} {a * 1000:8.1f}ms {b * 1000:8.1f}ms {b / a:6.2f}x")


if __name__ == "__main__":
    main()
