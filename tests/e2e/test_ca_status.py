"""`ca status` end to end: the overview of a scope before its root setup and
after, against the test PKI server and the local root custody."""

import datetime

import pytest

from pkiserver import Answer, certs, refusal
from test_ca_server_root import import_local, row, rows, sign_in

PENDING = "/api/v1/cert/intermediates/requests"
CURRENT = "/api/v1/cert/intermediates/current"


def test_status_before_setup_shows_an_empty_intermediate_state(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    result = keldrow.run("ca", "status")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert row(out, "Family Status") == "Not Configured"
    assert row(out, "Setup State") == "Not Configured"
    assert row(out, "Application CA Ready") == "false"
    assert "Root Valid From" not in [key for key, _ in rows(out)]
    assert [value for key, value in rows(out) if key == "Count"] == ["0", "0"]
    assert "No active PKI family is configured for this scope; Intermediate state is empty." in row(out, "Warning")
    assert row(out, "Local State") == "Preserved; no local CA material was changed"
    assert row(out, "Status") == "None"
    assert pki_server.requests_to("GET", PENDING) == []
    assert [r.path for r in pki_server.requests] == [CURRENT, "/api/v1/cert/application-ca/status"]


def test_status_after_setup_shows_family_roots_intermediate_and_requests(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    family = pki_server.state.setup_family()
    import_local(keldrow, certs.root_ca("A Root", algorithm="rsa-3072"), "a-root")
    import_local(keldrow, family.root.certified, "b-root")
    expired = pki_server.state.create_intermediate_request("default", "default", "old", "ecdsa-p256", "CN=Old")
    expired.expires_at = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=1)
    live = pki_server.state.create_intermediate_request("default", "default", "new", "ecdsa-p256", "CN=New")

    result = keldrow.run("ca", "status")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert row(out, "Family Status") == "Ready"
    assert row(out, "Setup State") == "Completed"
    assert row(out, "Leaf Issuance Ready") == "true"
    assert row(out, "Family Version") == str(family.version)
    assert "Root Valid From" in [key for key, _ in rows(out)]
    assert [value for key, value in rows(out) if key == "Root"] == ["a-root (rsa-3072)", "b-root (ecdsa-p256)"]
    assert row(out, "Name") == "initial"
    assert row(out, "Status") == "Active"
    assert [value for key, value in rows(out) if key == "Count"] == ["2", "2"]
    assert row(out, "Warning").endswith(f"Request {expired.id} is expired")
    requests = [value for key, value in rows(out) if key == "Request"]
    assert requests == [f"{expired.id}  name=old  status=Pending", f"{live.id}  name=new  status=Pending"]
    assert out.index("is expired") < out.index(requests[0])


def test_status_answer_without_a_root_end_shows_no_root_validity(keldrow, pki_server):
    sign_in(keldrow, pki_server)
    pki_server.state.setup_family()
    pki_server.script("GET", "/api/v1/cert/application-ca/status", Answer(extra={"rootNotAfter": None}))
    result = keldrow.run("ca", "status")
    assert result.returncode == 0, result.stderr
    assert "Root Valid From" not in [key for key, _ in rows(result.stdout)]


@pytest.mark.parametrize("path, code", [
    ("/api/v1/cert/application-ca/status", "PKI_FAMILY_NOT_CONFIGURED"),
    (CURRENT, "PKI_FAMILY_NOT_READY"),
])
def test_other_refusals_end_the_command_without_an_overview(keldrow, pki_server, path, code):
    sign_in(keldrow, pki_server)
    pki_server.state.setup_family()
    pki_server.script("GET", path, refusal(404, code, "refused"))
    result = keldrow.run("ca", "status")
    assert result.returncode == 1
    assert "CA status" not in [line.strip("✅ ") for line in result.stdout.splitlines()]
    assert "Server Application CA" not in result.stdout
    assert result.stderr.strip()


def test_status_without_a_session_fails_through_the_sink(keldrow, pki_server):
    keldrow.use_server(pki_server)
    result = keldrow.run("ca", "status")
    assert result.returncode == 1
    assert "keldrow auth device" in result.stderr
    assert "Server Application CA" not in result.stdout
