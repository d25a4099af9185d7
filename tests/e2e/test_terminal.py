"""Console behaviour that needs a terminal: emoji prefixes, secret prompts with
echo off and echo restored, and prompts read through pipes."""

import hashlib
import os
import signal
import subprocess

import pytest

from conftest import keldrow_binary
from terminal import PtySession


def probe_binary() -> str:
    probe = os.environ.get("KELDROW_INPUT_PROBE")
    if not probe:
        pytest.exit("KELDROW_INPUT_PROBE must name the input probe", returncode=2)
    return probe


def environment(keldrow, **extra):
    env = {
        "HOME": str(keldrow.home),
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "TERM": "xterm",
    }
    env.update(extra)
    return env


@pytest.fixture
def session_factory(keldrow):
    sessions = []

    def start(argv, held=False, **env):
        session = PtySession(argv, environment(keldrow, **env), keldrow.workdir, held=held)
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.close()


@pytest.mark.parametrize(
    "term, first_line",
    [
        ("xterm", "\U0001F58A\uFE0F  Keldrow CLI version 1.0.0-57"),
        ("dumb", "Keldrow CLI version 1.0.0-57"),
        ("DUMB", "Keldrow CLI version 1.0.0-57"),
    ],
)
def test_status_lines_carry_emoji_only_on_a_real_console(session_factory, term, first_line):
    session = session_factory([keldrow_binary()], TERM=term)
    assert session.wait() == 0
    lines = session.output.decode("utf-8").splitlines()
    assert lines[0] == first_line
    assert lines[1].endswith("keldrow ca status")


def digest(secret: str) -> str:
    return hashlib.sha256(secret.encode("utf-8")).hexdigest()


def test_a_secret_prompt_does_not_echo_and_echo_comes_back(session_factory):
    # The terminal as the probe finds it: seen before the probe starts, which
    # may turn echo off at once.
    session = session_factory([probe_binary(), "secret"], held=True)
    assert session.echo_enabled()
    session.release()
    session.read_until(b"Secret: ")
    assert not session.echo_enabled()
    secret = " hunter2 s3cret "
    session.send(secret.encode() + b"\r")
    session.read_until(b"sha256=")
    assert session.wait() == 0
    assert session.echo_enabled()
    output = session.output.decode("utf-8")
    assert "hunter2" not in output
    assert f"length={len(secret)} sha256={digest(secret)}" in output


def test_echo_comes_back_when_the_prompt_is_interrupted(session_factory):
    session = session_factory([probe_binary(), "secret"])
    session.read_until(b"Secret: ")
    assert not session.echo_enabled()
    session.send(b"half-typed\x03")
    status = session.wait()
    assert status == -signal.SIGINT
    assert session.echo_enabled()
    assert b"half-typed" not in session.output


def test_echo_comes_back_when_the_process_is_terminated(session_factory):
    session = session_factory([probe_binary(), "secret"])
    session.read_until(b"Secret: ")
    assert not session.echo_enabled()
    os.kill(session.pid, signal.SIGTERM)
    assert session.wait() == -signal.SIGTERM
    assert session.echo_enabled()


@pytest.mark.parametrize(
    "answers, expected",
    [
        (["pass phrase", "pass phrase"], "length=11 sha256=" + digest("pass phrase")),
        (["pass phrase", "pass phrasE"], "failure=Secret confirmation does not match"),
        (["pass phrase", "pass phras"], "failure=Secret confirmation does not match"),
    ],
)
def test_confirmed_secret(session_factory, answers, expected):
    session = session_factory([probe_binary(), "confirm"])
    session.read_until(b"Secret: ")
    session.send(answers[0].encode() + b"\r")
    session.read_until(b"Again: ")
    assert not session.echo_enabled()
    session.send(answers[1].encode() + b"\r")
    session.wait()
    assert session.echo_enabled()
    output = session.output.decode("utf-8")
    assert expected in output
    assert "pass phras" not in output


def test_end_of_input_at_a_secret_prompt_cancels(session_factory):
    session = session_factory([probe_binary(), "secret"])
    session.read_until(b"Secret: ")
    session.send(b"\x04")
    assert session.wait() == 3
    assert b"failure=Interactive input was cancelled or closed" in session.output
    assert session.echo_enabled()


def run_probe(keldrow, args, stdin: bytes):
    return subprocess.run(
        [probe_binary(), *args],
        input=stdin,
        capture_output=True,
        env=environment(keldrow),
        cwd=keldrow.workdir,
        timeout=60,
    )


def test_no_console_means_no_secret_and_nothing_read(keldrow):
    result = run_probe(keldrow, ["secret"], b"typed into a pipe\n")
    assert result.returncode == 3
    assert result.stdout.decode() == (
        "failure=Secure password input is unavailable. Run this command from an interactive secure console.\n"
    )


@pytest.mark.parametrize(
    "count, stdin, expected",
    [
        (2, b"first\nsecond\n", "Answer: line=first\nAnswer: line=second\n"),
        (1, b"  word \t\r\n", "Answer: line=word\n"),
        (2, b"a\rb", "Answer: line=a\nAnswer: line=b\n"),
        (1, b"   \n", "Answer: line=\n"),
        (1, b"caf\xe9\n", "Answer: line=caf\ufffd\n"),
        (1, b"", "Answer: failure=Interactive input was cancelled or closed\n"),
        (2, b"only one\n", "Answer: line=only one\nAnswer: failure=Interactive input was cancelled or closed\n"),
    ],
)
def test_lines_read_through_a_pipe(keldrow, count, stdin, expected):
    result = run_probe(keldrow, ["line", str(count)], stdin)
    assert result.stdout.decode("utf-8") == expected
