"""The tls commands of the real binary against real TLS peers on loopback:
`openssl s_server`, the test PKI server, and a server that accepts the
connection and never answers. A later connection to an enrolled origin goes
through the client probe (tests/tools/ClientProbe.cpp), which reads its trust
from the same connection file as the binary."""

import json
import os
import re
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

OPENSSL = os.environ.get("KELDROW_OPENSSL", "/usr/bin/openssl")
PUBLIC_KEY = "/api/v1/auth/public-key"
GENERIC_TRUST_STORE_FAILURE = ("TLS trust-store update failed could not be completed safely. "
                               "No requested change was confirmed.")


def openssl(*args, **kwargs) -> str:
    result = subprocess.run([OPENSSL, *args], capture_output=True, text=True, timeout=60, **kwargs)
    assert result.returncode == 0, result.stderr
    return result.stdout


def self_signed(directory: Path, name: str) -> tuple[Path, Path]:
    cert, key = directory / f"{name}.pem", directory / f"{name}-key.pem"
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", f"/CN=localhost/O=Keldrow Test {name}", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
            "-keyout", str(key), "-out", str(cert))
    return cert, key


def openssl_pin(cert: Path) -> tuple[str, str]:
    """The fingerprint as `openssl x509` prints it (colon pairs) and as a pin."""
    printed = openssl("x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256").strip()
    colons = printed.split("=", 1)[1]
    return colons, colons.replace(":", "")


