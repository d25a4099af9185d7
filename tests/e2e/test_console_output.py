"""What a script reading keldrow's output gets, and what a person at a terminal
sees: the spinner draws its frames only on a terminal and erases its whole line
when it stops, and the blank lines between entries are empty. The server holds
its answer so that the spinner has time to draw."""

import os
import subprocess
import threading

import pytest

from conftest import keldrow_binary
from terminal import PtySession
from test_cert_commands import cli, generate  # noqa: F401  (`cli`: signed in, ready to issue leaves)

LEAVES = ("GET", "/api/v1/cert/leaves")
LABEL = "Fetching leaf inventory"
PEN = "\U0001F58A\uFE0F"
# What a spinner that stops long after its work started has had time to draw:
# several frames at 120 ms each.
HELD_WITHOUT_A_WATCHER = 0.6


def environment(cli, **extra):
    env = {"HOME": str(cli.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "TERM": "xterm", **cli.env}
    env.update(extra)
    return env


def screen_lines(raw: bytes) -> list[str]:
    """The lines a terminal shows for the output: a carriage return goes back to
    the line's start, where later characters overwrite earlier ones, and ESC [2K
    erases the whole line."""
    lines, cells, column = [], [], 0
    text = raw.decode("utf-8")
    index = 0
    while index < len(text):
        if text.startswith("\x1b[2K", index):
            cells = [" "] * column
            index += 4
            continue
        char = text[index]
        index += 1
        if char == "\r":
            column = 0
        elif char == "\n":
            lines.append("".join(cells))
            cells, column = [], 0
        else:
            cells[column:column + 1] = [char]
            column += 1
    if cells:
        lines.append("".join(cells))
    return lines


class HeldAnswer:
    """The answers of one route, each given only once `release` is called."""

    def __init__(self, server, route):
        self.asked = threading.Event()
        self.released = threading.Event()

        def hold(body):
            self.asked.set()
            self.released.wait(60)
            return body

        server.script(*route, transform=hold)

    def release(self):
        self.released.set()


@pytest.fixture
def listed(cli, tmp_path):
    """Two leaves to list, one of them revoked."""
    first, _ = generate(cli, tmp_path / "one")
    generate(cli, tmp_path / "two")
    issuance = first["Issuance ID"]
    revoked = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance)
    assert revoked.returncode == 0, revoked.stdout + revoked.stderr
    return cli


@pytest.mark.parametrize("target", ["file", "pipe"])
def test_a_file_or_a_pipe_gets_no_spinner_frames(listed, tmp_path, target):
    held = HeldAnswer(listed.server, LEAVES)
    out_file = tmp_path / "listing.txt"
    with open(out_file, "wb") as sink:
        run = subprocess.Popen([keldrow_binary(), "cert", "list"], stdin=subprocess.DEVNULL,
                               stdout=sink if target == "file" else subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(listed), cwd=listed.workdir)
        assert held.asked.wait(30), "the listing was never asked for"
        # Time for frames, were any drawn, before the answer ends the spinner.
        threading.Timer(HELD_WITHOUT_A_WATCHER, held.release).start()
        stdout, stderr = run.communicate(timeout=60)
    if target == "file":
        stdout = out_file.read_bytes()
    assert run.returncode == 0, stderr
    assert b"\r" not in stdout and b"\x1b" not in stdout, stdout[:200]
    assert stdout.startswith(f"{LABEL}\nLeaf inventory\n".encode()), stdout[:200]


@pytest.mark.parametrize("command, route, label", [
    ("list", LEAVES, LABEL),
    ("revocations", ("GET", "/api/v1/cert/audit/revocations"), "Fetching certificate revocations"),
])
def test_on_a_terminal_the_spinner_line_is_erased_and_blank_lines_are_empty(listed, command, route, label):
    held = HeldAnswer(listed.server, route)
    session = PtySession([keldrow_binary(), "cert", command], environment(listed), str(listed.workdir))
    try:
        # A frame on the screen, then the answer.
        session.read_until(f" {label}   ".encode(), timeout=30)
        held.release()
        assert session.wait(timeout=60) == 0, session.output
    finally:
        held.release()
        session.close()
    lines = screen_lines(session.output)
    assert [line for line in lines if label in line] == [f"\u2705 {label}"], lines
    # The line before each entry: empty, not an information line without text.
    entries = [index for index, line in enumerate(lines) if line.strip() in ("", PEN)]
    assert len(entries) >= (2 if command == "list" else 1), lines
    assert all(lines[index] == "" for index in entries), [lines[index] for index in entries]
