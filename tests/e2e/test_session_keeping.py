"""A session the server hands out is stored or signed out, and a stored session
leaves the file only where its server ended it: a home that is full or
read-only during a renewal or a sign-out, renewals of one session at once,
logout-all beside other runs and with a server down, and an interrupt while
a renewed session waits to be stored."""

import fcntl
import json
import shutil
import signal
import subprocess
import time
from contextlib import contextmanager

import pytest

from conftest import fill_file_system, keldrow_binary
from test_ca_server_root import sign_in
from test_parallel_runs import environment_for, lock_waiters, sign_in_args

SIGN_IN_AGAIN = "Please run 'keldrow auth device' or 'keldrow auth password' again."


def session_file(keldrow):
    return keldrow.cli_home / "session.json"


def stored(keldrow) -> dict:
    return json.loads(session_file(keldrow).read_text())


def live(server):
    return [s for s in server.state.sessions if not s.revoked]


def error_of(result) -> str:
    assert result.returncode == 1, result.stdout + result.stderr
    return [line for line in result.stderr.splitlines() if line.strip()][-1]


def start(keldrow, *args):
    return subprocess.Popen([keldrow_binary(), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=keldrow.workdir, env=environment_for(keldrow))


def wait_for(condition, what, seconds=30):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


@contextmanager
def home_on_tmpfs(keldrow, how):
    """The CLI home, as it is, moved onto a 2 MB tmpfs that is then filled up
    or made read-only."""
    home = keldrow.cli_home
    saved = home.parent / "saved-cli-home"
    shutil.copytree(home, saved, symlinks=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0700", "tmpfs", str(home)], check=True)
    try:
        shutil.copytree(saved, home, symlinks=True, dirs_exist_ok=True)
        if how == "full":
            # The log stays writable: what a full home does to the log is not
            # the question here.
            subprocess.run(["mount", "--bind", str(saved / "log"), str(home / "log")], check=True)
            fill_file_system(home)
        else:
            subprocess.run(["mount", "-o", "remount,ro", str(home)], check=True)
        yield
    finally:
        if (home / "log").is_mount():
            subprocess.run(["umount", str(home / "log")], check=True)
        subprocess.run(["umount", str(home)], check=True)
        shutil.rmtree(saved)


# --- a renewal whose session cannot be stored ----------------------------------------

RENEWING_RUNS = [("me",), ("auth", "logout-all")]


def renewal_in(keldrow, pki_server, how, args, renewal_failure) -> None:
    """Runs `args`, which renews the expired session, in a home on a full or
    read-only tmpfs: `me` fails with `renewal_failure`, logout-all keeps and
    names the session it could not revoke."""
    sign_in(keldrow, pki_server)
    pki_server.state.expire_access_tokens()
    with home_on_tmpfs(keldrow, how):
        result = keldrow.run(*args)
    not_revoked = (f"0 of 1 stored sessions ended on their servers. Not revoked, so kept stored: "
                   f"{pki_server.base_url} (team default, environment default). [correlationId=")
    assert error_of(result).startswith(renewal_failure if args == ("me",) else not_revoked)
    assert "No requested change was confirmed" not in result.stdout + result.stderr


@pytest.mark.parametrize("args", RENEWING_RUNS, ids=" ".join)
def test_a_renewal_that_cannot_be_stored_in_a_full_home_is_signed_out_again(keldrow, pki_server, args):
    renewal_in(keldrow, pki_server, "full", args,
               f"The server renewed the session, but this run could not store the renewed session at "
               f"{session_file(keldrow)}, so it was signed out again. {SIGN_IN_AGAIN}")
    # Nothing the server holds live is left without a stored copy.
    assert pki_server.requests_to("POST", "/api/v1/auth/refresh")
    assert not live(pki_server)


@pytest.mark.parametrize("args", RENEWING_RUNS, ids=" ".join)
def test_a_renewal_in_a_read_only_home_is_not_started(keldrow, pki_server, args):
    renewal_in(keldrow, pki_server, "read-only", args,
               f"The stored session needs renewing, but sessions cannot be stored at {session_file(keldrow)}. "
               "It was not renewed and stays as it was.")
    assert not pki_server.requests_to("POST", "/api/v1/auth/refresh")
    # The stored session is still the server's live one.
    assert keldrow.run("me").returncode == 0


# --- a sign-out whose local copy cannot be removed -----------------------------------

def test_a_sign_out_in_a_read_only_home_says_the_server_ended_the_session(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    with home_on_tmpfs(keldrow, "read-only"):
        result = keldrow.run("auth", "logout")
    assert error_of(result).startswith(
        f"The server ended the session, but its local copy could not be removed: {session_file(keldrow)}. "
        "[correlationId=")
    assert "No requested change was confirmed" not in result.stdout + result.stderr
    assert not live(pki_server)


def test_a_sign_out_names_a_staging_leftover_it_could_not_remove(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    # A name the staging sweep takes for a killed run's leftover, but a
    # directory that is not empty: it cannot go.
    leftover = keldrow.cli_home / ".session.json.AbC123.tmp"
    leftover.mkdir()
    (leftover / "inside").write_text("x")
    try:
        result = keldrow.run("auth", "logout")
        assert error_of(result).startswith(
            f"The server ended the session, but its local copy could not be removed: {leftover}. [correlationId=")
        assert not session_file(keldrow).exists()
        assert not live(pki_server)
    finally:
        shutil.rmtree(leftover)


def test_a_sign_out_keeps_a_session_stored_while_it_waited_for_the_lock(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    lock = keldrow.cli_home / ".session.json.lock"
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = lock_waiters()
        logout = start(keldrow, "auth", "logout")
        # Revoked at the server, checked the file, now at the lock.
        wait_for(lambda: pki_server.requests_to("POST", "/api/v1/auth/logout") and lock_waiters() > waiting,
                 "logout never reached the lock")
        # Another run's sign-in, stored under the lock this test holds.
        document = stored(keldrow)
        other = dict(next(iter(document.values())), accessToken="other-access", refreshToken="other-refresh")
        document = {key: other for key in document}
        session_file(keldrow).write_text(json.dumps(document, separators=(",", ":")))
        fcntl.flock(held, fcntl.LOCK_UN)
    stdout, stderr = logout.communicate(timeout=60)
    assert logout.returncode == 0, stderr
    assert stored(keldrow) == document


# --- renewals of one session at once -------------------------------------------------

def test_two_renewals_at_once_both_use_the_one_renewed_session(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    pairs = 8
    for pair in range(pairs):
        pki_server.state.expire_access_tokens()
        # The renewal in flight is made at once and sent slowly, so the other
        # run asks while it is under way.
        pki_server.script("POST", "/api/v1/auth/refresh", delay_sending=1.0, times=1)
        runs = [start(keldrow, "me"), start(keldrow, "me")]
        results = [run.communicate(timeout=60) for run in runs]
        assert [run.returncode for run in runs] == [0, 0], (pair, results)
        assert len(live(pki_server)) == 1, pair
        assert stored(keldrow)[next(iter(stored(keldrow)))]["refreshToken"] == live(pki_server)[0].refresh_token


# --- logout-all beside other runs ----------------------------------------------------

def test_a_sign_in_during_a_slow_logout_all_stays_stored(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    pki_server.script("POST", "/api/v1/auth/logout-all", delay_sending=2.0, times=1)
    logout_all = start(keldrow, "auth", "logout-all")
    wait_for(lambda: pki_server.requests_to("POST", "/api/v1/auth/logout-all"), "logout-all never asked")
    wait_for(lambda: not live(pki_server), "the server never revoked")
    signed_in = keldrow.run(*sign_in_args(keldrow), input="y\n")
    assert signed_in.returncode == 0, signed_in.stderr
    stdout, stderr = logout_all.communicate(timeout=60)
    assert logout_all.returncode == 0, stderr
    # The new session, live at the server, is still stored and works.
    assert len(live(pki_server)) == 1
    assert keldrow.run("me").returncode == 0


def test_a_logout_all_during_a_slow_renewal_revokes_the_renewed_session(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    pki_server.state.expire_access_tokens()
    pki_server.script("POST", "/api/v1/auth/refresh", delay_sending=2.0, times=1)
    renewing = start(keldrow, "me")
    wait_for(lambda: pki_server.requests_to("POST", "/api/v1/auth/refresh"), "the renewal never asked")
    result = keldrow.run("auth", "logout-all")
    assert result.returncode == 0, result.stderr
    assert "All server sessions revoked and local credentials cleared" in result.stdout
    renewing.communicate(timeout=60)
    assert not live(pki_server)
    assert not session_file(keldrow).exists()


# --- an interrupt while a renewed session waits to be stored ---------------------------

def test_an_interrupt_after_the_renewal_answer_waits_until_it_is_stored(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    pki_server.state.expire_access_tokens()
    lock = keldrow.cli_home / ".session.json.lock"
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = lock_waiters()
        run = start(keldrow, "me")
        # The answer is in; the run waits at the lock to store it.
        wait_for(lambda: pki_server.requests_to("POST", "/api/v1/auth/refresh") and lock_waiters() > waiting,
                 "the renewal never reached the store")
        run.send_signal(signal.SIGINT)
        # The interrupt waits for the store, which waits for this lock: the
        # run must still be there.
        with pytest.raises(subprocess.TimeoutExpired):
            run.wait(timeout=1.0)
        fcntl.flock(held, fcntl.LOCK_UN)
    run.communicate(timeout=60)
    assert run.returncode == -signal.SIGINT
    # The renewed session, the only live one, is stored.
    assert len(live(pki_server)) == 1
    assert stored(keldrow)[next(iter(stored(keldrow)))]["refreshToken"] == live(pki_server)[0].refresh_token
