"""Shared fixtures of the end-to-end suite: the real keldrow binary, run as a
user would, with a home directory and working directory of its own, and the
test PKI server it talks to."""

import os
import stat
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from pkiserver import PkiServer, TestPki


def _build_files_beside_the_binary():
    """What ctest names to the suite (tests/CMakeLists.txt: the build directory,
    each test driver KELDROW_<NAME>_PROBE and the file step hold), found beside
    KELDROW_BIN where unset, so that a file runs by hand with KELDROW_BIN alone,
    which may then be relative to where the run starts."""
    binary = os.environ.get("KELDROW_BIN")
    if not binary:
        return
    os.environ["KELDROW_BIN"] = os.path.abspath(binary)
    build = Path(os.environ["KELDROW_BIN"]).parent
    found = {}
    if (build / "CMakeCache.txt").is_file():
        found["KELDROW_BUILD_DIR"] = build
    for probe in sorted((build / "tests").glob("keldrow_*_probe")):
        found[f"KELDROW_{probe.name.removeprefix('keldrow_').removesuffix('_probe').upper()}_PROBE"] = probe
    if (build / "tests" / "libkeldrow_file_step_hold.so").is_file():
        found["KELDROW_FILE_STEP_HOLD"] = build / "tests" / "libkeldrow_file_step_hold.so"
    for variable, path in found.items():
        os.environ.setdefault(variable, str(path))


_build_files_beside_the_binary()


