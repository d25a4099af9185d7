#!/usr/bin/env python3
"""Benchmark of the Root CA backup beside gpg.

Seals and opens one backup (real openssl root and intermediate, about 2.5 KB
of JSON) through the backup probe, and does the same with `gpg --symmetric` /
`gpg --decrypt` with the same string-to-key (iterated and salted SHA-1, 65,536
octets), cipher (AES-256), compression (ZLIB) and armour. Each row is a whole
process run, spawn to exit, median and 90th percentile over many runs.

The last rows show what librnp would cost every command if it were linked:
`keldrow version` as built, and with librnp loaded at start (LD_PRELOAD), which
is what linking it does.

    python3 bench/backup.py [--build build/default] [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

PASSPHRASE = "K7mPq2xZr9TbWc4NdHs6YfJe"
S2K = ["--s2k-mode", "3", "--s2k-digest-algo", "SHA1", "--s2k-count", "65536", "--cipher-algo", "AES256",
       "--compress-algo", "zlib"]


def timed(command, env, runs):
    for _ in range(3):
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append((time.perf_counter() - started) * 1000)
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.9) - 1]


def material(directory: Path) -> dict:
    pems = {}
    for name in ("root", "intermediate"):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes",
                        "-days", "30", "-subj", f"/CN=Bench {name}", "-keyout", str(directory / f"{name}.key"),
                        "-out", str(directory / f"{name}.pem")], check=True, capture_output=True)
        pems[name] = ((directory / f"{name}.pem").read_text(), (directory / f"{name}.key").read_text())
    return {
        "scope": {"team": "blue", "environment": "prod"},
        "rootCertificatePem": pems["root"][0],
        "intermediateCertificatePem": pems["intermediate"][0],
        "rootPrivateKeyPem": pems["root"][1],
        "rootFingerprintSha256": "a" * 64,
        "intermediateFingerprintSha256": "b" * 64,
        "rootNotAfter": "2047-01-15T08:30:00Z",
        "intermediateNotAfter": "2032-01-15T08:30:00Z",
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/default")
    parser.add_argument("--runs", type=int, default=100)
    options = parser.parse_args()
    build = Path(options.build).resolve()
    probe = str(build / "tests" / "keldrow_backup_probe")
    keldrow = str(build / "keldrow")

    with tempfile.TemporaryDirectory(prefix="keldrow-bench-") as scratch:
        scratch = Path(scratch)
        home = scratch / "home"
        gnupg = scratch / "gnupg"
        home.mkdir()
        gnupg.mkdir(mode=0o700)
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "GNUPGHOME": str(gnupg)}
        setup = scratch / "setup.json"
        setup.write_text(json.dumps(material(scratch)))
        secret = scratch / "passphrase.txt"
        secret.write_text(PASSPHRASE + "\n")
        ours = scratch / "ours.asc"
        gpg_out = scratch / "gpg.asc"
        subprocess.run([probe, "encrypt", str(setup), "blue", "prod", "https://pki.example.test", str(secret),
                        str(ours)], check=True, capture_output=True)
        plaintext = scratch / "payload.json"
        opened = subprocess.run([probe, "decrypt", str(ours), str(secret)], check=True, capture_output=True)
        plaintext.write_text(json.dumps(json.loads(opened.stdout)["payload"], separators=(",", ":")))
        gpg = ["gpg", "--batch", "--no-tty", "--quiet", "--yes", "--pinentry-mode", "loopback", "--no-symkey-cache",
               "--passphrase-file", str(secret)]

        rows = [
            ("encrypt: keldrow", [probe, "encrypt", str(setup), "blue", "prod", "https://pki.example.test",
                                  str(secret), str(ours)]),
            ("encrypt: gpg --symmetric", gpg + ["--symmetric", *S2K, "--armor", "--output", str(gpg_out),
                                                str(plaintext)]),
            ("decrypt: keldrow", [probe, "decrypt", str(ours), str(secret)]),
            ("decrypt: gpg -d", gpg + ["--decrypt", "--output", str(scratch / "gpg.json"), str(ours)]),
        ]
        print(f"payload {plaintext.stat().st_size} bytes, backup {ours.stat().st_size} bytes")
        print(f"{'run':<38}{'runs':>6}{'median ms':>12}{'p90 ms':>10}")
        results = {}
        for name, command in rows:
            median, p90 = timed(command, env, options.runs)
            results[name] = median
            print(f"{name:<38}{options.runs:>6}{median:>12.2f}{p90:>10.2f}")
        print(f"encrypt ratio keldrow/gpg: {results['encrypt: keldrow'] / results['encrypt: gpg --symmetric']:.2f}")
        print(f"decrypt ratio keldrow/gpg: {results['decrypt: keldrow'] / results['decrypt: gpg -d']:.2f}")

        # Inside one process: the first call loads librnp (and its crypto
        # library's locked memory pool), the later ones show the work itself.
        for name, command in (rows[0], rows[2]):
            inside = json.loads(subprocess.run(command + ["--repeat", str(options.runs)], env=env, check=True,
                                               capture_output=True).stdout)
            print(f"{name + ', in process':<38}{'first':>6}{inside['firstMs']:>12.2f}"
                  f"   then median {inside['medianMs']:.2f}")

        library = next((str(path) for path in Path("/usr/lib").glob("*/librnp.so.0")), None)
        startup_rows = [("keldrow version", env)]
        if library:
            startup_rows.append(("keldrow version, librnp loaded at start", dict(env, LD_PRELOAD=library)))
        for name, environment in startup_rows:
            median, p90 = timed([keldrow, "version"], environment, options.runs * 2)
            print(f"{name:<38}{options.runs * 2:>6}{median:>12.2f}{p90:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
