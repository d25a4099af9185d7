"""The server application Root end to end: `ca root list` against the local
custody, `ca root download certificate`, and `ca root retire` / `revoke` with
their optimistic versions, against the test PKI server."""

import json
import re
import subprocess
import uuid

import pytest

from pkiserver import ADMIN_PASSWORD, Answer, refusal
from shell_words import bash_words

PASSPHRASE = "correct horse battery"
ROOT = "/api/v1/cert/application-ca/root"


def rows(stdout: str) -> list[tuple[str, str]]:
    out = []
    for line in stdout.splitlines():
        match = re.match(r"^  (\S.*?):\s+(.*)$", line)
        if match:
            out.append((match.group(1), match.group(2)))
    return out


def row(stdout: str, label: str) -> str:
    found = [value for key, value in rows(stdout) if key == label]
    assert found, f"no row {label!r} in:\n{stdout}"
    return found[0]


def sign_in(keldrow, pki_server):
    keldrow.use_server(pki_server)
    path = keldrow.workdir / "password.txt"
    path.write_text(ADMIN_PASSWORD + "\n")
    path.chmod(0o600)
    result = keldrow.run("auth", "password", "--username", "admin", "--password-file", str(path), input="y\n")
    assert result.returncode == 0, result.stderr
    path.unlink()
    pki_server.clear_requests()


def log_text(keldrow) -> str:
    log = keldrow.cli_home / "log" / "cli.log"
    return log.read_text() if log.exists() else ""


def import_local(keldrow, certified, name):
    cert = keldrow.workdir / f"{name}.crt"
    key = keldrow.workdir / f"{name}.key"
    cert.write_text(certified.cert_pem)
    key.write_text(certified.key_pem)
    result = keldrow.run("ca", "root", "import", "--name", name, "--root-cert", str(cert), "--root-key", str(key),
                         "--passphrase", PASSPHRASE)
    assert result.returncode == 0, result.stdout + result.stderr


def sent_bodies(pki_server, method, path):
    return [json.loads(r.body) for r in pki_server.requests_to(method, path)]


