"""The process entry as a user meets it, and the suite as a developer runs one
file of it by hand."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# What ctest names to the suite besides KELDROW_BIN.
BUILD_FILE = re.compile(r"KELDROW_(\w+_PROBE|FILE_STEP_HOLD|BUILD_DIR)")


def test_version_prints_the_version_line(keldrow):
    result = keldrow.run("version")
    assert result.returncode == 0
    assert result.stdout == "1.0.0-57\n"
    assert result.stderr == ""


def test_unknown_command_is_a_usage_error(keldrow):
    result = keldrow.run("no-such-command")
    assert result.returncode == 2
    assert result.stdout == ""
    assert result.stderr != ""


def test_the_secrets_audit_finds_a_registered_secret_in_the_console_and_in_open_files(keldrow):
    secret = "Audit-Canary-Value-7Q"
    keldrow.secret(secret)
    keldrow.run("no-such-" + secret)
    with pytest.raises(AssertionError, match="reached the console"):
        keldrow.audit_secrets()
    keldrow.outputs.clear()
    keldrow.printed_by_design(secret)
    keldrow.run("no-such-" + secret)
    keldrow.audit_secrets()
    keldrow.outputs.clear()
    leaked = keldrow.workdir / "open.txt"
    leaked.write_text(secret)
    leaked.chmod(0o644)
    keldrow.written.add(leaked)
    with pytest.raises(AssertionError, match="with mode -rw-r--r--"):
        keldrow.audit_secrets()
    keldrow.written.clear()


def test_one_file_runs_by_hand_with_keldrow_bin_alone():
    named = {k: v for k, v in os.environ.items() if BUILD_FILE.fullmatch(k)}
    if "KELDROW_CLIENT_PROBE" not in named:
        pytest.skip("not run by ctest: no build files named to compare with")
    env = {k: v for k, v in os.environ.items() if k not in named}
    # The README's command, from the top of the repository.
    env["KELDROW_BIN"] = os.path.relpath(os.environ["KELDROW_BIN"], ROOT)
    found = subprocess.run(
        [sys.executable, "-c", "import json, os, sys; sys.path.insert(0, 'tests/e2e'); import conftest; "
                               "print(json.dumps(dict(os.environ)))"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    assert found.returncode == 0, found.stderr
    derived = json.loads(found.stdout)
    assert {k: v for k, v in derived.items() if BUILD_FILE.fullmatch(k)} == named
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
         "tests/e2e/test_client_transport.py::test_system_trust_takes_the_anchors_from_ssl_cert_file"],
        cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 passed" in result.stdout
