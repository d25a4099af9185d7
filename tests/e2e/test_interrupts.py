"""Interrupted runs of the real binary on a pseudo-terminal: Ctrl-C (SIGINT),
Ctrl-\\ (SIGQUIT), SIGTERM and a closed terminal (SIGHUP) at the Root
ceremony's COPIED prompt and before its backup is in place, during a leaf's
download and unpacking (also at random moments) and at its password file,
between the two signing outputs' moves, while a trust tool or the interactive
`sudo -v` runs and at a secret prompt. Each run ends by the signal itself (a
shell shows 128 + its number) and leaves no passphrase file, no staging, no key
and no process of the tool; the encrypted backup and a signed certificate are
never lost, and what the server confirmed is named. Signals ignored at start
stay ignored."""

import json
import os
import random
import re
import shlex
import signal
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from conftest import keldrow_binary
from output_rows import rows
from pkiserver import Answer
from pkiserver.leaves import zip_archive
from test_ca_file_safety import PASSPHRASE as CA_PASSPHRASE, scope_directory
from test_ca_ceremony import BACKUP, Ceremony, environment_of, gpg_open, run_setup
from test_ca_server_root import sign_in
from test_ca_trust import fingerprint, make_ca
from terminal import PtySession

SIGNALS = [pytest.param(signal.SIGINT, id="SIGINT"), pytest.param(signal.SIGTERM, id="SIGTERM"),
           pytest.param(signal.SIGHUP, id="SIGHUP"), pytest.param(signal.SIGQUIT, id="SIGQUIT")]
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
    return session, out_dir, staging, passphrase_file


def pending_root_id(server) -> str:
    return server.state.family("default", "default").root.id


def way_on(root_id: str) -> str:
    return (f"run `keldrow ca root retire --root-id {root_id} --confirm {root_id}`, then `keldrow ca root setup` "
            "again.")


def notice_of_kept_key(output: str, backup, passphrase_file: Path, root_id: str) -> bool:
    """The notice of an interrupt that came while the Root key was only in
    memory; `backup` None when the clean-up names where it kept the backup."""
    where = f"The encrypted Root backup is {backup}" if backup else "The encrypted Root backup is the file named above"
    return (f"keldrow: ATTENTION: interrupted. {where}; its passphrase is in {passphrase_file}, kept because it was "
            "not shown before the interrupt: copy it to a separate protected place, then delete that file. The "
            "server's setup stays ROOT_KEY_DELIVERY_PENDING: it was not told that the backup was made, so it issues "
            "no leaves for this scope, refuses another `keldrow ca root setup` and cannot finish this one: "
            + way_on(root_id)) in output


@pytest.mark.parametrize("signum", SIGNALS)
def test_an_interrupt_before_the_backup_is_in_place_keeps_it_and_its_passphrase(signed_in, pki_server, tmp_path,
                                                                                session_factory, signum):
    session, out_dir, staging, passphrase_file = setup_held_before_the_backup_move(signed_in, tmp_path,
                                                                                   session_factory)
    assert interrupted(session, signum) == -signum
    assert sorted(p.name for p in out_dir.iterdir()) == sorted([BACKUP, passphrase_file.name])
    if signum != signal.SIGHUP:  # the terminal, and with it what was shown, is gone
        output = session.output.decode().replace("\r\n", "\n")
        assert notice_of_kept_key(output, out_dir / BACKUP, passphrase_file, pending_root_id(pki_server)), output
    passphrase = passphrase_file.read_bytes()[:-2].decode("ascii")
    assert gpg_open(tmp_path, out_dir / BACKUP, passphrase)["rootPrivateKeyPem"]


def test_a_backup_that_cannot_reach_its_name_is_kept_and_named(signed_in, pki_server, tmp_path, session_factory):
    session, out_dir, staging, passphrase_file = setup_held_before_the_backup_move(signed_in, tmp_path,
                                                                                   session_factory)
    (out_dir / BACKUP).write_text("someone else's file")
    assert interrupted(session, signal.SIGTERM) == -signal.SIGTERM
    output = session.output.decode().replace("\r\n", "\n")
    assert f"kept as {staging}" in output, output
    assert notice_of_kept_key(output, None, passphrase_file, pending_root_id(pki_server)), output
    assert sorted(p.name for p in out_dir.iterdir()) == sorted([BACKUP, staging.name, passphrase_file.name])
    assert (out_dir / BACKUP).read_text() == "someone else's file"
    passphrase = passphrase_file.read_bytes()[:-2].decode("ascii")
    assert gpg_open(tmp_path, staging, passphrase)["rootPrivateKeyPem"]


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_an_interrupt_during_the_encryption_waits_for_the_backup(signed_in, pki_server, tmp_path, signum):
    # Interrupted as soon as the encryption shows: the run holds the signal
    # until the backup is in place and shown, keeps the passphrase file and
    # goes no further.
    out_dir = tmp_path / "out"
    session = PtySession([keldrow_binary(), "ca", "root", "setup", "--out-dir", str(out_dir)],
                         environment_of(signed_in), str(signed_in.workdir))
    try:
        session.read_until(b"Encrypting Root backup", timeout=60)
        session.interrupt(signum)
        assert session.wait(timeout=60) == -signum
    finally:
        session.close()
    output = session.output.decode().replace("\r\n", "\n")
    assert pki_server.state.family("default", "default").setup_state == "ROOT_KEY_DELIVERY_PENDING"
    kept = list(out_dir.glob(".keldrow-root-passphrase-*.txt"))
    if not kept:
        # The signal came only once the run was at the COPIED prompt (the window
        # lasts some milliseconds): the passphrase was shown, the backup stays.
        assert "Type COPIED" in output and (out_dir / BACKUP).exists(), output
        return
    [passphrase_file] = kept
    assert notice_of_kept_key(output, out_dir / BACKUP, passphrase_file, pending_root_id(pki_server)), output
    assert "Type COPIED" not in output
    passphrase = passphrase_file.read_bytes()[:-2].decode("ascii")
    assert gpg_open(tmp_path, out_dir / BACKUP, passphrase)["rootPrivateKeyPem"]