@pytest.fixture
def family(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    return pki_server.state.setup_family()


# --- ca root list -------------------------------------------------------------

def test_list_labels_each_local_root_and_names_the_matching_one_as_next_action(keldrow, pki_server, family):
    from pkiserver import certs
    import_local(keldrow, certs.root_ca("Unrelated Root"), "other-root")
    import_local(keldrow, family.root.certified, "server-root")

    result = keldrow.run("ca", "root", "list")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert row(out, "Issuance ID") == family.root.id
    assert row(out, "Authority") == "Server"
    relationships = [value for key, value in rows(out) if key == "Relationship"]
    assert len(relationships) == 2
    assert "DIFFERS from server Root" in relationships[0]
    assert relationships[1] == "Matches server Root; local private-key custody available"
    assert "Multiple local Root records exist for this scope" in row(out, "Custody")
    assert row(out, "Effective Root") == "Server Root; local records are custody only"
    assert row(out, "Classification") == "Inspect"
    assert bash_words(row(out, "Command")) == ["keldrow", "ca", "root", "show", "--name", "server-root"]


def test_list_with_only_differing_custody_suggests_importing_the_matching_root(keldrow, pki_server, family):
    from pkiserver import certs
    import_local(keldrow, certs.root_ca("Unrelated Root"), "other-root")
    result = keldrow.run("ca", "root", "list")
    assert row(result.stdout, "Classification") == "Import matching custody"


def test_list_without_local_custody_suggests_the_download(keldrow, pki_server, family):
    result = keldrow.run("ca", "root", "list")
    assert row(result.stdout, "Status") == "None"
    assert row(result.stdout, "Classification") == "Download public material"


def test_list_without_a_session_still_lists_the_custody_and_takes_no_action(keldrow, pki_server):
    from pkiserver import certs
    keldrow.use_server(pki_server)
    import_local(keldrow, certs.root_ca("Local Root"), "local-root")
    result = keldrow.run("ca", "root", "list")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "No usable authentication session is available to confirm server Root authority." in out
    assert "keldrow auth device" in row(out, "Reason")
    assert "Next: authenticate with `keldrow auth device` or `keldrow auth password`" in out
    assert "Server Root unavailable; local custody is not authoritative" in row(out, "Relationship")
    assert "Server Root was not confirmed" in row(out, "Authority")
    assert row(out, "Classification") == "No action"
    assert row(out, "Reason") != row(out, "Classification")
    assert [v for k, v in rows(out) if k == "Reason"][-1] == "server Root authority was not confirmed"
    assert result.stderr == ""


@pytest.mark.parametrize("status, warning, hint", [
    (401, "Authentication was rejected, so server Root authority could not be confirmed.", True),
    (403, "The authenticated account is not authorized to view server Root authority.", True),
    (404, "No server Root is configured for this scope.", False),
    (500, "Server Root authority could not be confirmed.", False),
])
def test_list_explains_a_refused_root_read(keldrow, pki_server, family, status, warning, hint):
    pki_server.script("GET", ROOT, refusal(status, "NOPE", "refused"))
    result = keldrow.run("ca", "root", "list")
    assert result.returncode == 0, result.stderr
    assert warning in result.stdout
    assert ("Next: " in result.stdout) == hint
    assert row(result.stdout, "Classification") == "No action"


# --- ca root download certificate -------------------------------------------

def test_download_writes_the_root_that_openssl_verifies_and_refuses_to_overwrite(keldrow, pki_server, family):
    out_dir = keldrow.workdir / "public"
    result = keldrow.run("ca", "root", "download", "certificate", "--out-dir", str(out_dir))
    assert result.returncode == 0, result.stderr
    target = out_dir / "application-root-ca.pem"
    assert row(result.stdout, "Path") == str(target)
    assert row(result.stdout, "Write Mode") == "Created without overwrite"
    assert row(result.stdout, "Private Key") == "Not downloaded; this command handles public material only"
    assert bash_words(row(result.stdout, "Inspect")) == ["openssl", "x509", "-in", str(target), "-noout", "-subject",
                                                         "-issuer", "-fingerprint", "-sha256"]
    assert target.read_text() == family.root.certified.cert_pem
    verified = subprocess.run(["openssl", "verify", "-CAfile", str(target), str(target)], capture_output=True,
                              text=True)
    assert verified.returncode == 0, verified.stderr

    target.write_text("kept\n")
    again = keldrow.run("ca", "root", "download", "certificate", "--out-dir", str(out_dir))
    assert again.returncode == 1
    assert "Refusing to overwrite existing public material: " in again.stderr
    assert target.read_text() == "kept\n"

    forced = keldrow.run("ca", "root", "download", "certificate", "--out-dir", str(out_dir), "--force")
    assert forced.returncode == 0, forced.stderr
    assert row(forced.stdout, "Write Mode") == "Replaced only after explicit --force"
    assert target.read_text() == family.root.certified.cert_pem


def test_download_refuses_an_answer_holding_a_private_key(keldrow, pki_server, family):
    pki_server.script("GET", ROOT + "/certificate",
                      Answer(body=family.root.certified.cert_pem + family.root.certified.key_pem,
                             content_type="application/x-pem-file"))
    result = keldrow.run("ca", "root", "download", "certificate")
    assert result.returncode == 1
    assert "Server response was not public PEM certificate material" in result.stderr
    assert list(keldrow.workdir.iterdir()) == []


def test_download_group_alone_prints_its_usage(keldrow):
    result = keldrow.run("ca", "root", "download")
    assert result.returncode == 0
    assert "Use: keldrow ca root download certificate" in result.stdout


# --- ca root retire / revoke --------------------------------------------------

@pytest.mark.parametrize("verb, time_row, success, state_field", [
    ("retire", "Retired At", "Server application Root retired", "retired_at"),
    ("revoke", "Revoked At", "Server application Root revoked", "revoked_at"),
])
def test_lifecycle_change_sends_the_versions_just_read(keldrow, pki_server, family, verb, time_row, success,
                                                       state_field):
    root_version, family_version = family.root.version, family.version
    # The confirmation is compared as a UUID value, so its letter case does not matter.
    result = keldrow.run("ca", "root", verb, "--root-id", family.root.id, "--confirm", family.root.id.upper())
    assert result.returncode == 0, result.stderr
    assert success in result.stdout
    assert row(result.stdout, "Issuance ID") == family.root.id
    assert row(result.stdout, "Family Status") == "Retired"
    assert row(result.stdout, time_row) != "<none>"
    assert getattr(family.root, state_field) is not None
    body = sent_bodies(pki_server, "POST", f"{ROOT}/{verb}")[0]
    assert (body["expectedVersion"], body["expectedFamilyVersion"]) == (root_version, family_version)
    assert body["scope"] == {"team": "default", "environment": "default"}
    if verb == "retire":
        assert row(result.stdout, "Expected Version") == str(root_version)
        assert body["reason"] == "operator requested planned retirement"
    else:
        assert body["reason"] == "operator requested revocation"


@pytest.mark.parametrize("verb, warning", [
    ("retire", "Root retirement was rejected because server state changed; no Root was retired."),
    ("revoke", "Root revocation was rejected because server state changed; no Root was revoked."),
])
def test_a_stale_version_is_a_conflict_warning_and_changes_nothing(keldrow, pki_server, family, verb, warning):
    # The read answers with a version the server has already moved past.
    pki_server.script("GET", ROOT, Answer(extra={"version": family.root.version + 5}))
    before = (family.root.version, family.version, family.status)
    result = keldrow.run("ca", "root", verb, "--root-id", family.root.id, "--confirm", family.root.id)
    assert result.returncode == 1
    assert result.stderr == ""
    assert warning in result.stdout
    posted = pki_server.requests_to("POST", f"{ROOT}/{verb}")
    assert len(posted) == 1 and posted[0].answer.status == 409
    assert row(result.stdout, "Correlation ID") == posted[0].correlation_id
    assert row(result.stdout, "Command") == "keldrow ca status"
    assert (family.root.version, family.version, family.status) == before
    assert family.root.retired_at is None and family.root.revoked_at is None
    assert f"server application Root {'retirement' if verb == 'retire' else 'revocation'} conflict: " \
           f"correlationId={posted[0].correlation_id}" in log_text(keldrow)


def test_a_401_on_the_change_is_retried_once_with_versions_read_again(keldrow, pki_server, family):
    pki_server.script("GET", ROOT, Answer(extra={"version": family.root.version + 5}), times=1)
    pki_server.script("POST", ROOT + "/retire", refusal(401, "UNAUTHORIZED", "expired"), times=1)
    result = keldrow.run("ca", "root", "retire", "--root-id", family.root.id, "--confirm", family.root.id)
    assert result.returncode == 0, result.stdout + result.stderr
    calls = [(r.method, r.path) for r in pki_server.requests]
    assert calls == [("GET", ROOT), ("POST", ROOT + "/retire"), ("POST", "/api/v1/auth/refresh"),
                     ("GET", ROOT), ("POST", ROOT + "/retire")]
    first, second = sent_bodies(pki_server, "POST", ROOT + "/retire")
    assert first["expectedVersion"] == 5
    assert second["expectedVersion"] == 0
    assert family.root.retired_at is not None


def test_a_mismatched_confirmation_or_another_root_sends_no_change(keldrow, pki_server, family):
    other = str(uuid.uuid4())
    mismatch = keldrow.run("ca", "root", "retire", "--root-id", family.root.id, "--confirm", other)
    assert mismatch.returncode == 1
    assert "Lifecycle warning: planned Root CA rotation" in mismatch.stdout
    assert mismatch.stderr.startswith("❌ Root retirement failed could not be completed safely.") or \
        "Root retirement failed could not be completed safely." in mismatch.stderr
    assert pki_server.requests == []

    foreign = keldrow.run("ca", "root", "revoke", "--root-id", other, "--confirm", other)
    assert foreign.returncode == 1
    assert "Root revocation failed could not be completed safely." in foreign.stderr
    assert [(r.method, r.path) for r in pki_server.requests] == [("GET", ROOT)]
    assert "server Root ID does not match --root-id" in log_text(keldrow)
    assert family.root.revoked_at is None


def test_a_root_id_that_is_no_uuid_is_a_usage_error(keldrow, pki_server, family):
    result = keldrow.run("ca", "root", "retire", "--root-id", "not-a-uuid", "--confirm", "not-a-uuid")
    assert result.returncode == 2
    assert pki_server.requests == []


def test_list_with_unreadable_custody_keeps_the_server_root_and_takes_no_action(keldrow, pki_server, family):
    result = keldrow.run("ca", "root", "list", "--storage-implementation", "no-such-store")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "Local Root custody could not be read; server Root remains authoritative." in out
    assert row(out, "Effective Root") == "Server Root; local records are custody only"
    # Only the server section's own row: no warning that the custody lacks authority.
    assert [value for key, value in rows(out) if key == "Authority"] == ["Server"]
    assert row(out, "Classification") == "No action"
    assert [v for k, v in rows(out) if k == "Reason"][-1] == "local Root custody could not be read"
