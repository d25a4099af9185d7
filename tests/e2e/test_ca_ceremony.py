"""The Root setup ceremony and the offline Intermediate flow end to end against
the test PKI server: `ca root setup` on a pseudo-terminal with gpg opening the
backup it writes, then `ca intermediate create`, `sign`, `activate` and
`setup`, with openssl judging what was signed. After each flow the home and
output directories are searched for the Root key."""

import json
import os
import re
import shlex
import stat
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import serialization

from conftest import keldrow_binary
from output_rows import rows
from pkiserver import Answer, refusal
from shell_words import bash_words
from test_ca_server_root import sign_in
from terminal import PtySession

GPG = "/usr/bin/gpg"
OPENSSL = os.environ.get("KELDROW_OPENSSL", "/usr/bin/openssl")
BACKUP = "keldrow-application-ca-backup.asc"
SETUP = "/api/v1/cert/application-ca/setup"
COMPLETE = "/api/v1/cert/application-ca/complete"
NOT_COMPLETED = "The one-time setup ceremony did not complete. The server will not replay Root private-key material."


def log_text(keldrow) -> str:
    log = keldrow.cli_home / "log" / "cli.log"
    return log.read_text() if log.exists() else ""


def environment_of(keldrow) -> dict:
    environment = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   "TERM": "xterm"}
    environment.update(keldrow.env)
    return environment


def gpg_open(tmp_path: Path, backup: Path, passphrase: str) -> dict:
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700, exist_ok=True)
    result = subprocess.run([GPG, "--homedir", str(home), "--batch", "--no-tty", "--pinentry-mode", "loopback",
                             "--passphrase-fd", "0", "--decrypt", str(backup)], input=passphrase.encode(),
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def assert_root_key_only_in_backup(family, *directories):
    der = family.root.certified.key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption())
    pem_body = "".join(family.root.certified.key_pem.splitlines()[1:-1])
    for directory in directories:
        for path in Path(directory).rglob("*"):
            if path.is_file() and path.name != BACKUP:
                data = path.read_bytes()
                assert b"PRIVATE KEY" not in data, path
                assert der not in data, path
                assert pem_body.encode() not in data, path


class Ceremony:
    """One `ca root setup` on a pseudo-terminal, up to the COPIED prompt."""

    def __init__(self, keldrow, out_dir: Path, *extra):
        self.session = PtySession([keldrow_binary(), "ca", "root", "setup", "--out-dir", str(out_dir), *extra],
                                  environment_of(keldrow), str(keldrow.workdir))
        self.session.read_until(b"Type COPIED after making a separate copy: ", timeout=60)
        self.output = self.session.output.decode()
        self.passphrase_file = Path(rows(self.output)["Passphrase File"])

    def answer(self, text: str) -> tuple[int, str]:
        self.session.send(text.encode() + b"\n")
        status = self.session.wait(timeout=60)
        return status, self.session.output.decode()