# --- a local root CA ---------------------------------------------------------------

@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("step, kept", [pytest.param("held-root", False, id="directory-move"),
                                        pytest.param("catalog.json", True, id="record")])
def test_a_create_interrupted_at_its_last_steps_leaves_a_whole_ca_or_nothing(keldrow, tmp_path, session_factory,
                                                                             step, kept, signum):
    marker = tmp_path / "held"
    session = session_factory([keldrow_binary(), "ca", "root", "create", "--name", "held-root", "--passphrase",
                               CA_PASSPHRASE], held(environment_of(keldrow), marker, KELDROW_HOLD_RENAMING=step),
                              keldrow.workdir)
    session.wait_until(marker.exists, f"hold at the move onto {step}")
    assert interrupted(session, signum) == -signum
    scope = scope_directory(keldrow)
    assert sorted(p.name for p in scope.iterdir() if "held-root" in p.name) == (["held-root"] if kept else [])
    if kept:
        # Its marker, if left, goes with the next look-up of the name.
        names = {p.name for p in (scope / "held-root").iterdir()} - {".incomplete"}
        assert names == {"root-ca-cert.pem", "root-ca-key-encrypted.pem"}
    listed = keldrow.run("ca", "root", "list")
    assert listed.returncode == 0 and ("held-root" in listed.stdout) == kept, listed.stdout + listed.stderr


def confirmation_token(keldrow, name) -> str:
    asked = keldrow.run("ca", "root", "remove", "--name", name)
    [token] = set(re.findall(r"clearca/[A-Za-z0-9_-]{24}", asked.stderr + asked.stdout))
    keldrow.printed_by_design(token, private_file=False)
    return token


REMOVE_STEPS = [pytest.param({"KELDROW_HOLD_RENAMING": "catalog.json"}, True, id="record"),
                pytest.param({"KELDROW_HOLD_RENAMING": ".held-root.*"}, False, id="move"),
                pytest.param({"KELDROW_HOLD_REMOVING": "root-ca-key-encrypted.pem"}, False, id="deletion")]


@pytest.mark.parametrize("signum", SIGNALS + [pytest.param(signal.SIGKILL, id="SIGKILL")])
@pytest.mark.parametrize("step, kept_by_a_kill", REMOVE_STEPS)
def test_a_remove_held_at_each_step_is_finished_by_its_clean_up_or_the_next_remove(keldrow, tmp_path,
                                                                                   session_factory, step,
                                                                                   kept_by_a_kill, signum):
    """Held before the record's rewrite, the move to staging and the key's
    deletion: a catchable signal lets the step end and finishes the removal;
    SIGKILL leaves the whole CA (before its record went) or what the next
    remove of the name finishes."""
    keldrow.secret(CA_PASSPHRASE)
    create = ["ca", "root", "create", "--name", "held-root", "--passphrase", CA_PASSPHRASE]
    assert keldrow.run(*create).returncode == 0
    marker = tmp_path / "held"
    session = session_factory([keldrow_binary(), "ca", "root", "remove", "--name", "held-root", "--confirm",
                               confirmation_token(keldrow, "held-root")],
                              held(environment_of(keldrow), marker, **step), keldrow.workdir)
    session.wait_until(marker.exists, f"hold at {step}")
    if signum == signal.SIGKILL:
        os.kill(session.pid, signal.SIGKILL)
        assert session.wait(timeout=30) == -signal.SIGKILL
    else:
        assert interrupted(session, signum) == -signum
    recorded = signum == signal.SIGKILL and kept_by_a_kill
    scope = scope_directory(keldrow)
    left = [p.name for p in scope.iterdir() if "held-root" in p.name]
    assert bool(left) == (signum == signal.SIGKILL), left

    listed = keldrow.run("ca", "root", "list")
    assert listed.returncode == 0 and ("held-root" in listed.stdout) == recorded, listed.stdout + listed.stderr
    shown = keldrow.run("ca", "root", "show", "--name", "held-root", "--passphrase", CA_PASSPHRASE)
    assert ("Key Matches Certificate" in shown.stdout) == recorded, shown.stdout + shown.stderr
    assert ("No local root CA found for name: held-root" in shown.stdout) == (not recorded), shown.stdout
    if left:
        token = confirmation_token(keldrow, "held-root")
        done = keldrow.run("ca", "root", "remove", "--name", "held-root", "--confirm", token)
        assert done.returncode == 0 and "Local root CA removed" in done.stdout, done.stdout + done.stderr
        assert not [p.name for p in scope.iterdir() if "held-root" in p.name]
    else:
        again = keldrow.run("ca", "root", "remove", "--name", "held-root")
        assert again.stderr.startswith("No local root CA found for name: held-root "), again.stderr
    assert keldrow.run(*create).returncode == 0
    assert sorted(p.name for p in (scope / "held-root").iterdir()) == ["root-ca-cert.pem",
                                                                       "root-ca-key-encrypted.pem"]


