"""Stores of the home under parallel runs and kills, as scripts that run one job
per team or environment meet them: every run succeeds and keeps what the others
stored, config.json is whole whenever a run reads it, a named pipe at a lock's
path fails a run instead of holding it, and a create killed at a random moment
leaves its name to the next create."""

import fcntl
import json
import os
import random
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import keldrow_binary
from output_rows import rows
from pkiserver import ADMIN_PASSWORD
from test_ca_ceremony import log_text
from test_ca_file_safety import PASSPHRASE, create_root, run_at_once, scope_directory
from test_interrupts import confirmation_token, hold_library

DEFAULT_ORIGIN = "https://localhost:15080"


class WholeFileWatch:
    """Reads a JSON file over and over while runs write it, keeping what could
    not be parsed: a reader must only ever see a whole file."""

    def __init__(self, path):
        self.path = path
        self.reads = 0
        self.torn = []

    def __call__(self):
        try:
            text = self.path.read_text()
        except FileNotFoundError:
            return
        self.reads += 1
        try:
            json.loads(text)
        except ValueError:
            self.torn.append(text)


def test_creates_in_many_scopes_at_once_all_succeed_and_leave_a_whole_config(keldrow):
    keldrow.secret(PASSPHRASE)
    scopes = [(f"team-{n:02d}", f"env-{n:02d}") for n in range(24)]
    watch = WholeFileWatch(keldrow.cli_home / "config.json")
    results = run_at_once(keldrow, [["ca", "root", "create", "--name", "scoped-root", "--passphrase", PASSPHRASE,
                                     "--team-code", team, "--environment", environment]
                                    for team, environment in scopes], meanwhile=watch)
    assert [status for status, _, _ in results] == [0] * len(scopes), [r for r in results if r[0]]
    assert watch.torn == []
    stored = json.loads((keldrow.cli_home / "config.json").read_text())
    # One origin, set by every run: the last writer's scope stays.
    assert list(stored["connections"]) == [DEFAULT_ORIGIN]
    connection = stored["connections"][DEFAULT_ORIGIN]
    assert (connection["teamCode"], connection["environment"]) in scopes
    [origin_directory] = (keldrow.cli_home / "ca").iterdir()
    for team, environment in scopes:
        records = json.loads((origin_directory / team / environment / "catalog.json").read_text())
        assert [r["name"] for r in records["certificateAuthorities"]] == ["scoped-root"], team


def test_config_set_of_many_origins_at_once_keeps_every_origin(keldrow):
    # Given with the port they are stored under.
    origins = {f"https://pki-{n:02d}.example.com:443": f"team-{n:02d}" for n in range(16)}
    watch = WholeFileWatch(keldrow.cli_home / "config.json")
    results = run_at_once(keldrow, [["config", "set", "--base-url", origin, "--team-code", team]
                                    for origin, team in origins.items()], meanwhile=watch)
    assert [status for status, _, _ in results] == [0] * len(origins), [r for r in results if r[0]]
    assert watch.torn == []
    stored = json.loads((keldrow.cli_home / "config.json").read_text())
    assert {origin: c["teamCode"] for origin, c in stored["connections"].items()} == origins
    assert stored["activeOrigin"] in origins
    # The active one is what the next run uses.
    shown = keldrow.run("config", "show")
    assert shown.returncode == 0, shown.stderr
    assert origins[stored["activeOrigin"]] in shown.stdout


def test_a_named_pipe_at_the_catalog_lock_fails_the_create_naming_it(keldrow):
    keldrow.secret(PASSPHRASE)
    assert create_root(keldrow, "first-root").returncode == 0
    lock = scope_directory(keldrow) / ".catalog.lock"
    lock.unlink()
    os.mkfifo(lock)
    try:
        # Without a writer a blocking open of the pipe would never return.
        result = create_root(keldrow, "second-root")
        assert result.returncode == 1
        # The console gives the failure's correlation ID, the log what it was.
        assert "could not be completed safely" in result.stderr
        log = log_text(keldrow)
        assert f"Unable to lock the local CA catalog: {lock}" in log
        assert "the lock file is not a regular file" in log
        assert not (scope_directory(keldrow) / "second-root").exists()
        records = json.loads((scope_directory(keldrow) / "catalog.json").read_text())["certificateAuthorities"]
        assert [r["name"] for r in records] == ["first-root"]
    finally:
        # The secrets audit reads what the runs wrote, the lock file's name included.
        lock.unlink()


