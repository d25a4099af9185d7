#!/usr/bin/env python3
"""Round-trip benchmark of one authenticated call.

Signs in once against the test PKI server over loopback TLS, then times
`keldrow ping` with the stored session side by side with curl fetching the same
endpoint (GET /api/v1/auth/ping) with the same bearer token over the same
trust (the test CA). The two alternate run by run, so that both meet the same
machine load; each figure is the wall time of a whole process, spawn to exit.
The ratio of the medians is the figure to watch: keldrow ping should not be
slower than curl.

    python3 bench/roundtrip.py [BINARY] [--runs N]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
sys.path.insert(0, str(ROOT / "bench"))

import startup  # noqa: E402

from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, PkiServer, TestPki  # noqa: E402


def run_once(argv, env, cwd):
    """Wall time in seconds of one run; the run must succeed."""
    return startup.run_once(argv[0], argv[1:], env, cwd)


def sign_in(binary, env, work):
    password_file = work / "password.txt"
    password_file.write_text(ADMIN_PASSWORD + "\n")
    password_file.chmod(0o600)
    result = subprocess.run(
        [binary, "auth", "password", "--username", ADMIN_USERNAME, "--password-file", str(password_file)],
        input="y\n", capture_output=True, text=True, env=env, cwd=work, check=False,
    )
    if "Password authentication successful" not in result.stdout:
        raise SystemExit("sign-in failed:\n" + result.stdout + result.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary", nargs="?", default="build/default/keldrow")
    parser.add_argument("--runs", type=int, default=200)
    options = parser.parse_args()
    binary = str(Path(options.binary).resolve())
    curl = shutil.which("curl")
    if curl is None:
        raise SystemExit("curl is missing (scripts/setup.sh installs it)")

    with tempfile.TemporaryDirectory(prefix="keldrow-roundtrip-") as scratch:
        scratch = Path(scratch)
        home, work = scratch / "home", scratch / "work"
        home.mkdir()
        work.mkdir()
        pki = TestPki(scratch / "pki")
        server = PkiServer(pki.valid, ca_pem_path=pki.ca_pem_path)
        # Long enough that no run of the benchmark meets a renewal.
        server.state.access_token_lifetime = 24 * 3600
        server.start()
        try:
            env = {
                "HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                "KELDROW_BACKEND_URL": server.base_url, "SSL_CERT_FILE": str(pki.ca_pem_path),
            }
            sign_in(binary, env, work)
            sessions = json.loads((home / ".keldrow-cli" / "session.json").read_text())
            token = next(iter(sessions.values()))["accessToken"]
            keldrow_argv = [binary, "ping"]
            curl_argv = [curl, "--silent", "--show-error", "--fail", "--output", os.devnull,
                         "--cacert", str(pki.ca_pem_path), "--header", "Authorization: Bearer " + token,
                         server.url("/api/v1/auth/ping")]
            for _ in range(5):  # warm the page cache and the server
                run_once(keldrow_argv, env, work)
                run_once(curl_argv, env, work)
            keldrow_times, curl_times = [], []
            for _ in range(options.runs):
                keldrow_times.append(run_once(keldrow_argv, env, work) * 1000)
                curl_times.append(run_once(curl_argv, env, work) * 1000)
            renewals = len(server.requests_to("POST", "/api/v1/auth/refresh"))
        finally:
            server.stop()
        if renewals:
            raise SystemExit(f"the session was renewed {renewals} times; the figures would not compare")

    print(f"{'command':<16}{'runs':>6}{'median ms':>12}{'p90 ms':>10}")
    for name, times in (("keldrow ping", keldrow_times), ("curl", curl_times)):
        ordered = sorted(times)
        p90 = ordered[int(len(ordered) * 0.9) - 1]
        print(f"{name:<16}{len(times):>6}{statistics.median(times):>12.2f}{p90:>10.2f}")
    ratio = statistics.median(keldrow_times) / statistics.median(curl_times)
    print(f"keldrow ping / curl (medians): {ratio:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