def test_removes_interrupted_at_random_moments_leave_the_whole_ca_or_nothing(keldrow):
    keldrow.secret(CA_PASSPHRASE)

    def create(name):
        made = keldrow.run("ca", "root", "create", "--name", name, "--passphrase", CA_PASSPHRASE)
        assert made.returncode == 0, made.stderr

    def remove(name) -> subprocess.Popen:
        return subprocess.Popen([keldrow_binary(), "ca", "root", "remove", "--name", name, "--confirm",
                                 confirmation_token(keldrow, name)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=keldrow.workdir,
                                env=environment_of(keldrow))

    # The window is what one remove takes here and now, start-up included.
    create("timed-root")
    process = remove("timed-root")
    started = time.monotonic()
    assert process.wait(timeout=60) == 0
    window = time.monotonic() - started
    scope = scope_directory(keldrow)
    for n in range(32):
        name = f"random-{n:02d}"
        create(name)
        process = remove(name)
        time.sleep(random.uniform(0, window))
        process.send_signal(random.choice([signal.SIGINT, signal.SIGTERM, signal.SIGHUP]))
        process.wait(timeout=60)
        left = sorted(p.name for p in scope.iterdir() if name in p.name)
        catalog = json.loads((scope / "catalog.json").read_text())
        if name in {record["name"] for record in catalog["certificateAuthorities"]}:
            assert left == [name], (n, window)
            assert {"root-ca-cert.pem", "root-ca-key-encrypted.pem"} <= {p.name for p in (scope / name).iterdir()}
        else:
            assert left == [], (n, window)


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


@pytest.mark.parametrize("signum", SIGNALS + [pytest.param(signal.SIGKILL, id="SIGKILL")])
def test_a_purge_interrupted_after_the_revocation_is_finished_or_left_for_the_next_run(issuing, tmp_path,
                                                                                    session_factory, signum):
    out = tmp_path / "out"
    generated = issuing.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert generated.returncode == 0, generated.stderr
    [directory] = out.iterdir()
    issuance = directory.name[-36:]
    revoke = ["cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local", "--out-dir",
              str(out)]
    marker = tmp_path / "held"
    session = session_factory([keldrow_binary(), *revoke],
                              held(environment_of(issuing), marker, KELDROW_HOLD_REMOVING="leaf-key.pem"),
                              issuing.workdir)
    session.wait_until(marker.exists, "hold at the key's removal")
    if signum == signal.SIGKILL:
        os.kill(session.pid, signal.SIGKILL)
        assert session.wait(timeout=30) == -signal.SIGKILL
        # The manifest goes last, so that the next run finds the directory.
        assert (directory / "manifest.json").is_file()
        again = issuing.run(*revoke)
        assert rows(again.stdout)["Local Artifacts"] == f"Purged: {directory}", again.stdout + again.stderr
    else:
        assert interrupted(session, signum) == -signum
    assert list(out.iterdir()) == []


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
    # A signal from elsewhere races the typing, which may still be on its way
    # to the terminal's line discipline when the clean-up turns echo back on:
    # tries enough that typing it would echo then is caught.
    for attempt in range(100 if signum == signal.SIGTERM else 1):
        session = session_factory([keldrow_binary(), "cert", "generate", "--out-dir", str(tmp_path / "out")],
                                  environment_of(keldrow), keldrow.workdir)
        session.read_until(b"PKCS#12 password (at least 12 characters): ", timeout=30)
        assert not session.echo_enabled()
        session.send(b"half-typed")
        assert interrupted(session, signum) == -signum
        assert session.echo_enabled()
        assert b"half-typed" not in session.output, f"try {attempt}"
        session.close()


PROMPT = b"PKCS#12 password (at least 12 characters): "
CONFIRM = b"Confirm PKCS#12 password: "


class ShellSession:
    """An interactive bash on a pseudo-terminal, with its own prompt, running
    keldrow as a job that can be stopped and brought back."""

    def __init__(self, session: PtySession):
        self.session = session
        self.session.read_until(b"sh$ ", timeout=30)
        # A job that stops in the background is told of at once.
        self.session.send(b"set -b\n")
        self.session.wait_until(lambda: self.count(b"sh$ ") >= 2, "the shell")

    def count(self, text: bytes) -> int:
        return self.session.output.count(text)

    def await_more(self, text: bytes, before: int, what: str):
        self.session.wait_until(lambda: self.count(text) > before, what)

    def job(self) -> int:
        [child] = Path(f"/proc/{self.session.pid}/task/{self.session.pid}/children").read_text().split()
        return int(child)

    def stop_and_bring_back(self, stop, prompt: bytes):
        """Stops the job by `stop()`, waits for the shell's prompt, brings the
        job back with `fg` and waits for the program's prompt shown again."""
        stopped, prompts, shell = self.count(b"Stopped"), self.count(prompt), self.count(b"sh$ ")
        stop()
        self.await_more(b"Stopped", stopped, "the job stopped")
        self.await_more(b"sh$ ", shell, "the shell's prompt")
        self.session.send(b"fg\n")
        self.await_more(prompt, prompts, "the prompt shown again")


def job_state(pid: int) -> str:
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]


def shell(keldrow, session_factory, editing: bool) -> ShellSession:
    environment = {**environment_of(keldrow), "PS1": "sh$ ", "HISTFILE": "/dev/null"}
    argv = ["/bin/bash", "--norc", "--noprofile"] + ([] if editing else ["--noediting"]) + ["-i"]
    return ShellSession(session_factory(argv, environment, keldrow.workdir))


def generating_in_a_shell(keldrow, session_factory, out: Path, editing=True) -> ShellSession:
    """`cert generate` run from an interactive shell, at its password prompt."""
    sh = shell(keldrow, session_factory, editing)
    sh.session.send(f"{shlex.quote(keldrow_binary())} cert generate --out-dir {shlex.quote(str(out))}\n".encode())
    sh.session.read_until(PROMPT, timeout=30)
    return sh