class OpensslServer:
    """`openssl s_server -www` on 127.0.0.1; restartable on the same port with
    another certificate."""

    def __init__(self, workdir: Path):
        self.workdir = workdir
        self.process = None
        self.port = 0

    def start(self, cert: Path, key: Path) -> "OpensslServer":
        self.stop()
        log = self.workdir / f"s_server-{time.monotonic_ns()}.out"
        with open(log, "w") as out:
            self.process = subprocess.Popen(
                [OPENSSL, "s_server", "-accept", f"127.0.0.1:{self.port}", "-cert", str(cert), "-key", str(key),
                 "-www"], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            # "ACCEPT 127.0.0.1:<port>" for port 0, a bare "ACCEPT" for a given port.
            found = re.search(r"^ACCEPT(?: 127\.0\.0\.1:(\d+))?$", log.read_text(), re.M)
            if found:
                self.port = int(found.group(1) or self.port)
                return self
            assert self.process.poll() is None, log.read_text()
            time.sleep(0.02)
        raise AssertionError("openssl s_server did not start: " + log.read_text())

    def stop(self) -> None:
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process = None

    @property
    def origin(self) -> str:
        return f"https://127.0.0.1:{self.port}"


@pytest.fixture
def s_server(tmp_path):
    server = OpensslServer(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def silent_server():
    """Accepts TCP connections and never says a word."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    held, stopping = [], threading.Event()

    def accept():
        listener.settimeout(0.05)
        while not stopping.is_set():
            try:
                held.append(listener.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield f"https://127.0.0.1:{listener.getsockname()[1]}"
    stopping.set()
    thread.join(timeout=5)
    for connection in held:
        connection.close()
    listener.close()


def probe(url, connections: Path):
    result = subprocess.run([os.environ["KELDROW_CLIENT_PROBE"], "request", "GET", url, "--connections",
                             str(connections), "--timeout-ms", "10000"],
                            capture_output=True, text=True, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin")},
                            timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def stored(keldrow) -> dict:
    return json.loads((keldrow.cli_home / "config.json").read_text())["connections"]


def log_text(keldrow) -> str:
    return (keldrow.cli_home / "log" / "cli.log").read_text()


def test_tofu_shows_what_openssl_prints_and_pins_it_on_approval(keldrow, s_server, tmp_path):
    cert, key = self_signed(tmp_path, "first")
    s_server.start(cert, key)
    colons, pin = openssl_pin(cert)

    shown = keldrow.run("tls", "tofu", "--origin", s_server.origin)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert re.search(rf"^  SHA-256:\s+{pin}$", shown.stdout, re.M), shown.stdout
    assert re.search(r"^  Subject:\s+O=Keldrow Test first,CN=localhost$", shown.stdout, re.M), shown.stdout
    assert shown.stdout.endswith(f"Next: keldrow tls tofu --origin {s_server.origin} --fingerprint {pin}\n")
    assert not (keldrow.cli_home / "config.json").exists()

    approved = keldrow.run("tls", "tofu", "--origin", s_server.origin, "--fingerprint", colons.lower())
    assert (approved.returncode, approved.stderr) == (0, "")
    assert "TOFU trust profile saved\n" in approved.stdout
    assert stored(keldrow)[s_server.origin]["tlsTrustMode"] == "TOFU"
    assert stored(keldrow)[s_server.origin]["pinnedCertificateSha256"] == pin

    answered = probe(s_server.origin + "/", keldrow.cli_home / "config.json")
    assert answered.get("status") == 200, answered


def test_a_changed_certificate_is_refused_and_the_pin_kept_until_replaced(keldrow, s_server, tmp_path):
    first, first_key = self_signed(tmp_path, "first")
    second, second_key = self_signed(tmp_path, "second")
    _, first_pin = openssl_pin(first)
    _, second_pin = openssl_pin(second)
    s_server.start(first, first_key)
    assert keldrow.run("tls", "tofu", "--origin", s_server.origin, "--fingerprint", first_pin).stderr == ""
    config = keldrow.cli_home / "config.json"
    enrolled = config.read_text()

    s_server.start(second, second_key)  # same port, another certificate
    refused = probe(s_server.origin + "/", config)
    assert refused["failure"] == "keldrow::client::tls::TlsTransportException", refused
    assert "The presented server certificate does not match the approved fingerprint." in refused["chain"]

    for fingerprint, message in [
        (first_pin, "The supplied fingerprint does not match the freshly discovered certificate."),
        (second_pin, "A TLS profile already exists for this origin; use explicit replacement."),
    ]:
        again = keldrow.run("tls", "tofu", "--origin", s_server.origin, "--fingerprint", fingerprint)
        assert again.returncode == 1
        assert again.stderr == message + "\n"
        assert f"SHA-256:                 {second_pin}\n" in again.stdout
        assert again.stdout.endswith("Next: keldrow tls show, or correct the HTTPS origin and run "
                                     "keldrow tls tofu --origin <https-origin>.\n")
        assert config.read_text() == enrolled
    assert f"TLS TOFU command denied: reason={message}" in log_text(keldrow)

    replaced = keldrow.run("tls", "replace", "--origin", s_server.origin, "--fingerprint", second_pin)
    assert (replaced.returncode, replaced.stderr) == (0, "")
    assert "TOFU trust profile replaced\n" in replaced.stdout
    assert stored(keldrow)[s_server.origin]["pinnedCertificateSha256"] == second_pin
    assert probe(s_server.origin + "/", config).get("status") == 200


@pytest.mark.parametrize("identity", ["self_signed", "expired", "wrong_name", "other_leaf_first"])
def test_discovery_reports_whatever_the_server_presents(keldrow, pki_server_factory, test_pki, identity):
    server = pki_server_factory(identity)
    leaf = test_pki.identity(identity)
    shown = keldrow.run("tls", "tofu", "--origin", server.base_url)
    assert (shown.returncode, shown.stderr) == (0, "")
    assert f"SHA-256:                 {leaf.pin}\n" in shown.stdout
    assert server.requests == []


def test_trust_store_with_the_servers_ca_is_saved_after_one_handshake(keldrow, pki_server):
    saved = keldrow.run("tls", "trust-store", "--origin", pki_server.base_url, "--path", str(pki_server.ca_pem_path))
    assert (saved.returncode, saved.stderr) == (0, "")
    assert saved.stdout.startswith("Public PEM trust-store profile saved\n")
    assert re.search(rf"^  Path:\s+{re.escape(str(pki_server.ca_pem_path))}$", saved.stdout, re.M), saved.stdout
    assert stored(keldrow)[pki_server.base_url]["tlsTrustMode"] == "TRUST_STORE"
    assert stored(keldrow)[pki_server.base_url]["trustStorePath"] == str(pki_server.ca_pem_path)
    assert pki_server.requests == []  # the validation sent no HTTP request
    assert "TLS server validation succeeded: origin=" + pki_server.base_url + " httpRequestSent=false" in log_text(
        keldrow)

    answered = probe(pki_server.url(PUBLIC_KEY), keldrow.cli_home / "config.json")
    assert answered.get("status") == 200, answered


@pytest.mark.parametrize(
    "name, content, logged",
    [
        ("private key", "ca+key", "The PEM trust store must contain public certificates only."),
        ("oversized", "ca+padding", "The configured PEM trust store exceeds the supported size limit."),
        ("empty", "", "The PEM trust store contains no public X.509 certificates."),
        ("another CA", "other-ca", "TLS server validation failed for "),
    ],
)
def test_trust_store_refusals_store_nothing(keldrow, pki_server, test_pki, tmp_path, name, content, logged):
    ca = Path(pki_server.ca_pem_path).read_text()
    text = {
        "ca+key": ca + test_pki.valid.key_pem,
        "ca+padding": ca + "\n" * (1024 * 1024),
        "": "",
        "other-ca": Path(test_pki.other_ca_pem_path).read_text(),
    }[content]
    path = tmp_path / "store.pem"
    path.write_text(text)
    refused = keldrow.run("tls", "trust-store", "--origin", pki_server.base_url, "--path", str(path))
    assert (refused.returncode, refused.stdout) == (1, "")
    assert refused.stderr.startswith(GENERIC_TRUST_STORE_FAILURE), refused.stderr
    assert logged not in refused.stderr
    log = log_text(keldrow)
    assert "cli operation failed unexpectedly: action=TLS trust-store update failed" in log
    assert logged in log
    assert not (keldrow.cli_home / "config.json").exists()
    assert pki_server.requests == []


def test_forget_needs_yes_and_then_the_profile_is_gone(keldrow, s_server, tmp_path):
    cert, key = self_signed(tmp_path, "first")
    s_server.start(cert, key)
    _, pin = openssl_pin(cert)
    keldrow.run("tls", "tofu", "--origin", s_server.origin, "--fingerprint", pin)
    listed = keldrow.run("tls", "show")
    assert re.search(r"^  Mode:\s+Tofu$", listed.stdout, re.M), listed.stdout

    unconfirmed = keldrow.run("tls", "forget", "--origin", s_server.origin)
    assert unconfirmed.returncode == 2
    assert "--yes is required" in unconfirmed.stderr
    assert s_server.origin in stored(keldrow)

    forgotten = keldrow.run("tls", "forget", "--origin", s_server.origin, "--yes")
    assert (forgotten.returncode, forgotten.stderr) == (0, "")
    assert forgotten.stdout.startswith("TLS trust profile forgotten\n")
    assert stored(keldrow) == {}

    shown = keldrow.run("tls", "show", "--origin", s_server.origin)
    assert re.search(r"^  Mode:\s+<unset>$", shown.stdout, re.M), shown.stdout
    assert keldrow.run("tls", "show").stdout.startswith("TLS trust profiles\nNo persisted CLI connections\n")


def test_a_server_that_never_answers_the_handshake_ends_within_the_time_out(keldrow, silent_server, test_pki):
    started = time.monotonic()
    tofu = keldrow.run("tls", "tofu", "--origin", silent_server, timeout=30)
    elapsed = time.monotonic() - started
    assert tofu.stderr == "TLS discovery did not receive a server certificate.\n"
    assert 4.5 <= elapsed < 9, elapsed

    started = time.monotonic()
    validated = keldrow.run("tls", "trust-store", "--origin", silent_server, "--path", str(test_pki.ca_pem_path),
                            timeout=30)
    elapsed = time.monotonic() - started
    assert validated.stderr.startswith(GENERIC_TRUST_STORE_FAILURE), validated.stderr
    assert f"TLS server validation failed for {silent_server}. No HTTP request was sent." in log_text(keldrow)
    assert "timed out after 5000 ms" in log_text(keldrow)
    assert 4.5 <= elapsed < 9, elapsed
    assert not (keldrow.cli_home / "config.json").exists()