@pytest.fixture
def signed_in(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    return keldrow


def test_setup_seals_the_root_key_for_gpg_and_completes_after_copied(signed_in, pki_server, tmp_path):
    keldrow = signed_in
    # The passphrase file's row runs as printed whatever the directory holds.
    out_dir = tmp_path / "ceremony" / "it's $HOME `x`"
    ceremony = Ceremony(keldrow, out_dir)
    passphrase_file = ceremony.passphrase_file
    assert passphrase_file.parent == out_dir
    assert re.fullmatch(r"\.keldrow-root-passphrase-.+\.txt", passphrase_file.name)
    assert stat.S_IMODE(passphrase_file.stat().st_mode) == 0o600
    content = passphrase_file.read_bytes()
    assert len(content) == 26 and content.endswith(b"\r\n")
    passphrase = content[:-2].decode("ascii")
    assert re.fullmatch(r"[A-HJ-NP-Za-km-z2-9]{24}", passphrase)
    # The passphrase is handed over only through the file.
    assert passphrase not in ceremony.output
    assert bash_words(rows(ceremony.output)["Read"]) == ["cat", str(passphrase_file)]
    assert "=" * 112 in ceremony.output
    assert pki_server.requests_to("POST", COMPLETE) == []

    status, output = ceremony.answer("  COPIED  ")
    assert status == 0, output
    assert not passphrase_file.exists()
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    family = pki_server.state.family("default", "default")
    assert family.setup_state == "COMPLETED"
    assert "Server application CA setup completed" in output
    shown = rows(output)
    assert shown["Setup State"] == "Completed"
    assert shown["Leaf Issuance Ready"] == "true"
    assert shown["Fingerprint SHA-256"] == family.root.certified.fingerprint
    [setup] = pki_server.requests_to("POST", SETUP)
    [complete] = pki_server.requests_to("POST", COMPLETE)
    assert setup.json()["commonName"] == "keldrow Root CA"
    # The completion names the family version of the setup answer.
    assert complete.json()["expectedVersion"] == setup.answer.json()["familyVersion"]
    assert "rootPrivateKeyPem" in setup.answer.json()
    assert complete.json()["encryptedRootKeyExportAcknowledged"] is True

    payload = gpg_open(tmp_path, out_dir / BACKUP, passphrase)
    assert payload["format"] == "KELDROW_APPLICATION_CA_BACKUP"
    assert payload["origin"] == pki_server.base_url
    assert payload["scope"] == {"team": "default", "environment": "default"}
    assert payload["rootPrivateKeyPem"] == family.root.certified.key_pem
    assert payload["rootFingerprintSha256"] == family.root.certified.fingerprint
    assert_root_key_only_in_backup(family, keldrow.home, keldrow.workdir, out_dir)
    for path in [*keldrow.home.rglob("*"), *out_dir.rglob("*")]:
        assert not path.is_file() or passphrase.encode() not in path.read_bytes(), path


@pytest.mark.parametrize("answer", ["copied", "COPIED.", ""])
def test_anything_but_copied_keeps_the_backup_deletes_the_passphrase_and_sends_no_completion(
        signed_in, pki_server, tmp_path, answer):
    out_dir = tmp_path / "out"
    ceremony = Ceremony(signed_in, out_dir)
    status, output = ceremony.answer(answer)
    assert status == 1, output
    assert "Root setup was not completed because passphrase copy was not confirmed." in output
    assert NOT_COMPLETED in output
    assert not ceremony.passphrase_file.exists()
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    assert pki_server.requests_to("POST", COMPLETE) == []
    assert pki_server.state.family("default", "default").setup_state == "ROOT_KEY_DELIVERY_PENDING"


def test_closed_input_at_the_prompt_deletes_the_passphrase_file(signed_in, pki_server, tmp_path):
    out_dir = tmp_path / "out"
    result = signed_in.run("ca", "root", "setup", "--out-dir", str(out_dir), input="")
    assert result.returncode == 1
    assert "Interactive input was cancelled or closed" in result.stderr
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    assert pki_server.requests_to("POST", COMPLETE) == []


def test_an_existing_backup_stops_the_ceremony_before_the_server_is_asked(signed_in, pki_server, tmp_path):
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / BACKUP).write_text("earlier backup")
    result = signed_in.run("ca", "root", "setup", "--out-dir", str(out_dir), input="COPIED\n")
    assert result.returncode == 1
    assert f"Refusing to overwrite existing Root backup: {out_dir / BACKUP}" in result.stderr
    assert NOT_COMPLETED in result.stdout + result.stderr
    assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]
    assert (out_dir / BACKUP).read_text() == "earlier backup"
    assert pki_server.requests == []


def test_an_out_dir_that_is_a_file_fails_with_the_generic_sentence(signed_in, pki_server, tmp_path):
    target = tmp_path / "file"
    target.write_text("x")
    result = signed_in.run("ca", "root", "setup", "--out-dir", str(target), input="COPIED\n")
    assert result.returncode == 1
    assert "Server Root setup failed could not be completed safely." in result.stderr
    assert NOT_COMPLETED in result.stdout + result.stderr
    assert pki_server.requests == []


@pytest.mark.parametrize("step", ["setup", "complete"])
def test_a_409_prints_the_conflict_warning_and_deletes_the_passphrase_file(signed_in, pki_server, tmp_path, step):
    out_dir = tmp_path / "out"
    if step == "setup":
        pki_server.state.setup_family()
    else:
        pki_server.script("POST", COMPLETE, refusal(409, "CONFLICT", "stale"))
    result = signed_in.run("ca", "root", "setup", "--out-dir", str(out_dir), input="COPIED\n")
    assert result.returncode == 1, result.stdout + result.stderr
    assert ("Root setup was rejected because an application Root family already exists or is being changed; "
            "no new Root was created.") in result.stdout
    shown = rows(result.stdout)
    assert shown["Command"] == "keldrow ca root list"
    assert shown["Correlation ID"]
    assert NOT_COMPLETED not in result.stdout + result.stderr
    if step == "setup":
        # The run made the directory and wrote nothing into it: it is gone again.
        assert not out_dir.exists()
    else:
        assert sorted(p.name for p in out_dir.iterdir()) == [BACKUP]