@pytest.mark.parametrize("editing", [pytest.param(True, id="line-editing"), pytest.param(False, id="no-editing")])
def test_a_secret_prompt_stopped_and_brought_back_shows_nothing_typed(keldrow, tmp_path, session_factory, editing):
    sh = generating_in_a_shell(keldrow, session_factory, tmp_path / "out", editing)
    session = sh.session
    # Typed before Ctrl-Z: gone with the stop, as the prompt starts over.
    session.send(b"zq-before-stop")
    sh.stop_and_bring_back(lambda: session.send(b"\x1a"), PROMPT)
    assert not session.echo_enabled()
    session.send(b"zq-after-fg-1")
    # Put in the background it stops again at once, before it shows anything,
    # as it needs the terminal; brought to the foreground it goes on.
    stopped, prompts = sh.count(b"Stopped"), sh.count(PROMPT)
    session.send(b"\x1a")
    sh.await_more(b"Stopped", stopped, "the job stopped")
    job, stopped = sh.job(), sh.count(b"Stopped")
    session.send(b"bg\n")
    # Told at once (set -b): until the shell knows, it would take the job for
    # one still running and bring it to the foreground without continuing it.
    sh.await_more(b"Stopped", stopped, "the job stopped in the background")
    assert sh.count(PROMPT) == prompts
    session.send(b"fg\n")
    sh.await_more(PROMPT, prompts, "the prompt after fg")
    assert not session.echo_enabled()
    # A stop no program can see: continued, it turns echo off again all the same.
    sh.stop_and_bring_back(lambda: os.kill(sh.job(), signal.SIGSTOP), PROMPT)
    assert not session.echo_enabled()
    # The same stop, then continued in the background, where it cannot give the
    # terminal its settings back: it stops again and, in the foreground, goes on.
    stopped, prompts = sh.count(b"Stopped"), sh.count(PROMPT)
    os.kill(job, signal.SIGSTOP)
    sh.await_more(b"Stopped", stopped, "the job stopped")
    session.send(b"bg\n")
    sh.await_more(b"Stopped", stopped + 1, "the job stopped in the background")
    session.send(b"fg\n")
    sh.await_more(PROMPT, prompts, "the prompt after fg")
    assert not session.echo_enabled()
    session.send(b"zq-after-fg-2\n")
    session.read_until(CONFIRM, timeout=30)
    sh.stop_and_bring_back(lambda: session.send(b"\x1a"), CONFIRM)
    session.send(b"zq-after-fg-2\n")
    # The answer was the one typed after the last fg, so the two agree.
    sh.await_more(b"sh$ ", sh.count(b"sh$ "), "the run's end")
    if not editing:  # a shell without line editing reads with the terminal's own echo
        assert session.echo_enabled()
    assert_the_answers_agreed(session.output.decode(errors="replace"))


def assert_the_answers_agreed(output: str):
    """The run took the password and its confirmation as one and went on to
    issue the leaf (which then fails: no one is signed in); nothing typed
    showed."""
    assert "zq-" not in output, output
    assert "at least 12" not in output.replace(PROMPT.decode(), ""), output
    assert "Issuing leaf" in output and "No stored session found" in output, output


def bytes_read(pid: int) -> int:
    """How many bytes the process has read so far (from files, pipes and its
    terminal)."""
    fields = dict(line.split(": ") for line in Path(f"/proc/{pid}/io").read_text().splitlines())
    return int(fields["rchar"])


# A stop at either prompt, after the program has read part of an answer: Ctrl-D
# hands over what was typed without ending the line.
@pytest.mark.parametrize("stopped_at", [pytest.param(PROMPT, id="password"), pytest.param(CONFIRM, id="confirm")])
def test_what_a_secret_prompt_read_before_a_stop_is_not_part_of_the_answer(keldrow, tmp_path, session_factory,
                                                                         stopped_at):
    sh = generating_in_a_shell(keldrow, session_factory, tmp_path / "out")
    session = sh.session
    job = sh.job()
    if stopped_at == CONFIRM:
        session.send(b"zq-the-password\n")
        session.read_until(CONFIRM, timeout=30)
    before = bytes_read(job)
    session.send(b"zq-read\x04")
    session.wait_until(lambda: bytes_read(job) >= before + len(b"zq-read"), "the typed part read")
    sh.stop_and_bring_back(lambda: session.send(b"\x1a"), stopped_at)
    if stopped_at == PROMPT:
        session.send(b"zq-the-password\n")
        session.read_until(CONFIRM, timeout=30)
    session.send(b"zq-the-password\n")
    sh.await_more(b"sh$ ", sh.count(b"sh$ "), "the run's end")
    assert_the_answers_agreed(session.output.decode(errors="replace"))


def test_a_secret_prompt_stopped_at_random_moments_of_its_return_shows_nothing_typed(keldrow, tmp_path,
                                                                                       session_factory):
    seed = random.randrange(1 << 30)
    chance = random.Random(seed)
    sh = generating_in_a_shell(keldrow, session_factory, tmp_path / "out")
    session = sh.session
    job = sh.job()

    def stop():
        # Ctrl-Z until the job stops: one that comes before the shell has
        # handed the terminal over goes to the shell, which ignores it.
        while job_state(job) != "T":
            session.send(b"\x1a")
            deadline = time.monotonic() + 0.5
            session.wait_until(lambda: job_state(job) == "T" or time.monotonic() > deadline, "a stop")

    stop()
    for cycle in range(15):
        session.send(b"fg\n")
        # Brought back, and stopped again at a random moment of its return.
        session.wait_until(lambda: job_state(job) != "T", f"the job continued (seed {seed})")
        time.sleep(chance.uniform(0, 0.03))
        stop()
    prompts = sh.count(PROMPT)
    session.send(b"fg\n")
    sh.await_more(PROMPT, prompts, f"the prompt (seed {seed})")
    # Settled at the prompt: the run waits for the terminal.
    session.wait_until(lambda: job_state(job) == "S" and not session.echo_enabled(), f"the wait (seed {seed})")
    session.send(b"zq-secret-1234\n")
    session.read_until(CONFIRM, timeout=30)
    assert b"zq-" not in session.output, f"seed {seed}"


