"""The server's Intermediates end to end: `ca intermediate status`, the public
downloads and `retire` / `revoke` with their optimistic versions, against the
test PKI server."""

import datetime
import json
import re
import subprocess
import uuid

import pytest

from pkiserver import Answer, certs
from pkiserver.cas import Intermediate
from test_ca_server_root import log_text, row, rows, sign_in

CURRENT = "/api/v1/cert/intermediates/current"
PENDING = "/api/v1/cert/intermediates/requests"
SIGN = "keldrow ca intermediate sign --backup <root-backup.asc> --manifest <signing-manifest.json>"
CREATE = "keldrow ca intermediate create --name <name> --subject-dn <dn>"


@pytest.fixture
def family(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    return pki_server.state.setup_family()


def pending_request(pki_server, family, *, expires_in):
    request = pki_server.state.create_intermediate_request(family.team, family.environment, "next", "ecdsa-p256",
                                                           "CN=Next Intermediate")
    request.expires_at = datetime.datetime.now(datetime.timezone.utc) + expires_in
    return request


def second_intermediate(family):
    """Retires the first Intermediate and activates a new one, as a rotation would."""
    first = family.intermediates[0]
    first.status, first.retired_at, first.retire_reason = "RETIRED", datetime.datetime.now(datetime.timezone.utc), \
        "rotation"
    first.version += 1
    family.version += 1
    family.intermediates.append(Intermediate("second", certs.intermediate_ca(family.root.certified, "Second")))
    return first, family.intermediates[1]


# --- the groups ---------------------------------------------------------------

@pytest.mark.parametrize("args, usage", [
    (("ca", "intermediate"), "Use: keldrow ca intermediate status|create|sign|setup|activate|retire|revoke"),
    (("ca", "intermediate", "download"), "Use: keldrow ca intermediate download certificate|chain"),
])
def test_a_group_alone_prints_its_usage(keldrow, args, usage):
    result = keldrow.run(*args)
    assert result.returncode == 0
    assert result.stdout.strip().endswith(usage)


# --- ca intermediate status ---------------------------------------------------

def test_status_of_an_active_intermediate_without_requests_shows_no_history(keldrow, pki_server, family):
    active = family.intermediates[0]
    result = keldrow.run("ca", "intermediate", "status")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert row(out, "Issuance ID") == active.id
    assert row(out, "Status") == "Active"
    assert row(out, "Fingerprint (Machine)") == active.certified.fingerprint
    assert row(out, "Version") == str(active.version)
    assert row(out, "Count") == "0"
    assert row(out, "Action") == "None — active intermediate is already configured"
    assert "Lifecycle history" not in out


def test_status_with_an_expired_request_warns_and_lists_the_history(keldrow, pki_server, family):
    first, second = second_intermediate(family)
    request = pending_request(pki_server, family, expires_in=-datetime.timedelta(seconds=1))
    result = keldrow.run("ca", "intermediate", "status")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert row(out, "Warning").endswith(f"Request {request.id} is expired and no longer valid")
    assert row(out, "Request ID") == request.id
    assert out.index("Request " + request.id) < out.index("Lifecycle history")
    counts = [value for key, value in rows(out) if key == "Count"]
    assert counts == ["1", "2"]
    issued = [value for key, value in rows(out) if key == "Issuance ID"]
    assert issued == [second.id, first.id, second.id]
    assert "rotation" in [value for key, value in rows(out) if key == "Retire Reason"]
    assert [value for key, value in rows(out) if key == "Signed Leaf Count"] == ["0", "0"]
    assert row(out, "Action") == "None — active intermediate remains configured"


def test_a_local_failure_after_create_names_the_pending_request_that_status_shows(keldrow, pki_server, family):
    taken = keldrow.workdir / "taken.json"
    taken.write_text("{}")
    result = keldrow.run("ca", "intermediate", "create", "--name", "next", "--subject-dn", "CN=Next Intermediate",
                         "--replace-active", "--manifest-out", str(taken))
    assert result.returncode == 1
    [request] = family.requests
    assert (f"The server created Intermediate request {request.id}, but its signing manifest was not written."
            in result.stderr), result.stdout + result.stderr
    assert "No certificate or lifecycle change was confirmed" not in result.stderr
    assert (f"Next: Run `keldrow ca intermediate status` to review pending request {request.id} before creating "
            "another one.") in result.stdout
    assert taken.read_text() == "{}"
    shown = re.search(r"\[correlationId=([0-9a-f-]{36})\]", result.stderr).group(1)
    logged = log_text(keldrow)
    failed = logged[logged.index(f"correlationId={shown}"):]
    assert request.id in failed and f"Refusing to overwrite existing signing manifest: {taken}" in failed

    status = keldrow.run("ca", "intermediate", "status")
    assert row(status.stdout, "Request ID") == request.id, status.stdout + status.stderr


def test_status_with_a_live_request_points_to_offline_signing(keldrow, pki_server, family):
    pending_request(pki_server, family, expires_in=datetime.timedelta(days=1))
    result = keldrow.run("ca", "intermediate", "status")
    assert "Warning" not in [key for key, _ in rows(result.stdout)]
    assert row(result.stdout, "Command") == SIGN


def test_status_without_an_active_intermediate_points_to_a_new_request(keldrow, pki_server, family):
    # A status in lower case with an id is not active; absent versions read "null".
    pki_server.script("GET", CURRENT, Answer(extra={"status": "retired"}, missing=("version",)))
    result = keldrow.run("ca", "intermediate", "status")
    assert row(result.stdout, "Version") == "null"
    assert row(result.stdout, "Command") == CREATE


def test_status_of_a_scope_without_a_family_fails_before_printing(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    result = keldrow.run("ca", "intermediate", "status")
    assert result.returncode == 1
    assert "Intermediate status snapshot" not in result.stdout
    assert "No active PKI family is configured for the selected scope" in result.stderr


# --- ca intermediate download -------------------------------------------------

def test_downloads_give_material_openssl_verifies_against_the_root(keldrow, pki_server, family):
    active = family.intermediates[0]
    root = keldrow.workdir / "root.pem"
    root.write_text(family.root.certified.cert_pem)
    cert = keldrow.run("ca", "intermediate", "download", "certificate", "--out-dir", "out")
    chain = keldrow.run("ca", "intermediate", "download", "chain", "--out-dir", "out")
    assert cert.returncode == 0 and chain.returncode == 0, cert.stderr + chain.stderr
    cert_path = keldrow.workdir / "out" / f"intermediate-{active.id}.crt.pem"
    chain_path = keldrow.workdir / "out" / f"intermediate-{active.id}.chain.pem"
    assert row(cert.stdout, "Path") == str(cert_path)
    assert row(chain.stdout, "Path") == str(chain_path)
    assert row(cert.stdout, "Write Mode") == "created without overwrite"
    assert row(cert.stdout, "Private Key") == "Not downloaded"
    for path in (cert_path, chain_path):
        verified = subprocess.run(["openssl", "verify", "-CAfile", str(root), str(path)], capture_output=True,
                                  text=True)
        assert verified.returncode == 0, verified.stdout + verified.stderr

    cert_path.write_text("kept\n")
    again = keldrow.run("ca", "intermediate", "download", "certificate", "--out-dir", "out")
    assert again.returncode == 1
    assert "Refusing to overwrite existing public material: " in again.stderr
    assert cert_path.read_text() == "kept\n"
    forced = keldrow.run("ca", "intermediate", "download", "certificate", "--out-dir", "out", "--force")
    assert row(forced.stdout, "Write Mode") == "replaced only after explicit --force"
    assert cert_path.read_text() == active.certified.cert_pem


@pytest.mark.parametrize("kind", ["certificate", "chain"])
def test_a_download_without_an_active_intermediate_writes_nothing(keldrow, pki_server, family, kind):
    pki_server.script("GET", CURRENT, Answer(extra={"intermediateId": "  "}))
    result = keldrow.run("ca", "intermediate", "download", kind)
    assert result.returncode == 1
    assert f"Intermediate {kind} download failed could not be completed safely." in result.stderr
    assert "No active intermediate certificate is configured" in log_text(keldrow)
    assert list(keldrow.workdir.iterdir()) == []
    assert [r.path for r in pki_server.requests] == [CURRENT]


# --- ca intermediate retire / revoke ------------------------------------------

def test_retire_sends_the_current_versions_and_shows_them(keldrow, pki_server, family):
    active = family.intermediates[0]
    version, family_version = active.version, family.version
    result = keldrow.run("ca", "intermediate", "retire", "--intermediate-id", active.id.upper(), "--confirm",
                         active.id)
    assert result.returncode == 0, result.stderr
    assert "Intermediate certificate retired" in result.stdout
    assert row(result.stdout, "Issuance ID") == active.id
    assert row(result.stdout, "Status") == "Retired"
    assert row(result.stdout, "Expected Version") == str(version)
    assert row(result.stdout, "Expected Family Version") == str(family_version)
    body = json.loads(pki_server.requests_to("POST", "/api/v1/cert/intermediates/{id}/retire")[0].body)
    assert body == {"expectedVersion": version, "expectedFamilyVersion": family_version,
                    "reason": "operator requested planned retirement"}
    assert active.status == "RETIRED"


def test_revoking_an_older_intermediate_takes_its_version_from_the_history(keldrow, pki_server, family):
    first, _ = second_intermediate(family)
    version, family_version = first.version, family.version
    result = keldrow.run("ca", "intermediate", "revoke", "--intermediate-id", first.id, "--confirm", first.id)
    assert result.returncode == 0, result.stderr
    assert "Expected Version" not in [key for key, _ in rows(result.stdout)]
    assert [(r.method, r.path.rsplit("/", 1)[-1]) for r in pki_server.requests] == [
        ("GET", "current"), ("GET", "history"), ("POST", "revoke")]
    body = json.loads(pki_server.requests[-1].body)
    assert (body["expectedVersion"], body["expectedFamilyVersion"]) == (version, family_version)
    assert first.status == "REVOKED"


@pytest.mark.parametrize("verb, warning", [
    ("retire", "Intermediate retirement was rejected because server state changed; no Intermediate was retired."),
    ("revoke", "Intermediate revocation was rejected because server state changed; no Intermediate was revoked."),
])
def test_a_stale_version_is_a_conflict_warning_and_changes_nothing(keldrow, pki_server, family, verb, warning):
    active = family.intermediates[0]
    pki_server.script("GET", CURRENT, Answer(extra={"familyVersion": family.version + 3}))
    before = (active.status, active.version, family.version)
    result = keldrow.run("ca", "intermediate", verb, "--intermediate-id", active.id, "--confirm", active.id)
    assert result.returncode == 1
    assert result.stderr == ""
    assert warning in result.stdout
    posted = pki_server.requests[-1]
    assert posted.answer.status == 409
    assert row(result.stdout, "Correlation ID") == posted.correlation_id
    assert row(result.stdout, "Command") == "keldrow ca intermediate status"
    assert (active.status, active.version, family.version) == before
    noun = "retirement" if verb == "retire" else "revocation"
    assert f"Intermediate {noun} conflict: correlationId={posted.correlation_id}" in log_text(keldrow)


def test_mismatched_confirmations_send_nothing_and_differ_as_the_operator_sees_them(keldrow, pki_server, family):
    active = family.intermediates[0]
    other = str(uuid.uuid4())
    retire = keldrow.run("ca", "intermediate", "retire", "--intermediate-id", active.id, "--confirm", other,
                         "--team-code", "default")
    assert retire.returncode == 1
    assert "Lifecycle warning: planned Intermediate rotation" in retire.stdout
    assert "Intermediate retirement failed could not be completed safely." in retire.stderr
    assert "--confirm must match --intermediate-id" in log_text(keldrow)

    revoke = keldrow.run("ca", "intermediate", "revoke", "--intermediate-id", active.id, "--confirm", other)
    assert revoke.returncode == 1
    assert "Lifecycle warning" not in revoke.stdout
    assert "Confirmation mismatch: --confirm must exactly match --intermediate-id. No revocation was attempted." \
        in revoke.stderr
    assert "Next: Set --confirm to the same UUID as --intermediate-id and rerun the command." in revoke.stdout
    assert pki_server.requests == []


def test_an_id_outside_the_scope_sends_no_change(keldrow, pki_server, family):
    other = str(uuid.uuid4())
    result = keldrow.run("ca", "intermediate", "retire", "--intermediate-id", other, "--confirm", other)
    assert result.returncode == 1
    assert "Intermediate retirement failed could not be completed safely." in result.stderr
    assert f"intermediate certificate was not found in the requested scope: {other}" in log_text(keldrow)
    assert [r.method for r in pki_server.requests] == ["GET", "GET"]


def test_a_401_on_the_change_is_retried_once_with_versions_read_again(keldrow, pki_server, family):
    active = family.intermediates[0]
    version = active.version
    pki_server.script("GET", CURRENT, Answer(extra={"version": version + 7}), times=1)
    pki_server.script("POST", "/api/v1/cert/intermediates/{id}/retire",
                      Answer(status=401, body={"code": "UNAUTHORIZED", "message": "expired"}), times=1)
    result = keldrow.run("ca", "intermediate", "retire", "--intermediate-id", active.id, "--confirm", active.id)
    assert result.returncode == 0, result.stdout + result.stderr
    posted = pki_server.requests_to("POST", "/api/v1/cert/intermediates/{id}/retire")
    assert [json.loads(r.body)["expectedVersion"] for r in posted] == [version + 7, version]
    assert active.status == "RETIRED"
    assert pki_server.requests_to("POST", "/api/v1/auth/refresh")