@pytest.mark.parametrize("refused", ["409", "500"])
@pytest.mark.parametrize("given, existing", [
    ("vault2", None),
    ("kept/made/deeper", "kept"),
    ("kept", "kept"),
])
def test_a_refused_ceremony_takes_away_only_the_directories_it_made(signed_in, pki_server, tmp_path, refused,
                                                                    given, existing):
    if refused == "409":
        pki_server.state.setup_family()
    else:
        pki_server.script("POST", SETUP, refusal(500, "INTERNAL_ERROR", "broken"))
    base = tmp_path / "outputs"
    base.mkdir()
    if existing:
        (base / existing).mkdir()
    result = signed_in.run("ca", "root", "setup", "--out-dir", given + "/", input="COPIED\n", cwd=base)
    assert result.returncode == 1, result.stdout + result.stderr
    assert pki_server.requests_to("POST", SETUP)
    assert sorted(base.rglob("*")) == ([base / existing] if existing else [])


# --- the offline Intermediate flow ---------------------------------------------

def run_setup(keldrow, out_dir: Path) -> tuple[Path, str]:
    """A completed ceremony: the backup and the passphrase copied from its file."""
    ceremony = Ceremony(keldrow, out_dir)
    passphrase = ceremony.passphrase_file.read_bytes()[:-2].decode("ascii")
    status, output = ceremony.answer("COPIED")
    assert status == 0, output
    return out_dir / BACKUP, passphrase


def on_console(keldrow, *args, secret: str | None = None) -> tuple[int, str]:
    session = PtySession([keldrow_binary(), *args], environment_of(keldrow), str(keldrow.workdir))
    if secret is not None:
        session.read_until(b"Root backup passphrase> ", timeout=60)
        session.send(secret.encode() + b"\n")
    status = session.wait(timeout=120)
    return status, session.output.decode(errors="replace")


