"""Shared fixtures of the end-to-end suite: the real keldrow binary, run as a
user would, with a home directory and working directory of its own, and the
test PKI server it talks to."""

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from pkiserver import PkiServer, TestPki


def keldrow_binary() -> str:
    binary = os.environ.get("KELDROW_BIN")
    if not binary:
        pytest.exit("KELDROW_BIN must name the keldrow binary", returncode=2)
    return binary


@dataclass
class Keldrow:
    home: Path
    workdir: Path
    env: dict = field(default_factory=dict)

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
        return subprocess.run(
            [keldrow_binary(), *args],
            input=input,
            capture_output=True,
            text=True,
            env=environment,
            cwd=cwd or self.workdir,
            timeout=timeout,
        )


@pytest.fixture
def keldrow(tmp_path) -> Keldrow:
    home = tmp_path / "home"
    workdir = tmp_path / "work"
    home.mkdir()
    workdir.mkdir()
    return Keldrow(home=home, workdir=workdir)


@pytest.fixture(scope="session")
def test_pki(tmp_path_factory) -> TestPki:
    """The test CA and the server certificates of the trust tests, made once."""
    return TestPki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def pki_server_factory(test_pki):
    """Starts servers for one test: `start("valid")` (or "self_signed", "expired",
    "wrong_name", "other_leaf_first", or a CertifiedKey) over TLS, `start(None)`
    over plain HTTP. All are stopped after the test, which fails if a handler
    of the server broke."""
    servers = []

    def start(identity="valid", **kwargs) -> PkiServer:
        certified = test_pki.identity(identity) if isinstance(identity, str) else identity
        server = PkiServer(certified, ca_pem_path=test_pki.ca_pem_path, **kwargs).start()
        servers.append(server)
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
