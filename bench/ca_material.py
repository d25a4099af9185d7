#!/usr/bin/env python3
"""Creation of a local root CA's key and certificate, beside openssl.

For each key algorithm, one run of ours makes the key pair, the self-signed root
certificate and the encrypted private-key file in one process
(keldrow_camaterial_probe). The openssl row does the same work in the three
processes a user would run: `genpkey`, `req -x509` with the CA extensions, and
`pkcs8 -topk8` with the stored parameters (PBES2, PBKDF2-HMAC-SHA1, 2048
iterations, AES-256-CBC). Key generation dominates and RSA prime search varies
a lot from run to run, so each row gives the median and the mean of many runs
and the ratio of the medians.

    python3 bench/ca_material.py [PROBE] [--runs N] [--openssl PATH]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ALGORITHMS = [
    # code, genpkey options, digest, default runs
    ("ecdsa-p256", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "-sha256", 60),
    ("ecdsa-p384", ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"], "-sha384", 60),
    ("rsa-3072", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"], "-sha256", 30),
    ("rsa-4096", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:4096"], "-sha256", 15),
]


def timed(commands):
    started = time.perf_counter()
    for command in commands:
        subprocess.run(command, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    return time.perf_counter() - started


def ours(probe, code, work, passfile):
    return [[probe, "root", code, str(work), str(passfile)]]


def openssl_steps(openssl, genpkey, digest, work, passfile):
    key = work / "key.pem"
    return [
        [openssl, "genpkey", *genpkey, "-out", str(key)],
        [openssl, "req", "-x509", "-new", "-key", str(key), "-subj", "/CN=bench-root", "-days", "3653", digest,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-out", str(work / "root-ca-cert.pem")],
        [openssl, "pkcs8", "-topk8", "-in", str(key), "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA1", "-iter",
         "2048", "-passout", "file:" + str(passfile), "-out", str(work / "root-ca-key-encrypted.pem")],
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("probe", nargs="?", default="build/default/tests/keldrow_camaterial_probe")
    parser.add_argument("--runs", type=int, help="runs of each row (default: per algorithm)")
    parser.add_argument("--openssl", default=shutil.which("openssl") or "/usr/bin/openssl")
    args = parser.parse_args()
    probe = os.path.abspath(args.probe)
    if not os.access(probe, os.X_OK):
        sys.exit(f"{probe} is not built; build the target keldrow_camaterial_probe first")

    with tempfile.TemporaryDirectory(prefix="keldrow-bench-") as scratch:
        scratch = Path(scratch)
        passfile = scratch / "passphrase"
        passfile.write_text("bench passphrase 1234\n")
        print(f"{'algorithm':<12} {'tool':<8} {'runs':>4} {'median ms':>10} {'mean ms':>9} {'ratio':>6}")
        for code, genpkey, digest, default_runs in ALGORITHMS:
            runs = args.runs or default_runs
            rows = {}
            for tool in ("keldrow", "openssl"):
                samples = []
                for run in range(runs + 2):
                    work = scratch / f"{code}-{tool}-{run}"
                    work.mkdir()
                    commands = (ours(probe, code, work, passfile) if tool == "keldrow"
                                else openssl_steps(args.openssl, genpkey, digest, work, passfile))
                    elapsed = timed(commands)
                    shutil.rmtree(work)
                    if run >= 2:  # two warm-up runs
                        samples.append(elapsed)
                rows[tool] = samples
            ratio = statistics.median(rows["keldrow"]) / statistics.median(rows["openssl"])
            for tool, samples in rows.items():
                shown = f"{ratio:6.2f}" if tool == "keldrow" else ""
                print(f"{code:<12} {tool:<8} {runs:>4} {statistics.median(samples) * 1000:>10.1f} "
                      f"{statistics.mean(samples) * 1000:>9.1f} {shown:>6}")


if __name__ == "__main__":
    main()