@pytest.mark.parametrize("ignored", [pytest.param((signal.SIGINT, signal.SIGHUP), id="INT-HUP")])
def test_signals_ignored_at_start_leave_the_echo_off_at_a_secret_prompt(keldrow, tmp_path, ignored):
    session = PtySession([keldrow_binary(), "cert", "generate", "--out-dir", str(tmp_path / "out")],
                         environment_of(keldrow), str(keldrow.workdir), ignored=ignored)
    try:
        session.read_until(b"PKCS#12 password (at least 12 characters): ", timeout=30)
        session.send(b"half-typed")
        for signum in ignored:
            os.kill(session.pid, signum)
        # Taken, if anything took them (an ignored signal is dropped at once).
        session.wait_until(lambda: not pending_signals(session.pid), "the signals taken")
        session.send(b"-rest-typed\n")
        session.read_until(b"Confirm PKCS#12 password", timeout=30)
        assert not session.echo_enabled()
        assert b"typed" not in session.output
        assert interrupted(session, signal.SIGTERM) == -signal.SIGTERM
        assert session.echo_enabled()
        assert b"typed" not in session.output
    finally:
        session.close()


def pending_signals(pid: int) -> bool:
    """Whether a signal is pending for the process or one of its threads."""
    texts = [Path(f"/proc/{pid}/status").read_text()]
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            texts.append((task / "status").read_text())
        except OSError:
            pass
    masks = [int(value, 16) for text in texts for value in re.findall(r"^(?:ShdPnd|SigPnd):\s*([0-9a-f]+)$", text, re.M)]
    return any(masks)


# --- a leaf's directory is complete or absent ----------------------------------------

PASSWORD_FILE = "localhost.p12.password"


def notice_of_unsaved_leaf(output: str, issuance_id: str, out: Path) -> bool:
    return (f"keldrow: ATTENTION: interrupted. The server issued leaf certificate {issuance_id}, but its artifacts "
            f"were not saved. Run `keldrow cert artifact --issuance-id {issuance_id} --output-profile BOTH "
            f"--out-dir {out} --generate-password` to download them again, without issuing another leaf.") in output


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_an_interrupt_at_the_password_file_leaves_no_leaf_and_names_the_issuance(issuing, pki_server, tmp_path,
                                                                                 session_factory, signum):
    out = tmp_path / "out"
    marker = tmp_path / "held"
    session = session_factory([keldrow_binary(), "cert", "generate", "--generate-password", "--out-dir", str(out)],
                              held(environment_of(issuing), marker, KELDROW_HOLD_RENAMING=PASSWORD_FILE),
                              issuing.workdir)
    session.wait_until(marker.exists, "hold at the password file")
    assert interrupted(session, signum) == -signum
    assert list(out.iterdir()) == []
    [leaf] = pki_server.state.leaves("default", "default")
    assert notice_of_unsaved_leaf(session.output.decode().replace("\r\n", "\n"), leaf.issuance_id, out)
    # The command named fetches it again, password file and all.
    result = issuing.run("cert", "artifact", "--issuance-id", leaf.issuance_id, "--output-profile", "BOTH",
                         "--out-dir", str(out), "--generate-password")
    assert result.returncode == 0, result.stderr
    [directory] = out.iterdir()
    assert (directory / PASSWORD_FILE).read_text()


STALLS = {
    "body": Answer(stall_after=200),
    "head after the id line": Answer(head_cut_after="X-Keldrow-Issuance-Id", cut_how="stall"),
    "body, an id that is no UUID": Answer(stall_after=200, headers={"X-Keldrow-Issuance-Id": "not-a-uuid"}),
}


@pytest.mark.parametrize("stall", sorted(STALLS))
def test_an_interrupt_while_the_answer_stalls_after_its_issuance_header_names_the_leaf(issuing, pki_server, tmp_path,
                                                                                      session_factory, stall):
    # Once the server has sent the head, the run needs far less than a whole issuance to read it.
    started = time.monotonic()
    assert issuing.run("cert", "generate", "--generate-password", "--out-dir", str(tmp_path / "first")).returncode == 0
    reading = max(0.2, time.monotonic() - started)
    for private in (tmp_path / "first").rglob("*"):
        if private.name in ("leaf-key.pem", PASSWORD_FILE):
            issuing.secret(private.read_text())

    out = tmp_path / "out"
    pki_server.script("POST", GENERATE, STALLS[stall], times=1)
    session = session_factory([keldrow_binary(), "cert", "generate", "--generate-password", "--out-dir", str(out)],
                              environment_of(issuing), issuing.workdir)
    session.wait_until(pki_server.stalled.is_set, "stalled answer")
    time.sleep(reading)
    assert interrupted(session, signal.SIGINT) == -signal.SIGINT
    output = session.output.decode().replace("\r\n", "\n")
    leaf = pki_server.state.leaves("default", "default")[-1]
    assert not out.exists() or list(out.iterdir()) == []
    if "no UUID" in stall:
        assert ("keldrow: ATTENTION: interrupted. The server answered that it issued a leaf certificate, but its answer "
                "carried no valid issuance id, so its artifacts were not saved. Run `keldrow cert list` to find the "
                "leaf it issued, then `keldrow cert artifact --issuance-id <issuance-id> --output-profile BOTH "
                f"--out-dir {out} --generate-password` to download its artifacts") in output, output
        assert "not-a-uuid" not in output
        assert leaf.issuance_id in issuing.run("cert", "list").stdout
        return
    assert notice_of_unsaved_leaf(output, leaf.issuance_id, out), output
    # The command named fetches it.
    result = issuing.run("cert", "artifact", "--issuance-id", leaf.issuance_id, "--output-profile", "BOTH",
                         "--out-dir", str(out), "--generate-password")
    assert result.returncode == 0, result.stderr
    [directory] = out.iterdir()
    issuing.secret((directory / "leaf-key.pem").read_text(), (directory / PASSWORD_FILE).read_text())


