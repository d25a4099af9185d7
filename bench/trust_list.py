#!/usr/bin/env python3
"""`keldrow ca trust list --target java` beside `keytool -list` of the same store.

Both read the Java runtime's cacerts (a copy in a scratch JAVA_HOME) and print
every entry. keldrow runs on a pseudo-terminal, since the store password is
typed at its prompt; it has no session, so the server inventory is skipped at
once and nothing goes over the network. Runs alternate, A B A B, and the table
gives each tool's median and 90th percentile wall time and the ratio of the
medians. With --callgrind, one more listing runs under valgrind's callgrind
and its instruction count is printed: a figure that the machine's load does
not change.

    python3 bench/trust_list.py [BINARY] [--runs N] [--cacerts PATH] [--callgrind]
"""

import argparse
import os
import pty
import re
import select
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

PROMPT = b"Java cacerts password> "


def keldrow_once(binary, env, cwd, prefix=()):
    started = time.perf_counter()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        command = [*prefix, binary, "ca", "trust", "list", "--target", "java"]
        os.execve(command[0], command, env)
    output = b""
    sent = False
    while True:
        ready, _, _ = select.select([fd], [], [], 30)
        if not ready:
            raise SystemExit("keldrow did not answer")
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        output += chunk
        if not sent and PROMPT in output:
            os.write(fd, b"changeit\n")
            sent = True
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter() - started
    os.close(fd)
    if os.waitstatus_to_exitcode(status) != 0 or b"Local java trust store" not in output:
        raise SystemExit("keldrow failed: " + output.decode(errors="replace")[-500:])
    return elapsed, output


def instructions(binary, env, cwd):
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("--callgrind needs valgrind")
    _, output = keldrow_once(binary, env, cwd,
                             (valgrind, "--tool=callgrind", f"--callgrind-out-file={cwd}/callgrind.out"))
    found = re.search(rb"Collected : (\d+)", output)
    if found is None:
        raise SystemExit("valgrind gave no instruction count")
    return int(found.group(1))


def keytool_once(store):
    started = time.perf_counter()
    result = subprocess.run(["keytool", "-list", "-keystore", str(store), "-storepass", "changeit"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    if result.returncode != 0:
        raise SystemExit("keytool failed")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default="build/default/keldrow")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--cacerts", default="/usr/lib/jvm/java-17-openjdk-amd64/lib/security/cacerts")
    parser.add_argument("--callgrind", action="store_true",
                        help="also count the instructions of one listing under callgrind")
    args = parser.parse_args()
    binary = str(Path(args.binary).resolve())
    with tempfile.TemporaryDirectory() as scratch:
        scratch = Path(scratch)
        store = scratch / "jdk" / "lib" / "security" / "cacerts"
        store.parent.mkdir(parents=True)
        shutil.copyfile(Path(args.cacerts).resolve(), store)
        (scratch / "home").mkdir()
        env = {"HOME": str(scratch / "home"), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
               "TERM": "dumb", "JAVA_HOME": str(scratch / "jdk")}
        keldrow_once(binary, env, scratch)  # warm-up
        keytool_once(store)
        ours, theirs = [], []
        for _ in range(args.runs):
            ours.append(keldrow_once(binary, env, scratch)[0])
            theirs.append(keytool_once(store))
        counted = instructions(binary, env, scratch) if args.callgrind else None
    entries = subprocess.run(["keytool", "-list", "-keystore", args.cacerts, "-storepass", "changeit"],
                             capture_output=True, text=True).stdout.count("trustedCertEntry")

    def p90(values):
        return sorted(values)[max(0, int(len(values) * 0.9) - 1)]

    print(f"{entries} entries, {args.runs} alternating runs each (wall time, ms)")
    print(f"{'command':<44} {'median':>8} {'p90':>8}")
    for name, values in (("keldrow ca trust list --target java", ours), ("keytool -list", theirs)):
        print(f"{name:<44} {statistics.median(values) * 1000:8.1f} {p90(values) * 1000:8.1f}")
    print(f"keytool / keldrow (medians): {statistics.median(theirs) / statistics.median(ours):.1f}x")
    if counted is not None:
        print(f"keldrow instructions (callgrind): {counted:,}")


if __name__ == "__main__":
    main()