def openssl(*args) -> str:
    result = subprocess.run([OPENSSL, *map(str, args)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


@pytest.fixture
def ceremony_done(signed_in, pki_server, tmp_path):
    backup, passphrase = run_setup(signed_in, tmp_path / "vault")
    pki_server.clear_requests()
    return backup, passphrase


def create_request(keldrow, *extra) -> tuple[dict, str]:
    result = keldrow.run("ca", "intermediate", "create", "--name", "int-dev", "--subject-dn", "CN=keldrow-int-dev",
                         "--replace-active", *extra)
    assert result.returncode == 0, result.stdout + result.stderr
    return rows(result.stdout), result.stdout


def test_create_writes_a_manifest_whose_csr_openssl_accepts_and_names_the_next_steps(ceremony_done, signed_in,
                                                                                        pki_server):
    keldrow = signed_in
    shown, out = create_request(keldrow)
    request_id = shown["Request ID"]
    manifest = keldrow.workdir / f"intermediate-{request_id}-signing-manifest.json"
    assert shown["File"] == str(manifest)
    raw = manifest.read_bytes()
    assert raw.startswith(b'{\n  "format" : "KELDROW_INTERMEDIATE_SIGNING_MANIFEST",\n  "formatVersion" : 1,\n')
    assert raw.endswith(b'\n}\r\n')
    document = json.loads(raw)
    assert list(document) == ["format", "formatVersion", "requestId", "csrPem"]
    assert document["requestId"] == request_id
    csr = keldrow.workdir / "req.pem"
    csr.write_text(document["csrPem"])
    assert "verify OK" in subprocess.run([OPENSSL, "req", "-verify", "-noout", "-in", str(csr)], capture_output=True,
                                         text=True).stderr
    assert shown["Step1"] == f"keldrow ca intermediate sign --backup <root-backup.asc> --manifest {manifest}"
    assert shown["Subject DN"] == "CN=keldrow-int-dev"
    assert "-----BEGIN CERTIFICATE REQUEST-----" in out

    # An existing manifest is never replaced; the server request exists anyway.
    before = manifest.read_bytes()
    result = keldrow.run("ca", "intermediate", "create", "--name", "int-dev", "--subject-dn", "CN=keldrow-int-dev",
                         "--replace-active", "--manifest-out", str(manifest), "--csr-out", "csr/out.pem")
    assert result.returncode == 1
    assert "The server created Intermediate request " in result.stderr
    assert manifest.read_bytes() == before
    assert (keldrow.workdir / "csr" / "out.pem").read_text().startswith("-----BEGIN CERTIFICATE REQUEST-----")


def test_the_next_steps_of_create_run_as_printed_whatever_the_server_names_and_the_paths_hold(
        ceremony_done, signed_in, pki_server, tmp_path):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    manifest = tmp_path / "my manifests" / "it's $HOME `x`" / "m.json"
    manifest.parent.mkdir(parents=True)
    # A name the server chose that, pasted unquoted, would run a command and end the line early.
    pwned = tmp_path / "PWNED"
    hostile = f"next$(touch {pwned}) ; echo injected #"
    pki_server.script("POST", "/api/v1/cert/intermediates/requests", Answer(extra={"name": hostile}), times=1)
    shown, _ = create_request(keldrow, "--manifest-out", str(tmp_path / "hostile.json"))
    fill = {"<root-backup.asc>": shlex.quote(str(backup)), "<signed-cert.pem>": "CERT", "<chain.pem>": "CHAIN"}
    assert bash_words(shown["Step2"], fill) == [
        "keldrow", "ca", "intermediate", "activate", "--name", hostile, "--request-id", shown["Request ID"],
        "--intermediate-cert", "CERT", "--chain", "CHAIN", "--replace-active"]
    assert not pwned.exists()

    # A manifest path the shell would split and expand: signed and activated as printed.
    shown, _ = create_request(keldrow, "--manifest-out", str(manifest))
    request_id = shown["Request ID"]
    step1 = bash_words(shown["Step1"], fill)
    assert step1 == ["keldrow", "ca", "intermediate", "sign", "--backup", str(backup), "--manifest", str(manifest)]
    status, out = on_console(keldrow, *step1[1:], secret=passphrase)
    assert status == 0, out
    signed = rows(out)
    step2 = bash_words(shown["Step2"], {"<signed-cert.pem>": shlex.quote(signed["Certificate"]),
                                        "<chain.pem>": shlex.quote(signed["Chain"])})
    activated = keldrow.run(*step2[1:])
    assert activated.returncode == 0, activated.stdout + activated.stderr
    assert rows(activated.stdout)["Request ID"] == request_id


def test_sign_from_the_backup_writes_outputs_that_openssl_verifies_and_never_replaces_them(
        ceremony_done, signed_in, pki_server, tmp_path):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    shown, _ = create_request(keldrow)
    request_id = shown["Request ID"]
    manifest = Path(shown["File"])
    pki_server.clear_requests()

    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             str(manifest), secret=passphrase)
    assert status == 0, out
    certificate = keldrow.workdir / f"intermediate-{request_id}.crt.pem"
    chain = keldrow.workdir / f"intermediate-{request_id}.chain.pem"
    shown = rows(out)
    assert shown["Certificate"] == str(certificate)
    assert shown["Chain"] == str(chain)
    assert shown["Activation"] == "not requested; use --upload after review"
    assert passphrase not in out
    # Without --upload the server sees only the Root lookup.
    assert [(r.method, r.path) for r in pki_server.requests] == [("GET", "/api/v1/cert/application-ca/root")]

    family = pki_server.state.family("default", "default")
    assert chain.read_text() == family.root.certified.cert_pem
    assert openssl("verify", "-CAfile", chain, certificate).strip() == f"{certificate}: OK"
    text = openssl("x509", "-in", certificate, "-noout", "-text")
    assert "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0" in text
    assert "X509v3 Key Usage: critical\n                Digital Signature, Certificate Sign, CRL Sign" in text
    assert "Subject: CN = keldrow-int-dev" in text
    fingerprint = openssl("x509", "-in", certificate, "-noout", "-fingerprint", "-sha256")
    assert shown["Fingerprint"] == fingerprint.split("=", 1)[1].strip().replace(":", "").lower()
    dates = openssl("x509", "-in", certificate, "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601")
    start, end = [line.split("=", 1)[1].strip() for line in dates.splitlines()]
    from datetime import datetime
    span = datetime.fromisoformat(end.replace("Z", "+00:00")) - datetime.fromisoformat(start.replace("Z", "+00:00"))
    assert span.total_seconds() == 730 * 86400 + 60

    before = (certificate.read_bytes(), chain.read_bytes())
    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             str(manifest), secret=passphrase)
    assert status == 1, out
    assert "Intermediate signing failed could not be completed safely." in out
    assert (certificate.read_bytes(), chain.read_bytes()) == before
    assert_root_key_only_in_backup(family, keldrow.home, keldrow.workdir, backup.parent)