# 62 private keys and a keystore of 120 kB each, stored: an unpacking long
# enough to be interrupted in its middle.
MEMBER_SIZE = 120 * 1024
KEY_MEMBERS = [f"key-{index:02}/leaf-key.pem" for index in range(62)]
STRESS_ARCHIVE = zip_archive({**{name: os.urandom(MEMBER_SIZE) for name in KEY_MEMBERS},
                              "localhost.p12": os.urandom(MEMBER_SIZE)}, compression=zipfile.ZIP_STORED)
STRESS_RUNS = 24
STRESS_BUDGET_SECONDS = 150


def staging_appeared(out: Path) -> bool:
    try:
        return any(entry.name.startswith(".leaf-download-") for entry in os.scandir(out))
    except FileNotFoundError:
        return False


def start_stressed_run(keldrow, out: Path) -> subprocess.Popen:
    return subprocess.Popen([keldrow_binary(), "cert", "generate", "--generate-password", "--out-dir", str(out)],
                            env=environment_of(keldrow), cwd=keldrow.workdir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def await_staging(process: subprocess.Popen, out: Path) -> float:
    deadline = time.monotonic() + 60
    while not staging_appeared(out):
        assert process.poll() is None, process.communicate()
        assert time.monotonic() < deadline, "no leaf staging directory"
        time.sleep(0.0005)
    return time.monotonic()


def assert_complete_leaf(directory: Path):
    names = sorted(str(path.relative_to(directory)) for path in directory.rglob("*") if path.is_file())
    assert names == sorted([*KEY_MEMBERS, "localhost.p12", PASSWORD_FILE, "leaf-artifacts.zip"])
    assert (directory / "leaf-artifacts.zip").read_bytes() == STRESS_ARCHIVE


def test_random_interrupts_of_the_unpacking_leave_no_key_anywhere(issuing, pki_server, tmp_path):
    pki_server.script("POST", GENERATE, Answer(transform=lambda body: STRESS_ARCHIVE))
    # The window: from the staging directory's appearance to the end of an
    # uninterrupted run, measured here, on this machine, now.
    out = tmp_path / "measured"
    process = start_stressed_run(issuing, out)
    appeared = await_staging(process, out)
    _, errors = process.communicate(timeout=120)
    window = time.monotonic() - appeared
    assert process.returncode == 0, errors
    [directory] = out.iterdir()
    assert_complete_leaf(directory)

    seed = random.randrange(1 << 32)
    chance = random.Random(seed)
    started = time.monotonic()
    emptied = 0
    runs = 0
    while runs < STRESS_RUNS and time.monotonic() - started < STRESS_BUDGET_SECONDS:
        runs += 1
        out = tmp_path / f"run-{runs}"
        process = start_stressed_run(issuing, out)
        await_staging(process, out)
        time.sleep(chance.uniform(0, window))
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=120)
        errors = errors.decode(errors="replace")
        left = [entry for entry in out.iterdir()]
        context = f"run {runs} (seed {seed}, window {window:.3f} s): status {process.returncode}, left {left}: {errors}"
        assert process.returncode in (-signal.SIGINT, 0), context
        issuance_id = pki_server.state.leaves("default", "default")[-1].issuance_id
        if left:
            # Published before the signal was taken: whole, and nothing to name.
            [directory] = left
            assert_complete_leaf(directory)
            assert "ATTENTION" not in errors, context
        else:
            assert process.returncode == -signal.SIGINT, context
            assert notice_of_unsaved_leaf(errors, issuance_id, out), context
            emptied += 1
    # The signals came while the run was unpacking often enough to tell.
    assert emptied >= 3, f"only {emptied} of {runs} runs interrupted before the move (seed {seed})"


# --- the two signing outputs -------------------------------------------------------