def test_a_create_killed_at_a_random_moment_leaves_its_name_to_the_next_create(keldrow):
    keldrow.secret(PASSPHRASE)
    environment = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   **keldrow.env}
    # The kill window is what one create takes here and now, and a half more.
    started = time.monotonic()
    assert create_root(keldrow, "measured-root").returncode == 0
    window = 1.5 * (time.monotonic() - started)
    names = [f"killed-{n:02d}" for n in range(20)]
    for name in names:
        process = subprocess.Popen([keldrow_binary(), "ca", "root", "create", "--name", name, "--passphrase",
                                    PASSPHRASE], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=environment, cwd=keldrow.workdir)
        time.sleep(random.uniform(0, window))
        process.send_signal(signal.SIGKILL)
        process.wait()
        scope = scope_directory(keldrow) if list((keldrow.cli_home / "ca").glob("*/default/default")) else None
        catalog = scope / "catalog.json" if scope else None
        recorded = bool(catalog and catalog.exists() and name in {
            r["name"] for r in json.loads(catalog.read_text())["certificateAuthorities"]})
        again = create_root(keldrow, name)
        if recorded:
            assert again.returncode == 1, again
            assert f"A local CA with this name already exists: {name}" in log_text(keldrow)
        else:
            assert again.returncode == 0, (name, again.stdout, again.stderr)
        shown = rows(keldrow.run("ca", "root", "show", "--name", name, "--passphrase", PASSPHRASE).stdout)
        assert shown["Key Matches Certificate"] == "true", name
    # Nothing hidden stays beside the CAs: no staging directory, no marker.
    scope = scope_directory(keldrow)
    assert sorted(p.name for p in scope.iterdir()) == sorted([".catalog.lock", "catalog.json", "measured-root",
                                                              *names])
    for name in names:
        assert sorted(p.name for p in (scope / name).iterdir()) == ["root-ca-cert.pem", "root-ca-key-encrypted.pem"]


# --- what a killed run leaves, what the next run finds ----------------------------

def environment_for(keldrow, **extra) -> dict:
    return {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
            **keldrow.env, **extra}


def killed_while_held(keldrow, tmp_path, args, **step):
    """Runs keldrow held still at one file step (tests/tools/FileStepHold.cpp)
    and kills it there with SIGKILL, which no clean-up sees."""
    marker = tmp_path / f"held-{time.monotonic_ns()}"
    process = subprocess.Popen([keldrow_binary(), *args], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd=keldrow.workdir,
                               env=environment_for(keldrow, LD_PRELOAD=hold_library(),
                                                   KELDROW_HOLD_MARKER=str(marker), **step))
    # A sign-in's question is answered; nothing else reads.
    process.stdin.write(b"y\n")
    process.stdin.close()
    deadline = time.monotonic() + 60
    while not marker.exists() and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    held = marker.exists()
    process.kill()
    process.wait()
    assert held, f"{args} never reached {step}"


def sign_in_args(keldrow):
    path = keldrow.workdir / "password.txt"
    path.write_text(ADMIN_PASSWORD + "\n")
    path.chmod(0o600)
    return ["auth", "password", "--username", "admin", "--password-file", str(path)]


def staged(directory: Path, name: str) -> list:
    return sorted(p.name for p in directory.glob(f".{name}.*") if not p.name.endswith(".lock"))


STAGING_CASES = [
    # what is killed at its last step, where it stages, what the next change is
    pytest.param(["config", "set", "--team-code", "killed"], "config.json", None,
                 ["config", "set", "--team-code", "after"], id="config.json"),
    pytest.param(["ca", "root", "create", "--name", "killed-root", "--passphrase", PASSPHRASE], "catalog.json",
                 "scope", ["ca", "root", "create", "--name", "after-root", "--passphrase", PASSPHRASE],
                 id="catalog.json"),
    pytest.param(["ca", "root", "create", "--name", "killed-root", "--passphrase", PASSPHRASE], "killed-root",
                 "scope", ["ca", "root", "create", "--name", "after-root", "--passphrase", PASSPHRASE],
                 id="a CA's staging directory"),
    pytest.param("sign-in", "session.json", None, "sign-in", id="session.json"),
    pytest.param("sign-in", "backend-jwt-ed25519-public.pem", "keys", "sign-in", id="the verifier key"),
]