def test_a_wrong_passphrase_writes_nothing_and_asks_no_server(ceremony_done, signed_in, pki_server):
    keldrow = signed_in
    backup, _ = ceremony_done
    shown, _ = create_request(keldrow)
    pki_server.clear_requests()
    before = sorted(p.name for p in keldrow.workdir.iterdir())
    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             shown["File"], secret="WRONGWRONGWRONGWRONGWRON")
    assert status == 1, out
    assert "Intermediate signing failed could not be completed safely." in out
    assert sorted(p.name for p in keldrow.workdir.iterdir()) == before
    assert pki_server.requests == []


def sign_request(keldrow, backup, passphrase) -> tuple[str, Path, Path]:
    shown, _ = create_request(keldrow)
    request_id = shown["Request ID"]
    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             shown["File"], secret=passphrase)
    assert status == 0, out
    return (request_id, keldrow.workdir / f"intermediate-{request_id}.crt.pem",
            keldrow.workdir / f"intermediate-{request_id}.chain.pem")


def test_activate_makes_the_signed_intermediate_the_active_one(ceremony_done, signed_in, pki_server):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    request_id, certificate, chain = sign_request(keldrow, backup, passphrase)
    initial = pki_server.state.family("default", "default").active_intermediate

    # An active Intermediate is replaced only when asked.
    result = keldrow.run("ca", "intermediate", "activate", "--name", "int-dev", "--request-id", f" {request_id} ",
                         "--intermediate-cert", str(certificate), "--chain", str(chain))
    assert result.returncode == 1
    assert "An active Intermediate already exists;" in result.stderr
    assert pki_server.state.family("default", "default").active_intermediate is initial

    result = keldrow.run("ca", "intermediate", "activate", "--name", "int-dev", "--request-id", f" {request_id} ",
                         "--intermediate-cert", str(certificate), "--chain", str(chain), "--replace-active")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Intermediate activated on server" in result.stdout
    shown = rows(result.stdout)
    assert shown["Request ID"] == request_id
    active = pki_server.state.family("default", "default").active_intermediate
    assert active is not initial and active.request_id == request_id
    assert shown["Issuance ID"] == active.id
    assert shown["Command"] == "keldrow ca intermediate status"


def test_a_chain_of_another_root_is_refused_before_any_upload(ceremony_done, signed_in, pki_server):
    from pkiserver import certs
    keldrow = signed_in
    backup, passphrase = ceremony_done
    request_id, certificate, _ = sign_request(keldrow, backup, passphrase)
    other = keldrow.workdir / "other-chain.pem"
    other.write_text(certs.root_ca("CN=Some Other Root").cert_pem)
    pki_server.clear_requests()
    result = keldrow.run("ca", "intermediate", "activate", "--name", "int-dev", "--request-id", request_id,
                         "--intermediate-cert", str(certificate), "--chain", str(other), "--replace-active")
    assert result.returncode == 1
    assert "The selected signing Root is out of date." in result.stderr
    assert all(r.method == "GET" for r in pki_server.requests)


def test_sign_with_upload_activates_and_stores_the_backup_scope(ceremony_done, signed_in, pki_server):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    shown, _ = create_request(keldrow)
    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             shown["File"], "--upload", "--replace-active", secret=passphrase)
    assert status == 0, out + log_text(keldrow) + str([r.answer.body for r in pki_server.requests])
    assert f"Activated Intermediate request {shown['Request ID']}" in out
    assert rows(out)["Activation"] == "uploaded and activated"
    assert pki_server.state.family("default", "default").active_intermediate.request_id == shown["Request ID"]