def test_an_interrupt_between_the_signing_moves_finishes_the_certificate_and_names_the_request(
        signed_in, pki_server, tmp_path, session_factory):
    backup, passphrase = run_setup(signed_in, tmp_path / "vault")
    marker = tmp_path / "held"
    directory = signed_in.workdir / "intermediate"
    # A name the shell must be handed quoted, line break and all.
    certificate, chain = directory / "line\nfeed-signed.pem", directory / "int-dev-chain.pem"
    # Held at the chain's move; the certificate's move is the next step.
    session = session_factory([keldrow_binary(), "ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn",
                               "CN=keldrow-int-dev", "--backup", str(backup), "--replace-active",
                               "--cert-out", str(certificate)],
                              held(environment_of(signed_in), marker, KELDROW_HOLD_RENAMING="int-dev-chain.pem"),
                              signed_in.workdir)
    session.read_until(b"Root backup passphrase> ", timeout=60)
    session.send(passphrase.encode() + b"\n")
    session.wait_until(marker.exists, "hold at the chain's move")
    assert interrupted(session, signal.SIGTERM) == -signal.SIGTERM
    assert sorted(p.name for p in directory.iterdir()) == ["int-dev-chain.pem", "int-dev.csr.pem",
                                                          "line\nfeed-signed.pem"]
    [request] = pki_server.state.family("default", "default").requests
    output = session.output.decode().replace("\r\n", "\n")
    quoted = f"'{directory}/line'$'\\n''feed-signed.pem'"
    command = (f"keldrow ca intermediate activate --name int-dev --intermediate-cert {quoted} "
               f"--chain {chain} --replace-active")
    assert (f"keldrow: ATTENTION: interrupted. The server created Intermediate request {request.id}, but it was "
            f"not activated. If {quoted} is there, run `{command}` to activate it; else: Run `keldrow ca "
            f"intermediate status` to review pending request {request.id} before setting up another one.") in output
    # The command as printed activates the signature the interrupt kept.
    environment = environment_of(signed_in)
    environment["PATH"] = f"{Path(keldrow_binary()).parent}:{environment['PATH']}"
    result = subprocess.run(["bash", "-c", command], env=environment, cwd=signed_in.workdir, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert pki_server.state.family("default", "default").active_intermediate.request_id == request.id


# --- the interactive sudo -v -------------------------------------------------------

# A sudo that validates forever and ends on SIGTERM or SIGHUP, as sudo does;
# anything but -v is refused, so that nothing is ever installed.
SUDO_STAND_IN = """#!/usr/bin/python3
import os, sys, time
if sys.argv[1:] != ["-v"]:
    sys.exit(1)
with open({record!r} + ".part", "w") as record:
    record.write(str(os.getpid()))
os.rename({record!r} + ".part", {record!r})
time.sleep(600)
"""


def running(pid: int) -> bool:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2] != "Z"


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGTERM, id="SIGTERM"),
                                    pytest.param(signal.SIGHUP, id="SIGHUP")])