@pytest.mark.parametrize("killed, name, where, after", STAGING_CASES)
def test_what_a_killed_change_staged_is_gone_after_the_next_change(keldrow, pki_server, tmp_path, killed, name,
                                                                    where, after):
    keldrow.secret(PASSPHRASE)
    keldrow.use_server(pki_server)
    assert create_root(keldrow, "first-root").returncode == 0
    assert keldrow.run("config", "set", "--team-code", "default").returncode == 0
    killed = sign_in_args(keldrow) if killed == "sign-in" else killed
    after = sign_in_args(keldrow) if after == "sign-in" else after
    killed_while_held(keldrow, tmp_path, killed, KELDROW_HOLD_RENAMING=name)
    directory = {"scope": lambda: scope_directory(keldrow),
                 "keys": lambda: next((keldrow.cli_home / "keys").iterdir()),
                 None: lambda: keldrow.cli_home}[where]()
    left = staged(directory, name)
    assert left, f"the kill left nothing staged beside {name}"
    result = keldrow.run(*after, input="y\n")
    assert result.returncode == 0, result.stderr
    assert staged(directory, name) == []
    if where == "scope":
        assert not [p.name for p in directory.iterdir() if p.name.startswith(".")
                    and p.name != ".catalog.lock"], sorted(p.name for p in directory.iterdir())


# --- odd files at the stores' own paths --------------------------------------------

@pytest.mark.parametrize("kind", ["fifo", "zero"])
@pytest.mark.parametrize("store, command", [("config.json", ["config", "show"]), ("session.json", ["me"]),
                                            ("catalog.json", ["ca", "root", "show", "--name", "first-root"])])
def test_a_pipe_or_a_device_at_a_store_path_fails_the_run_at_once_naming_it(keldrow, pki_server, kind, store,
                                                                           command):
    keldrow.use_server(pki_server)
    keldrow.secret(PASSPHRASE)
    assert create_root(keldrow, "first-root").returncode == 0
    path = (scope_directory(keldrow) if store == "catalog.json" else keldrow.cli_home) / store
    if path.exists():
        path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    else:
        path.symlink_to("/dev/zero")
    try:
        started = time.monotonic()
        result = keldrow.run(*command, timeout=30)
        assert result.returncode == 1, result
        assert time.monotonic() - started < 20
        assert str(path) in result.stderr + log_text(keldrow)
    finally:
        path.unlink()


# --- two runs in one window ----------------------------------------------------------

def lock_waiters() -> int:
    with open("/proc/locks") as locks:
        return sum(1 for line in locks if "->" in line)


