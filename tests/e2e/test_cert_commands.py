"""The `cert` commands of the real binary against the test PKI server: leaf
issuance and the unpacking of its artifact archive (honest archives made with
zipfile, hostile ones crafted byte by byte), listing, detail, public downloads,
re-download, revocation with the local purge, the audit listing, and the
inspection of certificate files, checked against openssl and unzip."""

import json
import os
import re
from pathlib import Path
import stat
import subprocess
import uuid

import pytest

from output_rows import rows
from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, Answer
from pkiserver.leaves import ARCHIVE_LIMIT, hostile_archives, padded_archive, zip_archive

GENERATE = ("POST", "/api/v1/cert/leaves/generate")
PRODUCT_UUID = "73a58a12-18b9-4525-89c1-8f7756666f0e"
PRODUCT_OID = "2.25." + str(uuid.UUID(PRODUCT_UUID).int)
GENERIC = "could not be completed safely"


@pytest.fixture
def cli(keldrow, pki_server):
    """The binary signed in to a server whose default scope can issue leaves: the
    session and verifier key are stored in the binary's home by a real sign-in."""
    keldrow.use_server(pki_server)
    pki_server.state.setup_family()
    keldrow.cli_home.mkdir(parents=True, exist_ok=True)
    probe = [os.environ["KELDROW_CLIENT_PROBE"], "session", "enrol", pki_server.base_url, "--home",
             str(keldrow.cli_home), "--arg", f"username={ADMIN_USERNAME}", "--arg", f"password={ADMIN_PASSWORD}"]
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", **pki_server.env}
    result = subprocess.run(probe, capture_output=True, text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    pki_server.clear_requests()
    keldrow.server = pki_server
    return keldrow


def mode(path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


def log_text(cli) -> str:
    return (cli.cli_home / "log" / "cli.log").read_text(encoding="utf-8")


def openssl(*args, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(["openssl", *args], capture_output=True, text=True, **kwargs)


def generate(cli, out, *extra):
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out), *extra)
    assert result.returncode == 0, result.stderr
    assert "Leaf artifacts downloaded" in result.stdout, result.stdout + result.stderr
    shown = rows(result.stdout)
    for directory in Path(out).iterdir():
        for private in ("leaf-key.pem", "localhost.p12.password"):
            if (directory / private).is_file():
                text = (directory / private).read_text()
                if private.endswith(".password") and "--show-generated-password" in extra:
                    cli.printed_by_design(text)
                else:
                    cli.secret(text)
    return shown, result


def test_generate_unpacks_the_artifacts_owner_only_and_they_work_with_openssl(cli, tmp_path):
    out = tmp_path / "out"
    shown, _ = generate(cli, out, "--name", "Web front", "--san", "DNS=localhost", "--san", "ip=127.0.0.1")
    sent = json.loads(cli.server.requests_to(*GENERATE)[0].body)
    assert sent["sans"] == [{"type": "DNS", "value": "localhost"}, {"type": "IP", "value": "127.0.0.1"}]
    assert sent["algorithm"] == "ecdsa-p256" and sent["keyMode"] == "GENERATE" and sent["outputProfile"] == "BOTH"
    assert re.fullmatch(r"[A-Za-z0-9_-]{32}", sent["pkcs12Password"])

    issuance = shown["Issuance ID"]
    directory = out / f"leaf-web-front-{issuance}"
    assert shown["Directory"] == str(directory)
    assert sorted(os.listdir(out)) == [directory.name]  # no staging directory left
    assert sorted(os.listdir(directory)) == ["leaf-artifacts.zip", "leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem",
                                             "localhost.p12", "localhost.p12.password", "manifest.json"]
    for private in ("leaf-key.pem", "localhost.p12", "localhost.p12.password", "leaf-artifacts.zip"):
        assert mode(directory / private) == 0o600, private
    for public in ("leaf-cert.pem", "manifest.json"):
        assert mode(directory / public) & 0o044, public
    password = (directory / "localhost.p12.password").read_bytes()
    assert password == sent["pkcs12Password"].encode() and b"\n" not in password
    assert shown["Pkcs12 Password File"] == str(directory / "localhost.p12.password")
    assert json.loads((directory / "manifest.json").read_text())["issuanceId"] == issuance

    opened = openssl("pkcs12", "-in", str(directory / "localhost.p12"), "-passin",
                     f"file:{directory / 'localhost.p12.password'}", "-nokeys")
    assert opened.returncode == 0, opened.stderr
    assert (directory / "leaf-cert.pem").read_text().strip() in opened.stdout
    chain = directory / "leaf-chain.pem"
    verified = openssl("verify", "-CAfile", str(chain), "-untrusted", str(chain), str(directory / "leaf-cert.pem"))
    assert verified.returncode == 0, verified.stderr
    for member in ("leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem", "localhost.p12", "manifest.json"):
        unzipped = subprocess.run(["unzip", "-p", str(directory / "leaf-artifacts.zip"),
                                   f"{directory.name}/{member}"], capture_output=True, check=True).stdout
        assert unzipped == (directory / member).read_bytes(), member


def test_the_password_is_never_shown_unless_asked_and_pem_only_needs_none(cli, tmp_path):
    shown, result = generate(cli, tmp_path / "a", "--show-generated-password")
    password = (tmp_path / "a" / os.listdir(tmp_path / "a")[0] / "localhost.p12.password").read_text()
    assert "Generated PKCS#12 password (save it now; it will not be shown again):" in result.stdout
    assert password in result.stdout
    assert password not in log_text(cli)

    shown, result = generate(cli, tmp_path / "b")
    password = (tmp_path / "b" / os.listdir(tmp_path / "b")[0] / "localhost.p12.password").read_text()
    assert password not in result.stdout

    result = cli.run("cert", "generate", "--output-profile", " pem_only ", "--out-dir", str(tmp_path / "c"))
    assert "Leaf artifacts downloaded" in result.stdout, result.stderr
    sent = json.loads(cli.server.requests_to(*GENERATE)[-1].body)
    assert sent["pkcs12Password"] is None and sent["outputProfile"] == "PEM_ONLY"
    shown = rows(result.stdout)
    assert "Pkcs12" not in shown and "Pkcs12 Password File" not in shown and "Private Key" in shown


@pytest.mark.parametrize("args, logged", [
    (["--show-generated-password"], "--show-generated-password requires --generate-password"),
    (["--generate-password", "--output-profile", "PEM_ONLY"],
     "--generate-password and --show-generated-password require BOTH or PKCS12_ONLY output"),
    (["--generate-password", "--output-profile", "none"], "--output-profile must be BOTH, PKCS12_ONLY, or PEM_ONLY"),
    (["--generate-password", "--san", "DNS"], "--san must use TYPE=value with TYPE DNS or IP"),
    (["--generate-password", "--san", "URI=x"], "SAN type must be DNS or IP"),
    (["--generate-password", "--algorithm", "dsa"], "Unsupported certificate key algorithm: dsa"),
    ([], "Secure password input is unavailable"),  # a typed password needs a console
])
def test_option_errors_are_refused_before_the_server_is_asked(cli, tmp_path, args, logged):
    result = cli.run("cert", "generate", "--out-dir", str(tmp_path / "out"), *args)
    assert "Leaf generation failed" in result.stderr or logged in result.stderr, result.stderr
    assert logged in log_text(cli) or logged in result.stderr
    assert cli.server.requests_to(*GENERATE) == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("kind", sorted(hostile_archives()))
def test_hostile_archives_are_refused_and_leave_nothing_behind(cli, tmp_path, kind):
    archive = hostile_archives()[kind]
    cli.server.script(*GENERATE, Answer(status=201, body=archive, content_type="application/zip",
                                        headers={"X-Keldrow-Issuance-Id": str(uuid.uuid4())}))
    out = tmp_path / "out"
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert "Leaf generation failed" + " " + GENERIC in result.stderr, result.stdout + result.stderr
    assert "Leaf artifacts downloaded" not in result.stdout
    assert os.listdir(out) == []  # the output directory itself stays, empty
    assert sorted(os.listdir(tmp_path)) == ["home", "out", "work"]
    assert not os.path.exists("/tmp/keldrow-e2e-escaped.txt")
    assert re.search(r"leaf artifact ZIP|Unable to extract leaf artifact ZIP", log_text(cli))


@pytest.mark.parametrize("answer, logged", [
    (Answer(status=201, body=b"PK", headers={"X-Keldrow-Issuance-Id": None}),
     "Keldrow leaf response was missing its issuance identifier."),
    (Answer(status=201, body=b"PK", headers={"X-Keldrow-Issuance-Id": "not-a-uuid"}),
     "Keldrow leaf response contained an invalid issuance identifier."),
    (Answer(status=201, body=b"", headers={"X-Keldrow-Issuance-Id": str(uuid.uuid4())}),
     "Keldrow leaf response contained an invalid issuance identifier."),
])
def test_unusable_issuance_answers_write_nothing(cli, tmp_path, answer, logged):
    cli.server.script(*GENERATE, answer)
    out = tmp_path / "out"
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert "Leaf generation failed" in result.stderr or logged in result.stderr, result.stderr
    assert logged in log_text(cli) or logged in result.stderr
    assert not out.exists() or os.listdir(out) == []


def test_archive_size_limit_is_inclusive_and_odd_layouts_get_a_client_name(cli, tmp_path):
    cases = [
        (padded_archive(ARCHIVE_LIMIT), "leaf-padded"),
        (zip_archive({"leaf-cert.pem": b"C", "leaf-key.pem": b"K"}), None),
        (b"no member header here at all", None),
    ]
    for index, (archive, name) in enumerate(cases):
        cli.server.script(*GENERATE, Answer(status=201, body=archive, headers={"X-Keldrow-Issuance-Id":
                                                                                  str(uuid.uuid4())}), times=1)
        out = tmp_path / f"out-{index}"
        shown, _ = generate(cli, out)
        published = os.listdir(out)
        assert len(published) == 1
        if name:
            assert published == [name]
        else:
            assert re.fullmatch(r"leaf-localhost-[0-9a-f-]{36}", published[0])
        # No PKCS#12 in the archive: no password file either.
        assert "localhost.p12.password" not in os.listdir(out / published[0])
        assert "Pkcs12 Password File" not in shown


def test_list_show_and_public_downloads(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "art")
    issuance = shown["Issuance ID"]
    leaf = cli.server.state.leaves("default", "default")[0]

    listed = cli.run("cert", "list")
    assert "Leaf inventory" in listed.stdout, listed.stderr
    table = rows(listed.stdout)
    assert (table["Count"], table["Active"], table["Expired"], table["Revoked"]) == ("1", "1", "0", "0")
    assert table["Issuance ID"] == issuance and table["Sans"] == "DNS=localhost"
    assert table["Fingerprint (Machine)"] == leaf.certified.fingerprint

    detail = cli.run("cert", "show", "--issuance-id", issuance.upper())
    assert "Leaf certificate detail" in detail.stdout, detail.stderr
    assert rows(detail.stdout)["ID"] == leaf.id

    missing = cli.run("cert", "show", "--issuance-id", str(uuid.uuid4()))
    assert "was not found in the selected scope." in missing.stderr
    assert "Next: Run `keldrow cert list` to inspect certificates in the selected scope." in missing.stdout

    out = tmp_path / "public"
    for kind, suffix in (("certificate", ".crt.pem"), ("chain", ".chain.pem")):
        first = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out))
        assert rows(first.stdout)["Write Mode"] == "created without overwrite", first.stderr
        target = out / f"leaf-{issuance}{suffix}"
        assert target.read_text() == (leaf.certified.cert_pem if kind == "certificate" else leaf.certified.chain_pem)
        again = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out))
        assert "Refusing to overwrite existing public material" in again.stderr
        forced = cli.run("cert", "download", kind, "--issuance-id", issuance, "--out-dir", str(out), "--force")
        assert rows(forced.stdout)["Write Mode"] == "replaced only after explicit --force"
    assert sorted(os.listdir(out)) == [f"leaf-{issuance}.chain.pem", f"leaf-{issuance}.crt.pem"]


