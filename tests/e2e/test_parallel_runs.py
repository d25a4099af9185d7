"""Stores of the home under parallel runs and kills, as scripts that run one job
per team or environment meet them: every run succeeds and keeps what the others
stored, config.json is whole whenever a run reads it, a named pipe at a lock's
path fails a run instead of holding it, and a create killed at a random moment
leaves its name to the next create."""

import json
import os
import random
import signal
import subprocess
import time

from conftest import keldrow_binary
from output_rows import rows
from test_ca_ceremony import log_text
from test_ca_file_safety import PASSPHRASE, create_root, run_at_once, scope_directory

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