def run_in_one_window(keldrow, lock: Path, argument_lists):
    """Holds `lock` while every run starts and reads, so that all of them reach
    the lock before any writes; then lets them go. Each run starts once the one
    before waits at the lock, which hands it on in that order, so that the
    last run given is the last to write."""
    lock.parent.mkdir(parents=True, exist_ok=True)
    processes = []
    with open(lock, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        waiting = lock_waiters()
        for args in argument_lists:
            processes.append(subprocess.Popen([keldrow_binary(), *args], stdin=subprocess.DEVNULL,
                                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                              cwd=keldrow.workdir, env=environment_for(keldrow)))
            deadline = time.monotonic() + 60
            while lock_waiters() < waiting + len(processes) and time.monotonic() < deadline:
                assert all(p.poll() is None for p in processes), [p.communicate() for p in processes]
                time.sleep(0.01)
        fcntl.flock(held, fcntl.LOCK_UN)
    results = [p.communicate(timeout=60) for p in processes]
    assert [p.returncode for p in processes] == [0] * len(processes), results


def test_runs_in_one_window_each_change_only_what_they_were_given(keldrow):
    config = keldrow.cli_home / "config.json"
    lock = keldrow.cli_home / ".config.json.lock"
    other = "https://other.example.com:443"
    keldrow.secret(PASSPHRASE)
    for window in range(2):
        # A team code given to a command while another run gives the environment.
        config.unlink(missing_ok=True)
        assert keldrow.run("config", "set", "--base-url", DEFAULT_ORIGIN).returncode == 0
        run_in_one_window(keldrow, lock, [["config", "set", "--environment", "test"],
                                          ["ca", "root", "create", "--name", f"blue-root-{window}", "--passphrase",
                                           PASSPHRASE, "--team-code", "blue"]])
        stored = json.loads(config.read_text())["connections"][DEFAULT_ORIGIN]
        assert (stored["teamCode"], stored["environment"]) == ("blue", "test"), window

        # config set of a team never undoes a parallel change of the base URL.
        config.unlink()
        assert keldrow.run("config", "set", "--base-url", DEFAULT_ORIGIN).returncode == 0
        run_in_one_window(keldrow, lock, [["config", "set", "--base-url", other],
                                          ["config", "set", "--team-code", "blue"]])
        assert json.loads(config.read_text())["activeOrigin"] == other, window


# --- removes killed, removes watched ---------------------------------------------------

def recorded_names(keldrow) -> set:
    catalog = scope_directory(keldrow) / "catalog.json"
    return {r["name"] for r in json.loads(catalog.read_text())["certificateAuthorities"]}


def test_a_remove_killed_at_any_moment_leaves_what_the_next_run_completes(keldrow, tmp_path):
    keldrow.secret(PASSPHRASE)
    # Held at each step of the remove: the catalog's replace, the marker made.
    steps = [{"KELDROW_HOLD_RENAMING": "catalog.json"}, {"KELDROW_HOLD_CREATED": ".removing"}]
    # Then at random moments within what one remove takes.
    kills = [None] * 12
    for n, step in enumerate(steps + kills):
        name = f"doomed-{n:02d}"
        assert create_root(keldrow, name).returncode == 0
        token = confirmation_token(keldrow, name)
        args = ["ca", "root", "remove", "--name", name, "--confirm", token]
        if step:
            killed_while_held(keldrow, tmp_path, args, **step)
        else:
            started = time.monotonic()
            process = subprocess.Popen([keldrow_binary(), *args], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=keldrow.workdir,
                                       env=environment_for(keldrow))
            time.sleep(random.uniform(0, 0.3))
            process.kill()
            process.wait()
        shown = keldrow.run("ca", "root", "show", "--name", name, "--passphrase", PASSPHRASE)
        assert "certificate material is missing" not in shown.stdout + shown.stderr, (step, shown.stdout)
        if name in recorded_names(keldrow):
            assert rows(shown.stdout)["Key Matches Certificate"] == "true", name
            removed = keldrow.run("ca", "root", "remove", "--name", name, "--confirm",
                                  confirmation_token(keldrow, name))
            assert removed.returncode == 0, (step, removed.stderr)
        again = create_root(keldrow, name)
        assert again.returncode == 0, (step, again.stdout, again.stderr)
    scope = scope_directory(keldrow)
    assert not [p.name for p in scope.iterdir() if p.name.startswith(".") and p.name != ".catalog.lock"]
    for n in range(len(steps + kills)):
        assert sorted(p.name for p in (scope / f"doomed-{n:02d}").iterdir()) == ["root-ca-cert.pem",
                                                                               "root-ca-key-encrypted.pem"]


def test_a_show_during_a_remove_finds_the_whole_ca_or_none(keldrow):
    keldrow.secret(PASSPHRASE)
    names = [f"watched-{n:02d}" for n in range(12)]
    for name in names:
        assert create_root(keldrow, name).returncode == 0
    tokens = {name: confirmation_token(keldrow, name) for name in names}
    shows = []
    watched = {"name": names[0]}
    stop = threading.Event()

    def watch():
        # The CA being removed, shown over and over by two runs at a time.
        while not stop.is_set():
            runs = [subprocess.Popen([keldrow_binary(), "ca", "root", "show", "--name", watched["name"]],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                     stdin=subprocess.DEVNULL, cwd=keldrow.workdir, env=environment_for(keldrow))
                    for _ in range(2)]
            shows.extend(run.communicate(timeout=60)[0] for run in runs)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        for name in names:
            watched["name"] = name
            time.sleep(random.uniform(0, 0.05))
            # Not through keldrow.run, whose look at the files races the shows' reads.
            removed = subprocess.run([keldrow_binary(), "ca", "root", "remove", "--name", name, "--confirm",
                                      tokens[name]], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                     cwd=keldrow.workdir, env=environment_for(keldrow), timeout=60)
            assert removed.returncode == 0, removed.stderr
    finally:
        stop.set()
        watcher.join()
    assert shows
    assert not [s for s in shows if "certificate material is missing" in s]


# --- a sign-in during a slow sign-out ----------------------------------------------------

def test_a_sign_in_during_a_slow_sign_out_stays_signed_in(keldrow, pki_server):
    from test_ca_server_root import sign_in
    sign_in(keldrow, pki_server)
    pki_server.script("POST", "/api/v1/auth/logout", delay=3.0, times=1)
    logout = subprocess.Popen([keldrow_binary(), "auth", "logout"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=keldrow.workdir,
                              env=environment_for(keldrow))
    deadline = time.monotonic() + 30
    while not any(r.path.startswith("/api/v1/auth/logout") for r in pki_server.requests) \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    signed_in = keldrow.run(*sign_in_args(keldrow), input="y\n")
    assert signed_in.returncode == 0, signed_in.stderr
    stdout, stderr = logout.communicate(timeout=60)
    assert logout.returncode == 0, stderr
    assert "Current session revoked and local credentials cleared" in stdout
    # The new session stays stored, and the server takes it.
    me = keldrow.run("me")
    assert me.returncode == 0, me.stderr


def test_a_sign_out_during_a_slow_refresh_stays_signed_out(keldrow, pki_server):
    from test_ca_server_root import sign_in
    sign_in(keldrow, pki_server)
    # The server refuses the stored access token, so the next command renews
    # the session; the renewed one is made at once and sent slowly.
    pki_server.state.expire_access_tokens()
    pki_server.script("POST", "/api/v1/auth/refresh", delay_sending=3.0, times=1)
    refreshing = subprocess.Popen([keldrow_binary(), "me"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, cwd=keldrow.workdir,
                                  env=environment_for(keldrow))
    deadline = time.monotonic() + 30
    while not pki_server.requests_to("POST", "/api/v1/auth/refresh") and time.monotonic() < deadline:
        time.sleep(0.01)
    logout = keldrow.run("auth", "logout")
    assert logout.returncode == 0, logout.stderr
    assert "Current session revoked and local credentials cleared" in logout.stdout
    refreshing.communicate(timeout=60)
    # Nothing signed in stays, here or at the server.
    assert not (keldrow.cli_home / "session.json").exists()
    assert not [s for s in pki_server.state.sessions if not s.revoked]
    assert keldrow.run("me").returncode == 1


# --- a lock another process holds ------------------------------------------------------

def waiting_notice(lock: Path) -> str:
    return f"keldrow: waiting for the lock on {lock}, which another process holds; Ctrl-C ends the wait.\n"


def start_at_a_held_lock(keldrow, lock: Path, args):
    """Starts a run while `lock` is held and returns it, and the lock's file,
    once the run has said that it waits for it."""
    held = open(lock, "a")
    fcntl.flock(held, fcntl.LOCK_EX)
    process = subprocess.Popen([keldrow_binary(), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, cwd=keldrow.workdir, env=environment_for(keldrow))
    said = []
    reader = threading.Thread(target=lambda: said.append(process.stderr.readline()), daemon=True)
    reader.start()
    reader.join(60)
    assert said == [waiting_notice(lock)], said
    assert process.poll() is None
    return process, held


def lock_cases(keldrow):
    create = ["ca", "root", "create", "--name", "second-root", "--passphrase", PASSPHRASE]
    return {
        "config": (keldrow.cli_home / ".config.json.lock", ["config", "set", "--team-code", "team-b"],
                   keldrow.cli_home / "config.json"),
        "catalog": (scope_directory(keldrow) / ".catalog.lock", create, scope_directory(keldrow) / "catalog.json"),
    }


@pytest.mark.parametrize("store", ["config", "catalog"])
@pytest.mark.parametrize("ending", ["release", signal.SIGINT, signal.SIGTERM], ids=str)
def test_a_run_at_a_held_lock_says_whose_lock_and_waits_until_released_or_interrupted(keldrow, store, ending):
    keldrow.secret(PASSPHRASE)
    assert keldrow.run("config", "set", "--base-url", DEFAULT_ORIGIN).returncode == 0
    create_root(keldrow, "first-root")
    lock, args, stored = lock_cases(keldrow)[store]
    before = stored.read_bytes()
    process, held = start_at_a_held_lock(keldrow, lock, args)
    if ending == "release":
        held.close()
        out, err = process.communicate(timeout=60)
        assert process.returncode == 0, out + err
        assert stored.read_bytes() != before
    else:
        process.send_signal(ending)
        out, err = process.communicate(timeout=60)
        held.close()
        assert process.returncode == -ending, out + err
        assert stored.read_bytes() == before
