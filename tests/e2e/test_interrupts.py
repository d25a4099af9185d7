"""Interrupted runs of the real binary on a pseudo-terminal: Ctrl-C (SIGINT),
SIGTERM and a closed terminal (SIGHUP) at the Root ceremony's COPIED prompt and
before its backup is in place, during a leaf's download and unpacking, while a
trust tool runs and at a secret prompt. Each run ends by the signal itself (a
shell shows 128 + its number) and leaves no passphrase file, no staging, no key
and no process of the tool; the encrypted backup is never lost."""

import os
import signal
import time
from pathlib import Path

import pytest

from conftest import keldrow_binary
from pkiserver import Answer
from test_ca_ceremony import BACKUP, Ceremony, environment_of, gpg_open
from test_ca_server_root import sign_in
from test_ca_trust import fingerprint, make_ca
from terminal import PtySession

SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM"),
           pytest.param(signal.SIGHUP, id="SIGHUP")]
GENERATE = "/api/v1/cert/leaves/generate"


def hold_library() -> str:
    library = os.environ.get("KELDROW_FILE_STEP_HOLD")
    if not library:
        pytest.exit("KELDROW_FILE_STEP_HOLD must name the file step hold library", returncode=2)
    return library


def held(env: dict, marker: Path, **step) -> dict:
    """The environment of a run that holds still at one file step until it is
    interrupted (tests/tools/FileStepHold.cpp), writing `marker` once held."""
    return {**env, "LD_PRELOAD": hold_library(), "KELDROW_HOLD_MARKER": str(marker), **step}


def interrupted(session: PtySession, signum) -> int:
    session.interrupt(signum)
    return session.wait(timeout=30)


@pytest.fixture
def session_factory():
    sessions = []

    def start(argv, env, cwd):
        session = PtySession(argv, env, str(cwd))
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        session.close()