def test_artifact_download_again_into_a_new_directory_only(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "first")
    issuance = shown["Issuance ID"]
    out = tmp_path / "again"
    result = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", str(out))
    assert "Leaf artifacts downloaded" in result.stdout, result.stderr
    again = rows(result.stdout)
    assert again["Issuance ID"] == issuance and "Certificate" not in again
    directory = out / os.listdir(out)[0]
    assert mode(directory / "leaf-artifacts.zip") == 0o600
    assert mode(directory / "localhost.p12.password") == 0o600

    second = cli.run("cert", "artifact", "--issuance-id", issuance, "--generate-password", "--out-dir", str(out))
    assert "Leaf artifact download failed" in second.stderr
    assert "leaf artifact output directory already exists: " + str(directory) in log_text(cli)
    assert os.listdir(out) == [directory.name]

    unknown = cli.run("cert", "artifact", "--issuance-id", str(uuid.uuid4()), "--generate-password")
    assert "was not found in the selected scope." in unknown.stderr
    assert cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/artifact")


def test_revoke_with_purge_removes_the_directory_and_the_audit_lists_it(cli, tmp_path):
    out = tmp_path / "out"
    shown, _ = generate(cli, out)
    issuance = shown["Issuance ID"]
    unrelated, _ = generate(cli, out)

    mismatch = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", str(uuid.uuid4()))
    assert "Leaf revocation failed" in mismatch.stderr
    assert "--confirm must match --issuance-id" in log_text(cli)

    result = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance.upper(), "--purge-local",
                     "--out-dir", str(out), "--reason", "key exposed")
    assert "Leaf certificate revoked" in result.stdout, result.stderr
    revoked = rows(result.stdout)
    assert revoked["Status"] == "Revoked"
    assert revoked["Local Artifacts"].startswith("Purged: " + str(out / "leaf-local-development-certificate-"))
    assert os.listdir(out) == [f"leaf-local-development-certificate-{unrelated['Issuance ID']}"]
    sent = json.loads(cli.server.requests_to("POST", f"/api/v1/cert/leaves/{issuance}/revoke")[0].body)
    assert sent == {"expectedVersion": 0, "reason": "key exposed"}

    again = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance)
    assert "Leaf revocation was rejected because server state changed; no certificate was revoked." in again.stdout
    assert rows(again.stdout)["Command"] == "keldrow cert list"

    audit = cli.run("cert", "revocations", "--limit", "100")
    assert "Certificate revocation audit" in audit.stdout, audit.stderr
    assert "LEAF_CERTIFICATE_REVOKED" in audit.stdout
    assert issuance in audit.stdout
    assert cli.server.requests_to("GET", "/api/v1/cert/audit/revocations")[-1].query_params["limit"] == "100"

    refused = cli.run("cert", "revocations", "--limit", "0")
    assert "Certificate revocation listing failed" in refused.stderr
    assert "--limit must be between 1 and 100" in log_text(cli)