def test_a_signal_to_keldrow_alone_ends_the_interactive_sudo(keldrow, tmp_path, signum):
    tools = tmp_path / "tools"
    tools.mkdir()
    record = tmp_path / "sudo-record"
    (tools / "sudo").write_text(SUDO_STAND_IN.format(record=str(record)))
    (tools / "sudo").chmod(0o755)
    pem = make_ca(tmp_path, "Keldrow Trust Root")
    env = {**environment_of(keldrow), "PATH": f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
    # Not the leader of a terminal's session, as under a shell: the kernel
    # then sends nothing to the tool when the run ends. Output to a file, which
    # a tool left running would keep open.
    output = (tmp_path / "output").open("wb")
    process = subprocess.Popen([keldrow_binary(), "ca", "trust", "install", "--certificate", str(pem),
                                "--confirm-fingerprint", fingerprint(pem)], env=env, cwd=keldrow.workdir,
                               stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    output.close()
    sudo = None
    try:
        deadline = time.monotonic() + 60
        while not record.exists():
            assert process.poll() is None, (tmp_path / "output").read_text()
            assert time.monotonic() < deadline, "the stand-in sudo -v did not start"
            time.sleep(0.01)
        sudo = int(record.read_text())
        assert running(sudo)
        process.send_signal(signum)
        assert process.wait(timeout=30) == -signum
        # The clean-up waits for it: gone by the time the run has ended.
        assert not running(sudo)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if sudo is not None:
            try:
                os.kill(sudo, signal.SIGKILL)
            except ProcessLookupError:
                pass



# --- the setup answer and the way on from a pending setup ---------------------------

SETUP = "/api/v1/cert/application-ca/setup"


def follow_the_way_on(keldrow, pki_server, tmp_path, root_id: str):
    """The way on as the notice prints it: retire the pending Root, then a new
    ceremony that completes."""
    retired = keldrow.run("ca", "root", "retire", "--root-id", root_id, "--confirm", root_id)
    assert retired.returncode == 0, retired.stdout + retired.stderr
    ceremony = Ceremony(keldrow, tmp_path / "again")
    status, output = ceremony.answer("COPIED")
    assert status == 0 and "Server application CA setup completed" in output, output
    assert pki_server.state.family("default", "default").setup_state == "COMPLETED"


@pytest.mark.parametrize("stall", [pytest.param(Answer(head_cut_at=0, cut_how="stall"), id="before-the-head"),
                                   pytest.param(Answer(stall_after=100), id="in-the-body")])
def test_an_interrupt_while_the_setup_answer_arrives_names_the_pending_root_and_the_way_on(signed_in, pki_server,
                                                                                          tmp_path, stall):
    pki_server.script("POST", SETUP, stall, times=1)
    out_dir = tmp_path / "out"
    session = PtySession([keldrow_binary(), "ca", "root", "setup", "--out-dir", str(out_dir)],
                         environment_of(signed_in), str(signed_in.workdir))
    try:
        session.wait_until(pki_server.stalled.is_set, "stalled setup answer")
        session.interrupt(signal.SIGINT)
        assert session.wait(timeout=30) == -signal.SIGINT
    finally:
        session.close()
    output = session.output.decode().replace("\r\n", "\n")
    assert ("keldrow: ATTENTION: interrupted. Its request had been sent, so the server may have created a Root for "
            "this scope whose setup stays pending. Run `keldrow ca root list`. If it shows a Root, whose key is lost, "
            "put its Issuance ID for <root-id> and " + way_on("<root-id>")) in output, output
    assert not out_dir.exists() or list(out_dir.iterdir()) == []
    # The list names the Root as the notice says.
    listed = signed_in.run("ca", "root", "list")
    root_id = pending_root_id(pki_server)
    assert re.search(r"Issuance ID:\s+" + re.escape(root_id), listed.stdout), listed.stdout
    follow_the_way_on(signed_in, pki_server, tmp_path, root_id)


def test_a_setup_answer_cut_before_its_status_line_names_the_pending_root_and_the_way_on(signed_in, pki_server,
                                                                                       tmp_path):
    pki_server.script("POST", SETUP, Answer(head_cut_at=0), times=1)
    result = signed_in.run("ca", "root", "setup", "--out-dir", str(tmp_path / "out"))
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("No whole answer arrived from the backend after the request was sent, so the server may have created a "
            "Root for this scope whose setup stays pending.") in result.stderr, result.stderr
    assert ("Next: Run `keldrow ca root list`. If it shows a Root, whose key is lost, put its Issuance ID for "
            "<root-id> and " + way_on("<root-id>")) in result.stdout, result.stdout
    assert "Could not connect" not in result.stdout + result.stderr
    follow_the_way_on(signed_in, pki_server, tmp_path, pending_root_id(pki_server))


def test_the_way_on_that_the_kept_backup_notice_prints_works(signed_in, pki_server, tmp_path, session_factory):
    session, out_dir, staging, passphrase_file = setup_held_before_the_backup_move(signed_in, tmp_path,
                                                                                   session_factory)
    assert interrupted(session, signal.SIGTERM) == -signal.SIGTERM
    output = session.output.decode().replace("\r\n", "\n")
    root_id = pending_root_id(pki_server)
    assert notice_of_kept_key(output, out_dir / BACKUP, passphrase_file, root_id), output
    # Refused while the setup is pending, as the notice says.
    assert "`keldrow ca root setup`" in output
    follow_the_way_on(signed_in, pki_server, tmp_path, root_id)
    passphrase_file.unlink()


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_with_the_terminal_stopped_at_the_spinners_end_an_interrupt_waits_for_the_backup(signed_in, pki_server,
                                                                                         tmp_path, signum):
    # The answer waits on the server until the terminal is stopped (Ctrl-S):
    # the run then blocks writing the spinner's closing line with the Root key
    # in memory, and an interrupt must wait until the backup is in place.
    pki_server.script("POST", SETUP, Answer(delay_sending=1.0), times=1)
    out_dir = tmp_path / "out"
    session = PtySession([keldrow_binary(), "ca", "root", "setup", "--out-dir", str(out_dir)],
                         environment_of(signed_in), str(signed_in.workdir))
    try:
        session.wait_until(lambda: pki_server.requests_to("POST", SETUP), "setup request")
        session.send(b"\x13")
        request = pki_server.requests_to("POST", SETUP)[0]
        session.wait_until(lambda: request.answer is not None, "setup answer")
        # The run closes its connection once the answer is whole: from then on
        # it holds the Root key, and its console is stopped.
        deadline = time.monotonic() + 30
        while pki_server._connections:
            assert time.monotonic() < deadline, "the run kept its connection"
            time.sleep(0.02)
        os.kill(session.pid, signum)
        # Without the hold the clean-up ends the run at once, passphrase file and all.
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            assert os.waitpid(session.pid, os.WNOHANG) == (0, 0), "ended while the Root key was only in memory"
            time.sleep(0.05)
        session.send(b"\x11")
        assert session.wait(timeout=60) == -signum
    finally:
        session.close()
    output = session.output.decode().replace("\r\n", "\n")
    [passphrase_file] = out_dir.glob(".keldrow-root-passphrase-*.txt")
    assert notice_of_kept_key(output, out_dir / BACKUP, passphrase_file, pending_root_id(pki_server)), output
    passphrase = passphrase_file.read_bytes()[:-2].decode("ascii")
    assert gpg_open(tmp_path, out_dir / BACKUP, passphrase)["rootPrivateKeyPem"]


COMPLETE = "/api/v1/cert/application-ca/complete"


def completion_check(root_id: str) -> str:
    return ("Run `keldrow ca status` to see whether it did; if the setup stays ROOT_KEY_DELIVERY_PENDING, "
            + way_on(root_id))


@pytest.mark.parametrize("broken", ["cut", "stalled and interrupted"])
def test_a_completion_without_an_answer_says_the_setup_may_be_complete_and_the_way_on(signed_in, pki_server,
                                                                                     tmp_path, broken):
    stalled = broken != "cut"
    pki_server.script("POST", COMPLETE, Answer(head_cut_at=0, cut_how="stall" if stalled else "close"), times=1)
    out_dir = tmp_path / "out"
    ceremony = Ceremony(signed_in, out_dir)
    try:
        root_id = pending_root_id(pki_server)
        if stalled:
            ceremony.session.send(b"COPIED\n")
            ceremony.session.wait_until(pki_server.stalled.is_set, "stalled completion")
            assert interrupted(ceremony.session, signal.SIGINT) == -signal.SIGINT
            output = ceremony.session.output.decode().replace("\r\n", "\n")
            assert ("keldrow: ATTENTION: interrupted. Its request had been sent, so the server may have completed the "
                    "Root setup. " + completion_check(root_id)) in output, output
        else:
            status, output = ceremony.answer("COPIED")
            output = output.replace("\r\n", "\n")
            assert ("No whole answer arrived from the backend after the request was sent, so the server may have "
                    "completed the Root setup.") in output, output
            assert "Next: " + completion_check(root_id) in output, output
            assert "Could not connect" not in output
    finally:
        ceremony.session.close()
    assert (out_dir / BACKUP).exists()


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
def test_an_interrupt_at_the_copied_prompt_names_the_pending_setup_and_the_way_on(signed_in, pki_server, tmp_path,
                                                                                 signum):
    ceremony = Ceremony(signed_in, tmp_path / "out")
    try:
        assert interrupted(ceremony.session, signum) == -signum
    finally:
        ceremony.session.close()
    output = ceremony.session.output.decode().replace("\r\n", "\n")
    root_id = pending_root_id(pki_server)
    assert ("keldrow: ATTENTION: interrupted. The server's setup stays ROOT_KEY_DELIVERY_PENDING, since its "
            "completion was not asked for: " + way_on(root_id)) in output, output
    follow_the_way_on(signed_in, pki_server, tmp_path, root_id)
