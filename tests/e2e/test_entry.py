"""The process entry as a user meets it."""

import pytest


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