def test_a_purge_that_cannot_complete_is_a_warning_after_the_revocation(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    issuance = shown["Issuance ID"]
    missing = tmp_path / "nowhere"
    result = cli.run("cert", "revoke", "--issuance-id", issuance, "--confirm", issuance, "--purge-local",
                     "--out-dir", str(missing))
    assert "Leaf certificate revoked" in result.stdout
    assert ("Certificate revocation succeeded, but local artifacts were not purged: local artifact parent "
            f"directory does not exist: {missing}") in result.stdout
    assert cli.server.state.find_leaf(issuance)[1].status == "REVOKED"


def test_inspect_agrees_with_openssl(cli, tmp_path):
    shown, _ = generate(cli, tmp_path / "out")
    directory = tmp_path / "out" / os.listdir(tmp_path / "out")[0]
    pem = directory / "leaf-cert.pem"
    der = tmp_path / "leaf.der"
    subprocess.run(["openssl", "x509", "-in", str(pem), "-outform", "DER", "-out", str(der)], check=True)
    facts = openssl("x509", "-in", str(pem), "-noout", "-fingerprint", "-sha256", "-dates").stdout

    result = cli.run("cert", "inspect", "--certificate", str(pem))
    assert "Certificate inspection complete" in result.stdout, result.stderr
    inspected = rows(result.stdout)
    fingerprint = re.search(r"Fingerprint=([0-9A-F:]+)", facts).group(1).replace(":", "").lower()
    assert inspected["Fingerprint"] == fingerprint
    assert inspected["Keldrow"] == "false" and "Marker" not in inspected
    assert inspected["Subject"] == "CN=localhost"
    not_after = re.search(r"notAfter=(.*)", facts).group(1)
    assert subprocess.run(["date", "-u", "-d", not_after, "+%-d %B %Y, %H:%M UTC"], capture_output=True,
                          text=True).stdout.strip() == inspected["Valid Until"]
    assert "Next: Add `--keldrow` to require the Keldrow marker in automation." in result.stdout
    assert cli.run("cert", "inspect", "--certificate", str(der)).stdout == result.stdout

    refused = cli.run("cert", "inspect", "--certificate", str(pem), "--keldrow")
    assert "Certificate does not contain the exact signed Keldrow marker" in refused.stderr
    assert "Certificate inspection complete" not in refused.stdout

    # The identity OID's 128-bit arc is beyond python3-cryptography; openssl writes it.
    for name, subject, extension in (("marked", "/CN=Marked, Root", f"{PRODUCT_OID}=DER:0C:07:4B:65:6C:64:72:6F:77"),
                                     ("other", "/CN=Other word", f"{PRODUCT_OID}=DER:0C:07:4B:65:6C:64:72:6F:78")):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", str(tmp_path / f"{name}.key"), "-out", str(tmp_path / f"{name}.pem"), "-subj",
                        subject, "-days", "2", "-addext", extension], check=True, capture_output=True)
    result = cli.run("cert", "inspect", "--certificate", str(tmp_path / "marked.pem"), "--keldrow")
    inspected = rows(result.stdout)
    assert inspected["Keldrow"] == "true" and inspected["Marker"] == "Keldrow", result.stderr
    assert inspected["Marker Oid"] == PRODUCT_OID and len(PRODUCT_OID) == 44
    assert inspected["Subject"] == "CN=Marked\\, Root"
    assert "Next: Use this verified certificate with the intended trust-store command." in result.stdout
    assert rows(cli.run("cert", "inspect", "--certificate", str(tmp_path / "other.pem")).stdout)["Keldrow"] == "false"

    for bad in (directory / "leaf-chain.pem", tmp_path / "missing.pem", tmp_path):
        result = cli.run("cert", "inspect", "--certificate", str(bad))
        assert "Certificate inspection failed " + GENERIC in result.stderr, bad
    assert "Certificate file does not exist: " + str(tmp_path / "missing.pem") in log_text(cli)
    assert "Unable to read certificate: " + str(directory / "leaf-chain.pem") in log_text(cli)


def test_cert_alone_names_its_commands(keldrow):
    result = keldrow.run("cert")
    assert result.returncode == 0
    assert result.stdout.strip().endswith("Use: keldrow cert generate|inspect|list|show|download|artifact|revoke|"
                                          "revocations")
    result = keldrow.run("cert", "download")
    assert "Use: keldrow cert download certificate|chain --issuance-id <issuance-id>" in result.stdout
    assert keldrow.run("cert", "show", "--issuance-id", "not-a-uuid").returncode == 2
