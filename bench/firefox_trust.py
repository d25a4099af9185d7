#!/usr/bin/env python3
"""`keldrow ca trust install|verify|remove --target firefox` on profiles of 1, 100 and 500 other CAs.

Firefox profiles of the benchmark's own, made with certutil, for each database
kind ("sql:" and the older "dbm:"), each holding 1, 100 or 500 other P-256 CAs
(--others). For each key kind of the CA (the kinds keldrow makes, and RSA-PSS,
which the trust commands accept too), each round installs, verifies and removes
the CA in every profile of a kind one after another, so that a busy machine
slows them alike; the table gives each verb's median wall time on the profile
of 1, the ratio of the medians on the larger profiles to it, and the certutil
runs of each verb (through a wrapper on PATH that logs them, outside the timed
rounds): a figure that the machine's load does not change. A row for one
`certutil -L` listing of each profile shows what the tool itself costs.

    python3 bench/firefox_trust.py [BINARY] [--runs N] [--others N,N]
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
KEYS = {
    "P-256": ["ec", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "P-384": ["ec", "-pkeyopt", "ec_paramgen_curve:P-384"],
    "RSA-3072": ["rsa:3072"],
    "RSA-4096": ["rsa:4096"],
    "RSA-PSS": ["rsa-pss", "-pkeyopt", "rsa_keygen_bits:3072"],
}
SCHEMES = ("sql", "dbm")


def make_ca(directory: Path, name: str, key=KEYS["P-256"]) -> Path:
    pem = directory / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", *key, "-nodes", "-keyout", str(directory / f"{name}.key"),
                    "-out", str(pem), "-subj", f"/CN={name}", "-days", "30",
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True)
    return pem


def fingerprint(pem: Path) -> str:
    der = subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER"], check=True,
                         capture_output=True).stdout
    return hashlib.sha256(der).hexdigest()


def make_profile(certutil: str, directory: Path, scheme: str, others: list) -> Path:
    directory.mkdir()
    subprocess.run([certutil, "-N", "-d", f"{scheme}:{directory}", "--empty-password"], check=True,
                   capture_output=True)
    for index, pem in enumerate(others):
        subprocess.run([certutil, "-A", "-d", f"{scheme}:{directory}", "-n", f"Other CA {index}", "-t", "CT,C,C",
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
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--others", default="100,500", help="the sizes of the larger profiles")
    options = parser.parse_args()
    binary = str(Path(options.binary).resolve())
    certutil = shutil.which("certutil")
    if certutil is None:
        raise SystemExit("needs NSS certutil (libnss3-tools)")
    sizes = [1, *(int(size) for size in options.others.split(","))]

    with tempfile.TemporaryDirectory(prefix="keldrow-firefox-bench-") as scratch:
        scratch = Path(scratch)
        cas = scratch / "cas"
        cas.mkdir()
        others = [make_ca(cas, f"other-{index}") for index in range(max(sizes))]
        ours = {kind: make_ca(cas, f"keldrow-bench-{kind}", key) for kind, key in KEYS.items()}
        profiles = {(scheme, size): make_profile(certutil, scratch / f"{scheme}-{size}", scheme, others[:size])
                    for scheme in SCHEMES for size in sizes}
        home = scratch / "home"
        home.mkdir()
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "TERM": "dumb"}

        def command(verb, kind, profile):
            return [binary, "ca", "trust", verb, "--target", "firefox", "--profile", str(profile),
                    "--certificate", str(ours[kind]), "--confirm-fingerprint", fingerprint(ours[kind])]

        # certutil runs per verb, through a logging wrapper.
        wrapper_dir = scratch / "bin"
        wrapper_dir.mkdir()
        log = scratch / "certutil.log"
        wrapper = wrapper_dir / "certutil"
        wrapper.write_text(f"#!/bin/sh\necho run >> '{log}'\nexec {certutil} \"$@\"\n")
        wrapper.chmod(0o755)
        counted = dict(env, PATH=f"{wrapper_dir}:{env['PATH']}")
        runs = {}
        for (scheme, size), profile in profiles.items():
            for kind in KEYS:
                for verb in VERBS:
                    log.unlink(missing_ok=True)
                    timed(command(verb, kind, profile), counted, scratch)
                    runs[(scheme, kind, size, verb)] = len(log.read_text().splitlines())

        times = {key: [] for key in runs}
        listing = {key: [] for key in profiles}
        for (scheme, size), profile in profiles.items():  # warm-up
            timed(command("install", "P-256", profile), env, scratch)
            timed(command("remove", "P-256", profile), env, scratch)
        for _ in range(options.runs):
            for scheme in SCHEMES:
                for kind in KEYS:
                    for size in sizes:
                        for verb in VERBS:
                            times[(scheme, kind, size, verb)].append(
                                timed(command(verb, kind, profiles[(scheme, size)]), env, scratch))
                for size in sizes:
                    listing[(scheme, size)].append(
                        timed([certutil, "-L", "-d", f"{scheme}:{profiles[(scheme, size)]}"], env, scratch))

    larger = sizes[1:]
    print(f"{options.runs} rounds; median wall time on the profile of 1, ratio of the medians on the larger ones, "
          "certutil runs on each")
    print(f"{'':32} {'1 CA':>9} " + " ".join(f"{f'{size} CAs':>9}" for size in larger) + "   runs")
    for scheme in SCHEMES:
        for kind in KEYS:
            for verb in VERBS:
                base = statistics.median(times[(scheme, kind, 1, verb)])
                ratios = " ".join(f"{statistics.median(times[(scheme, kind, size, verb)]) / base:8.2f}x"
                                  for size in larger)
                counts = "/".join(str(runs[(scheme, kind, size, verb)]) for size in sizes)
                print(f"{scheme + ': ' + kind + ' ' + verb:32} {base * 1000:7.1f}ms {ratios}   {counts}")
        base = statistics.median(listing[(scheme, 1)])
        ratios = " ".join(f"{statistics.median(listing[(scheme, size)]) / base:8.2f}x" for size in larger)
        print(f"{scheme + ': certutil -L':32} {base * 1000:7.1f}ms {ratios}")


if __name__ == "__main__":
    main()