def test_setup_creates_signs_and_activates_in_one_run(ceremony_done, signed_in, pki_server, tmp_path):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    status, out = on_console(keldrow, "ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn",
                             "CN=keldrow-int-dev", "--backup", str(backup), "--replace-active", secret=passphrase)
    assert status == 0, out + log_text(keldrow)
    assert "Intermediate setup completed" in out
    directory = keldrow.workdir / "intermediate"
    assert sorted(p.name for p in directory.iterdir()) == ["int-dev-chain.pem", "int-dev-signed.pem",
                                                          "int-dev.csr.pem"]
    assert openssl("verify", "-CAfile", directory / "int-dev-chain.pem",
                   directory / "int-dev-signed.pem").strip().endswith(": OK")
    family = pki_server.state.family("default", "default")
    assert rows(out)["Issuance ID"] == family.active_intermediate.id
    assert_root_key_only_in_backup(family, keldrow.home, keldrow.workdir, backup.parent)

    # A second run makes a new request, then refuses to replace the outputs,
    # and says which request it left pending.
    before = {p.name: p.read_bytes() for p in directory.iterdir() if not p.name.endswith(".csr.pem")}
    status, out = on_console(keldrow, "ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn",
                             "CN=keldrow-int-dev", "--backup", str(backup), "--replace-active", secret=passphrase)
    assert status == 1, out
    pending = family.requests[-1].id
    assert f"The server created Intermediate request {pending}, but it was not signed and activated." in out
    assert (f"Next: Run `keldrow ca intermediate status` to review pending request {pending} before setting up "
            "another one.") in out
    assert "could not be completed safely" not in out
    assert {p.name: p.read_bytes() for p in directory.iterdir() if not p.name.endswith(".csr.pem")} == before


def test_setup_with_a_wrong_passphrase_names_the_request_it_left_pending(ceremony_done, signed_in, pki_server):
    keldrow = signed_in
    backup, _ = ceremony_done
    status, out = on_console(keldrow, "ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn",
                             "CN=keldrow-int-dev", "--backup", str(backup), "--replace-active",
                             secret="not-the-passphrase")
    assert status == 1, out
    [request] = pki_server.state.family("default", "default").requests
    assert f"The server created Intermediate request {request.id}, but it was not signed and activated." in out
    assert "No certificate or lifecycle change was confirmed" not in out
    assert f"review pending request {request.id}" in out
    shown = re.search(r"\[correlationId=([0-9a-f-]{36})\]", out).group(1)
    logged = log_text(keldrow)
    assert request.id in logged[logged.index(f"correlationId={shown}"):]


def test_setup_refuses_an_unfit_name_before_the_server_is_asked(signed_in, pki_server):
    for name in ("Int-dev", "ab"):
        result = signed_in.run("ca", "intermediate", "setup", "--name", name, "--subject-dn", "CN=x", "--backup",
                               "b.asc")
        assert result.returncode == 1
        assert "Invalid intermediate name." in result.stderr
        assert "Next: Rerun with a name such as --name int-dev." in result.stdout
    assert pki_server.requests == []


ACTIVATED_MAYBE = ("No whole answer arrived from the backend after the request was sent, so the server may have "
                   "activated the signed Intermediate.")
INTERMEDIATE_CHECK = "Next: Run `keldrow ca intermediate status` to see whether it did."


def test_an_activation_without_an_answer_says_the_intermediate_may_be_active(ceremony_done, signed_in, pki_server):
    keldrow = signed_in
    backup, passphrase = ceremony_done
    # In one setup run, through sign --upload and by activate.
    pki_server.script("POST", "/api/v1/cert/intermediates/requests/{requestId}/signed", Answer(head_cut_at=0))
    status, out = on_console(keldrow, "ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn",
                             "CN=keldrow-int-dev", "--backup", str(backup), "--replace-active", secret=passphrase)
    assert status == 1, out
    assert ACTIVATED_MAYBE in out and INTERMEDIATE_CHECK in out, out
    assert "Could not connect" not in out
    shown, _ = create_request(keldrow)
    status, out = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(backup), "--manifest",
                             shown["File"], "--upload", "--replace-active", secret=passphrase)
    assert status == 1, out
    assert ACTIVATED_MAYBE in out and INTERMEDIATE_CHECK in out, out
    request_id, certificate, chain = sign_request(keldrow, backup, passphrase)
    result = keldrow.run("ca", "intermediate", "activate", "--name", "int-dev", "--request-id", request_id,
                         "--intermediate-cert", str(certificate), "--chain", str(chain), "--replace-active")
    assert result.returncode == 1, result.stdout + result.stderr
    assert ACTIVATED_MAYBE in result.stderr and INTERMEDIATE_CHECK in result.stdout, result.stdout + result.stderr
    # What the hint says shows it.
    assert keldrow.run("ca", "intermediate", "status").returncode == 0
