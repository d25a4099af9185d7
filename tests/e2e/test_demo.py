"""The walk-through of `make demo` (scripts/demo.py) against the built binary:
every step of the user's path runs and succeeds, and afterwards nothing is left
in the temporary directory or in the home of the user who ran it; a step that
fails ends the walk-through with status 1, after the same cleanup."""

import os
import subprocess
import sys
from collections import namedtuple
from pathlib import Path

from conftest import keldrow_binary

DEMO = Path(__file__).resolve().parents[2] / "scripts" / "demo.py"
# The keldrow commands of the user's path, in the order typed.
PATH_OF_THE_USER = [
    "tls tofu", "tls tofu", "config set", "auth password", "me", "ca root create", "ca root setup",
    "ca intermediate create", "ca intermediate sign", "ca intermediate activate", "cert generate", "cert list",
    "ca trust install",
]


Finished = namedtuple("Finished", "returncode stdout stderr")


def run_demo(tmp_path: Path, keldrow: str):
    user_home, scratch = tmp_path / "user", tmp_path / "tmp"
    user_home.mkdir()
    scratch.mkdir()
    environment = {"HOME": str(user_home), "TMPDIR": str(scratch), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                   "LANG": "C.UTF-8", "TERM": "dumb"}
    # Bytes: a text-mode pipe would hide carriage returns.
    result = subprocess.run([sys.executable, str(DEMO), "--keldrow", keldrow], capture_output=True,
                            env=environment, cwd=tmp_path, timeout=300)
    return Finished(result.returncode, result.stdout.decode(), result.stderr.decode()), user_home, scratch


def processes_naming(directory: Path) -> list[str]:
    """Command lines of running processes that name the directory (a gpg-agent
    left behind, say)."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            command = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if str(directory) in command and "pytest" not in command:
            found.append(command)
    return found


def typed_keldrow_commands(stdout: str) -> list[str]:
    commands = []
    for line in stdout.splitlines():
        if line.startswith("$ keldrow "):
            words = [w for w in line.split()[2:] if not w.startswith("-")]
            depth = 3 if words[0] == "ca" else 2
            commands.append(" ".join(words[:depth]) if words[0] != "me" else "me")
    return commands


def test_the_walk_through_runs_the_users_path_and_leaves_nothing_behind(tmp_path):
    result, user_home, scratch = run_demo(tmp_path, keldrow_binary())
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert typed_keldrow_commands(out) == PATH_OF_THE_USER, out
    for shown in [
        "TOFU trust profile saved", "TLS Trust Mode:          Tofu",
        "Your initial password must be changed before you can continue.",
        "Password changed. You are signed in again with your new password.", "Protected Account:       Yes",
        "Local offline Root CA created", "Server application CA setup completed",
        "$ gpg --homedir gnupg", "gpg: encrypted with 1 passphrase", '"rootPrivateKeyPem": "<private key: not shown>"',
        "Intermediate activated on server", "Leaf artifacts downloaded", "Leaf inventory",
        "CA installed and verified in java", "trustedCertEntry", "# Demo completed.",
    ]:
        assert shown in out, shown
    # Secrets are typed with echo off: no private key, and not even the
    # well-known Java store password, reaches the screen.
    assert "PRIVATE KEY" not in out and "changeit" not in out
    # For a pipe the pseudo-terminal's line ends are made plain, a spinner's
    # redrawn line is kept in its last drawing only.
    assert "\r" not in out
    assert [line.count("Issuing leaf") for line in out.splitlines() if "Issuing leaf" in line] == [1]
    assert result.stderr == ""
    assert list(scratch.iterdir()) == [] and list(user_home.iterdir()) == []
    assert processes_naming(scratch) == []


def test_a_failing_step_stops_the_walk_through_with_status_1_after_the_cleanup(tmp_path):
    # The real binary, except that `cert list` fails.
    failing = tmp_path / "keldrow"
    failing.write_text('#!/bin/bash\nif [ "$1 $2" = "cert list" ]; then echo "listing failed" >&2; exit 1; fi\n'
                       f'exec {keldrow_binary()} "$@"\n')
    failing.chmod(0o755)
    result, user_home, scratch = run_demo(tmp_path, str(failing))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "listing failed" in result.stdout
    assert "demo: FAILED: `keldrow cert list` ended with status 1" in result.stderr
    assert "Cleaning up" in result.stdout and "# Demo completed." not in result.stdout
    assert "ca trust install" not in typed_keldrow_commands(result.stdout)
    assert list(scratch.iterdir()) == [] and list(user_home.iterdir()) == []