def fill_file_system(directory: Path):
    """Fills the file system of `directory` to the last byte, with a file "filler"."""
    with open(directory / "filler", "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"\0" * 65536)
        except OSError:
            pass
        try:
            while True:
                filler.write(b"\0")
        except OSError:
            pass


def keldrow_binary() -> str:
    binary = os.environ.get("KELDROW_BIN")
    if not binary:
        pytest.exit("KELDROW_BIN must name the keldrow binary", returncode=2)
    return binary


def _servers_of(node) -> list:
    """The servers started for a test, whose tokens and device codes the
    secrets audit searches for."""
    if not hasattr(node, "keldrow_servers"):
        node.keldrow_servers = []
    return node.keldrow_servers


def _file_states(*roots):
    states = {}
    for root in roots:
        for path in Path(root).rglob("*"):
            try:
                status = path.lstat()
            except OSError:
                continue
            if stat.S_ISREG(status.st_mode):
                states[path] = (status.st_mtime_ns, status.st_size, status.st_ino)
            elif stat.S_ISDIR(status.st_mode):
                states[path] = ("directory", status.st_ino)
    return states


@dataclass
class Keldrow:
    home: Path
    workdir: Path
    env: dict = field(default_factory=dict)
    # The secrets audit: what a test registers with `secret`, what a command
    # prints by design (`printed_by_design`), the console output of every run
    # and the files the runs wrote.
    secrets: list = field(default_factory=list)
    shown: list = field(default_factory=list)
    public_in_files: list = field(default_factory=list)
    outputs: list = field(default_factory=list)
    written: set = field(default_factory=set)
    made_directories: set = field(default_factory=set)
    servers: list = field(default_factory=list)
    logs: list = field(default_factory=list)
    private_directories: list = field(default_factory=list)

    def secret(self, *values):
        """Registers secrets that must reach neither cli.log, the console nor a
        file that group or others can read."""
        # Texts too short to be told from ordinary output are no test of a leak.
        self.secrets += [v for v in values if v and len(v) >= 6]

    def printed_by_design(self, *values, private_file=True):
        """A secret that a command shows on purpose: registered, and allowed in
        the console; with `private_file` false also in files others can read."""
        self.secret(*values)
        self.shown += [v for v in values if v]
        if not private_file:
            self.public_in_files += [v for v in values if v]

    def record_output(self, text):
        self.outputs.append(text or "")

    def watch(self, *, log=None, directory=None):
        """Audits one more log like cli.log, or every file under `directory` (a
        home that a test driver writes) like the files of the runs."""
        if log:
            self.logs.append(Path(log))
        if directory:
            self.private_directories.append(Path(directory))

    @property
    def cli_home(self) -> Path:
        return self.home / ".keldrow-cli"

    def use_server(self, server: PkiServer, *, trust: bool = True) -> None:
        """Makes the server the default base URL of every run and, for TLS with
        `trust`, lets the system trust accept the test CA (SSL_CERT_FILE)."""
        self.env["KELDROW_BACKEND_URL"] = server.base_url
        if trust:
            self.env.update(server.env)

    def run(self, *args, input=None, env=None, timeout=60, cwd=None):
        environment = {
            "HOME": str(self.home),
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
        }
        environment.update(self.env)
        if env:
            environment.update(env)
        # The test's whole directory: home, working directory and the output
        # directories that tests place beside them.
        before = _file_states(self.home.parent)
        result = subprocess.run(
            [keldrow_binary(), *args],
            input=input,
            capture_output=True,
            text=True,
            env=environment,
            cwd=cwd or self.workdir,
            timeout=timeout,
        )
        after = _file_states(self.home.parent)
        changed = {path for path, state in after.items() if before.get(path) != state}
        self.made_directories |= {path for path in changed if after[path][0] == "directory"}
        self.written |= changed - self.made_directories
        self.outputs += [result.stdout, result.stderr]
        return result

    def registered_secrets(self):
        found = list(self.secrets)
        for server in self.servers:
            state = server.state
            for session in getattr(state, "sessions", []):
                # the whole token, and its signature, which no other token shares
                found += [session.access_token, session.access_token.rsplit(".", 1)[-1], session.refresh_token]
            found += list(getattr(state, "device_authorizations", []))
        return [s for s in dict.fromkeys(found) if s]

    def audit_secrets(self):
        """Fails when a registered secret reached cli.log, the console (but where
        shown by design) or a file written by a run that group or others can
        read; a file of the runs holding a secret must be owner-only."""
        secrets = self.registered_secrets()
        if not secrets:
            return
        log_text = "\n".join(log.read_text(errors="replace") for log in [self.cli_home / "log" / "cli.log", *self.logs]
                             if log.exists())
        console = "\n".join(self.outputs)
        for shown in sorted(self.shown, key=len, reverse=True):
            console = console.replace(shown, "")
        problems = []
        for index, secret in enumerate(secrets):
            label = f"registered secret #{index} ({len(secret)} characters)"
            if secret in log_text:
                problems.append(f"{label} reached cli.log or a watched log")
            if secret in console:
                problems.append(f"{label} reached the console")
        watched = {p for d in self.private_directories if d.exists() for p in d.rglob("*") if p.is_file()}
        for path in sorted(self.written | watched):
            try:
                mode = path.lstat().st_mode
                data = path.read_bytes()
            except OSError:
                continue
            holds = [i for i, s in enumerate(secrets) if s not in self.public_in_files and s.encode() in data]
            if holds and mode & 0o077:
                problems.append(f"{path} holds registered secret #{holds[0]} with mode {stat.filemode(mode)}")
            directory = path.parent
            # The program's own directories are owner-only.
            if holds and directory in self.made_directories and directory.is_relative_to(self.cli_home) \
                    and directory.stat().st_mode & 0o077:
                problems.append(f"{path} holds a secret in {directory} with mode "
                                f"{stat.filemode(directory.stat().st_mode)}")
        assert not problems, "secrets audit:\n" + "\n".join(problems)


@pytest.fixture
def keldrow(tmp_path, request) -> Keldrow:
    """A user's home and working directory; after the test, the secrets audit
    (`Keldrow.audit_secrets`) runs over everything the runs left behind."""
    home = tmp_path / "home"
    workdir = tmp_path / "work"
    home.mkdir()
    workdir.mkdir()
    client = Keldrow(home=home, workdir=workdir, servers=_servers_of(request.node))
    yield client
    client.audit_secrets()


@pytest.fixture(scope="session")
def test_pki(tmp_path_factory) -> TestPki:
    """The test CA and the server certificates of the trust tests, made once."""
    return TestPki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def pki_server_factory(test_pki, request):
    """Starts servers for one test: `start("valid")` (or "self_signed", "expired",
    "wrong_name", "other_leaf_first", or a CertifiedKey) over TLS, `start(None)`
    over plain HTTP. All are stopped after the test, which fails if a handler
    of the server broke."""
    servers = []

    def start(identity="valid", **kwargs) -> PkiServer:
        certified = test_pki.identity(identity) if isinstance(identity, str) else identity
        server = PkiServer(certified, ca_pem_path=test_pki.ca_pem_path, **kwargs).start()
        servers.append(server)
        _servers_of(request.node).append(server)
        return server

    yield start
    for server in servers:
        server.stop()
    errors = [error for server in servers for error in server.errors]
    assert not errors, "the test PKI server failed:\n" + "\n".join(errors)


@pytest.fixture
def pki_server(pki_server_factory) -> PkiServer:
    """The test PKI server over TLS, with a certificate from the test CA for
    localhost, 127.0.0.1 and ::1 (the CA's PEM file: `pki_server.ca_pem_path`)."""
    return pki_server_factory("valid")


@pytest.fixture
def pki_server_http(pki_server_factory) -> PkiServer:
    """The test PKI server over plain HTTP on 127.0.0.1."""
    return pki_server_factory(None)