@pytest.fixture
def signed_in(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    return keldrow


# --- the Root ceremony -----------------------------------------------------------

@pytest.mark.parametrize("signum", SIGNALS)
def test_at_the_copied_prompt_the_passphrase_file_goes_and_the_backup_stays(signed_in, tmp_path, signum):
    out_dir = tmp_path / "out"
    ceremony = Ceremony(signed_in, out_dir)
    try:
        passphrase = ceremony.passphrase_file.read_bytes()[:-2].decode("ascii")
        assert interrupted(ceremony.session, signum) == -signum
    finally:
        ceremony.session.close()
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    assert gpg_open(tmp_path, out_dir / BACKUP, passphrase)["rootPrivateKeyPem"]


def setup_held_before_the_backup_move(keldrow, tmp_path, session_factory):
    out_dir = tmp_path / "out"
    marker = tmp_path / "held"
    session = session_factory([keldrow_binary(), "ca", "root", "setup", "--out-dir", str(out_dir)],
                              held(environment_of(keldrow), marker, KELDROW_HOLD_RENAMING=BACKUP), keldrow.workdir)
    session.wait_until(marker.exists, "hold before the backup's move")
    [staging] = out_dir.glob(f".{BACKUP}.*.tmp")
    [passphrase_file] = out_dir.glob(".keldrow-root-passphrase-*.txt")
    return session, out_dir, staging, passphrase_file.read_bytes()[:-2].decode("ascii")


@pytest.mark.parametrize("signum", SIGNALS)
def test_before_the_backup_is_in_place_its_move_is_finished(signed_in, tmp_path, session_factory, signum):
    session, out_dir, staging, passphrase = setup_held_before_the_backup_move(signed_in, tmp_path, session_factory)
    assert interrupted(session, signum) == -signum
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    assert gpg_open(tmp_path, out_dir / BACKUP, passphrase)["rootPrivateKeyPem"]


def test_a_backup_that_cannot_reach_its_name_is_kept_and_named(signed_in, tmp_path, session_factory):
    session, out_dir, staging, passphrase = setup_held_before_the_backup_move(signed_in, tmp_path, session_factory)
    (out_dir / BACKUP).write_text("someone else's file")
    assert interrupted(session, signal.SIGTERM) == -signal.SIGTERM
    assert f"kept as {staging}" in session.output.decode()
    # Named on the screen, so the passphrase file goes all the same.
    assert sorted(p.name for p in out_dir.iterdir()) == sorted([BACKUP, staging.name])
    assert (out_dir / BACKUP).read_text() == "someone else's file"
    assert gpg_open(tmp_path, staging, passphrase)["rootPrivateKeyPem"]


# --- a leaf's artifacts ------------------------------------------------------------

@pytest.fixture
def issuing(signed_in, pki_server):
    pki_server.state.setup_family()
    return signed_in


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("step", ["download", "unpacking"])
def test_an_interrupted_leaf_issuance_leaves_no_staging_and_no_key(issuing, pki_server, tmp_path, session_factory,
                                                                   step, signum):
    out = tmp_path / "out"
    env = environment_of(issuing)
    if step == "download":
        # The server sends part of the archive and then nothing more.
        pki_server.script("POST", GENERATE, Answer(stall_after=200))
        ready = pki_server.stalled.is_set
    else:
        marker = tmp_path / "held"
        env = held(env, marker, KELDROW_HOLD_CREATED="leaf-key.pem")
        ready = marker.exists
    session = session_factory([keldrow_binary(), "cert", "generate", "--generate-password", "--out-dir", str(out)],
                              env, issuing.workdir)
    session.wait_until(ready, f"hold during the {step}")
    if step == "unpacking":
        [key] = out.rglob("leaf-key.pem")
        assert key.parent.parent.name.startswith(".leaf-download-")
    assert interrupted(session, signum) == -signum
    assert not out.exists() or list(out.iterdir()) == []


# --- a trust tool ------------------------------------------------------------------

# An NSS certutil that never answers, with a child that ignores SIGTERM.
STAND_IN = """#!/usr/bin/python3
import os, signal, subprocess, time
child = subprocess.Popen(["sleep", "600"], preexec_fn=lambda: signal.signal(signal.SIGTERM, signal.SIG_IGN))
with open({record!r} + ".part", "w") as record:
    record.write(f"{{os.getpgrp()}} {{os.getpid()}} {{child.pid}}")
os.rename({record!r} + ".part", {record!r})
time.sleep(600)
"""


def live_members(group: int) -> list[int]:
    """The processes of the process group that have not ended (zombies have)."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry.name))
    return members


@pytest.mark.parametrize("signum", SIGNALS)
def test_an_interrupted_trust_command_leaves_no_process_of_its_tool(keldrow, tmp_path, session_factory, signum):
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tmp_path / "tool-record"
    (tools / "certutil").write_text(STAND_IN.format(record=str(record)))
    (tools / "certutil").chmod(0o755)
    profile = tmp_path / "profile"
    profile.mkdir()
    (profile / "cert9.db").write_bytes(b"")
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    env = {**environment_of(keldrow), "PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    session = session_factory([keldrow_binary(), "ca", "trust", "install", "--target", "firefox", "--profile",
                               str(profile), "--certificate", str(pem), "--confirm-fingerprint", fingerprint(pem)],
                              env, keldrow.workdir)
    session.wait_until(record.exists, "stand-in certutil running")
    group, tool, child = map(int, record.read_text().split())
    try:
        assert group == tool != session.pid  # the tool leads a process group of its own
        assert sorted(live_members(group)) == sorted([tool, child])
        assert interrupted(session, signum) == -signum
        deadline = time.monotonic() + 10
        while live_members(group) and time.monotonic() < deadline:
            time.sleep(0.02)
        assert live_members(group) == []
    finally:
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


# --- a secret prompt ---------------------------------------------------------------

@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_an_interrupt_at_a_secret_prompt_gives_the_echo_back(keldrow, tmp_path, session_factory, signum):
    session = session_factory([keldrow_binary(), "cert", "generate", "--out-dir", str(tmp_path / "out")],
                              environment_of(keldrow), keldrow.workdir)
    session.read_until(b"PKCS#12 password (at least 12 characters): ", timeout=30)
    assert not session.echo_enabled()
    session.send(b"half-typed")
    assert interrupted(session, signum) == -signum
    assert session.echo_enabled()
    assert b"half-typed" not in session.output
