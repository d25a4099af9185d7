"""Every server operation of the client against the test PKI server, through
the client probe's operation mode (tests/tools/ClientProbe.cpp): the request as
it arrived (method, path with query, headers, body byte for byte) and the
answer as the client decoded it."""

import functools
import json
import os
import subprocess
from dataclasses import dataclass
from typing import Callable

import pytest

from pkiserver import ADMIN_PASSWORD, Answer, refusal
from pkiserver import certs

SCOPE = "?teamCode=default&environment=default"
DEFAULT_SCOPE = {"team": "default", "environment": "default"}
INVALID = "Keldrow server returned an invalid response."
INVALID_DEVICE_FLOW = "Keldrow server returned an invalid device-flow response."
DEVICE_GRANT = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"


def probe_op(server, operation, args=None, *, token=None, body=None):
    """Calls one client operation by name with named arguments; gives what the
    probe printed."""
    command = [os.environ["KELDROW_CLIENT_PROBE"], "op", operation, server.base_url]
    if token is not None:
        command += ["--token", token]
    if body is not None:
        command += ["--body", json.dumps(body)]
    for key, value in (args or {}).items():
        command += ["--arg", f"{key}={value}"]
    environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), **server.env}
    result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def compact(value) -> bytes:
    """A JSON body as the client writes it: no blanks, members in record order."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


@dataclass
class World:
    """A scope with a ready family, a leaf, a pending request named "next ca",
    users whose names need encoding, a revocation in the audit, and a signed-in
    administrator."""

    server: object
    token: str
    refresh_token: str
    family: object
    intermediate: object
    leaf: object
    request: object
    alice: object

    @property
    def state(self):
        return self.server.state

    @functools.cached_property
    def signed_import(self) -> dict:
        """The import of the pending request, signed offline by the root."""
        root = self.family.root.certified
        signed = certs.sign_csr(root, self.request.csr_pem)
        return {"intermediateCertPem": signed.cert_pem, "chainPem": signed.cert_pem + root.cert_pem,
                "expectedRequestVersion": self.request.version, "expectedActiveVersion": self.intermediate.version,
                "expectedFamilyVersion": self.family.version}

    @functools.cached_property
    def device_code(self) -> str:
        return self.state.start_device_authorization("keldrow-cli", "", self.server.base_url).device_code

    @functools.cached_property
    def pending_setup_version(self) -> int:
        """The family version of a root setup in "ops"/"prod" that awaits completion."""
        return self.state.setup_family("ops", "prod", completed=False).version


@pytest.fixture
def world(pki_server) -> World:
    state = pki_server.state
    family = state.setup_family()
    leaf = state.issue_leaf(name="web")
    request = state.create_intermediate_request("default", "default", "next ca", "ecdsa-p256", "CN=Next CA")
    alice = state.add_user("alice", "alice-password-1", roles=["role_operator"])
    state.add_user("build agent")
    state.add_user("ops/admin")
    state.revoke_leaf(state.issue_leaf(name="gone").issuance_id, 0, "compromised")
    session = state.sign_in("admin")
    return World(pki_server, session.access_token, session.refresh_token, family, family.active_intermediate, leaf,
                 request, alice)


@dataclass
class Op:
    """One operation: how to call it, and the request it must send. `target` is
    the path and query as sent; `body` the exact body (a value written as
    compact JSON, a str sent as text, b"" for an empty body, None for none);
    `bearer` whether the request carries the administrator's token."""

    name: str
    method: str
    target: Callable[[World], str]
    call: Callable[[World], dict] = lambda w: {}
    body: Callable[[World], object] = lambda w: None
    bearer: bool = True
    content_type: str | None = None
    answer: str = "json"  # "json", "none", "bytes", "leaf" or "poll"

    def expected_content_type(self, body) -> str | None:
        if self.content_type:
            return self.content_type
        return None if body is None else "application/json"


def leaf_request(w):
    return {"teamCode": "default", "environment": "default", "name": "api", "commonName": "api.keldrow.test",
            "sans": [{"type": "DNS", "value": "api.keldrow.test"}, {"type": "IP", "value": "127.0.0.1"}],
            "algorithm": "ecdsa-p256", "validityDays": 30, "outputProfile": "BOTH", "keyMode": "GENERATE",
            "csrPem": None, "pkcs12Password": "p12-secret-1"}


def root_versions(w):
    return {"expectedVersion": w.family.root.version, "expectedFamilyVersion": w.family.version,
            "reason": "rotation"}


def intermediate_versions(w):
    return {"expectedVersion": w.intermediate.version, "expectedFamilyVersion": w.family.version,
            "reason": "rotation"}


FORM = "application/x-www-form-urlencoded"
SCOPE_ARGS = {"team": "default", "environment": "default"}

OPERATIONS = [
    Op("applicationCaStatus", "GET", lambda w: "/api/v1/cert/application-ca/status" + SCOPE, lambda w: SCOPE_ARGS),
    Op("applicationRoot", "GET", lambda w: "/api/v1/cert/application-ca/root" + SCOPE, lambda w: SCOPE_ARGS),
    Op("assignUserRole", "PUT", lambda w: f"/api/v1/users/{w.alice.id}/role",
       lambda w: {"userId": w.alice.id.upper(), "body": {"roleCode": "role_admin"}},
       lambda w: {"roleCode": "role_admin"}),
    Op("caCertificateInventory", "GET", lambda w: "/api/v1/cert/inventory" + SCOPE,
       lambda w: {"team": "DEFAULT", "environment": " default "}),
    Op("changePassword", "POST", lambda w: "/api/v1/auth/password/change",
       lambda w: {"body": {"userId": w.state.admin.id, "currentPassword": ADMIN_PASSWORD,
                           "newPassword": "a-new-password-2"}},
       lambda w: {"userId": w.state.admin.id, "currentPassword": ADMIN_PASSWORD, "newPassword": "a-new-password-2"},
       answer="none"),
    Op("completeApplicationRootSetup", "POST", lambda w: "/api/v1/cert/application-ca/complete",
       lambda w: {"team": "ops", "environment": "prod", "expectedVersion": w.pending_setup_version},
       lambda w: {"scope": {"team": "ops", "environment": "prod"}, "expectedVersion": w.pending_setup_version,
                  "encryptedRootKeyExportAcknowledged": True}),
    Op("createIntermediateRequest", "POST", lambda w: "/api/v1/cert/intermediates/requests",
       lambda w: {"body": {"teamCode": "default", "environment": "default", "name": "web", "algorithm": "ecdsa-p384",
                           "subjectDn": "CN=Web CA,O=Team"}},
       lambda w: {"teamCode": "default", "environment": "default", "name": "web", "algorithm": "ecdsa-p384",
                  "subjectDn": "CN=Web CA,O=Team"}),
    Op("createUser", "POST", lambda w: "/api/v1/users",
       lambda w: {"body": {"username": "bob", "displayName": "Bob", "email": "bob@keldrow.test",
                           "roleCode": "role_viewer"}},
       lambda w: {"username": "bob", "displayName": "Bob", "email": "bob@keldrow.test", "roleCode": "role_viewer"}),
    Op("currentIntermediate", "GET", lambda w: "/api/v1/cert/intermediates/current" + SCOPE, lambda w: SCOPE_ARGS),
    Op("currentUser", "GET", lambda w: "/api/v1/auth/me"),
    Op("deleteUser", "DELETE", lambda w: f"/api/v1/users/{w.alice.id}",
       lambda w: {"userId": w.alice.id, "body": {"expectedVersion": 0, "reason": "left the team"}},
       lambda w: {"expectedVersion": 0, "reason": "left the team"}, answer="none"),
    Op("downloadApplicationRootCertificate", "GET", lambda w: "/api/v1/cert/application-ca/root/certificate" + SCOPE,
       lambda w: SCOPE_ARGS, answer="bytes"),
    Op("downloadIntermediateCertificate", "GET", lambda w: "/api/v1/cert/intermediates/current/certificate" + SCOPE,
       lambda w: SCOPE_ARGS, answer="bytes"),
    Op("downloadIntermediateChain", "GET", lambda w: "/api/v1/cert/intermediates/current/chain" + SCOPE,
       lambda w: SCOPE_ARGS, answer="bytes"),
    Op("downloadLeafArtifact", "POST", lambda w: f"/api/v1/cert/leaves/{w.leaf.issuance_id}/artifact",
       lambda w: {"issuanceId": w.leaf.issuance_id, "outputProfile": "PEM_ONLY"},
       lambda w: {"outputProfile": "PEM_ONLY", "pkcs12Password": None}, answer="bytes"),
    Op("downloadLeafCertificate", "GET", lambda w: f"/api/v1/cert/leaves/{w.leaf.issuance_id}/certificate",
       lambda w: {"issuanceId": w.leaf.issuance_id.upper()}, answer="bytes"),
    Op("downloadLeafChain", "GET", lambda w: f"/api/v1/cert/leaves/{w.leaf.issuance_id}/chain",
       lambda w: {"issuanceId": w.leaf.issuance_id}, answer="bytes"),
    Op("exchangeDeviceCode", "POST", lambda w: "/oauth/token",
       lambda w: {"clientId": "keldrow-cli", "deviceCode": w.device_code},
       lambda w: f"{DEVICE_GRANT}&device_code={w.device_code}&client_id=keldrow-cli",
       bearer=False, content_type=FORM, answer="poll"),
    Op("fetchJwtVerifierPublicKey", "GET", lambda w: "/api/v1/auth/public-key", bearer=False),
    Op("generateLeaf", "POST", lambda w: "/api/v1/cert/leaves/generate", lambda w: {"body": leaf_request(w)},
       leaf_request, answer="leaf"),
    Op("getUserCredentialState", "GET", lambda w: "/api/v1/users/build+agent/credentials/state",
       lambda w: {"username": "build agent"}),
    Op("importSignedIntermediate", "POST", lambda w: f"/api/v1/cert/intermediates/requests/{w.request.id}/signed",
       lambda w: {"requestId": w.request.id, "body": w.signed_import}, lambda w: w.signed_import),
    Op("importSignedIntermediateByName", "POST",
       lambda w: "/api/v1/cert/intermediates/by-name/next+ca/signed" + SCOPE,
       lambda w: {**SCOPE_ARGS, "name": "next ca", "body": w.signed_import}, lambda w: w.signed_import),
    Op("intermediateHistory", "GET", lambda w: "/api/v1/cert/intermediates/history" + SCOPE, lambda w: SCOPE_ARGS),
    Op("listCertificateRevocations", "GET", lambda w: "/api/v1/cert/audit/revocations" + SCOPE + "&limit=50",
       lambda w: {**SCOPE_ARGS, "limit": 50}),
    Op("listLeaves", "GET", lambda w: "/api/v1/cert/leaves" + SCOPE, lambda w: SCOPE_ARGS),
    Op("listUsers", "GET", lambda w: "/api/v1/users"),
    Op("login", "POST", lambda w: "/api/v1/auth/token", lambda w: {"username": "admin", "password": ADMIN_PASSWORD},
       lambda w: {"username": "admin", "password": ADMIN_PASSWORD, "channel": "CLI"}, bearer=False),
    Op("logout", "POST", lambda w: "/api/v1/auth/logout", lambda w: {"refreshToken": w.refresh_token},
       lambda w: {"refreshToken": w.refresh_token}, answer="none"),
    Op("logoutAll", "POST", lambda w: "/api/v1/auth/logout-all", body=lambda w: b"", content_type="application/json",
       answer="none"),
    Op("pendingIntermediateRequests", "GET",
       lambda w: "/api/v1/cert/intermediates/requests" + SCOPE + "&name=next+ca",
       lambda w: {**SCOPE_ARGS, "name": "next ca"}),
    Op("ping", "GET", lambda w: "/api/v1/auth/ping"),
    Op("refresh", "POST", lambda w: "/api/v1/auth/refresh", lambda w: {"refreshToken": w.refresh_token},
       lambda w: {"refreshToken": w.refresh_token}, bearer=False),
    Op("resetUserCredential", "POST", lambda w: "/api/v1/users/ops%2Fadmin/credentials/reset",
       lambda w: {"username": "ops/admin"}, body=lambda w: b"", content_type="application/json"),
    Op("retireApplicationRoot", "POST", lambda w: "/api/v1/cert/application-ca/root/retire",
       lambda w: {"team": " Default ", "environment": "", **root_versions(w)},
       lambda w: {"scope": DEFAULT_SCOPE, **root_versions(w)}),
    Op("retireIntermediate", "POST", lambda w: f"/api/v1/cert/intermediates/{w.intermediate.id}/retire" + SCOPE,
       lambda w: {**SCOPE_ARGS, "intermediateId": w.intermediate.id, **intermediate_versions(w)},
       intermediate_versions),
    Op("revokeApplicationRoot", "POST", lambda w: "/api/v1/cert/application-ca/root/revoke",
       lambda w: {**SCOPE_ARGS, **root_versions(w)}, lambda w: {"scope": DEFAULT_SCOPE, **root_versions(w)}),
    Op("revokeIntermediate", "POST", lambda w: f"/api/v1/cert/intermediates/{w.intermediate.id}/revoke" + SCOPE,
       lambda w: {**SCOPE_ARGS, "intermediateId": w.intermediate.id, **intermediate_versions(w)},
       intermediate_versions),
    Op("revokeLeaf", "POST", lambda w: f"/api/v1/cert/leaves/{w.leaf.issuance_id}/revoke",
       lambda w: {"issuanceId": w.leaf.issuance_id, "expectedVersion": 0, "reason": "key compromise"},
       lambda w: {"expectedVersion": 0, "reason": "key compromise"}),
    Op("setupApplicationRoot", "POST", lambda w: "/api/v1/cert/application-ca/setup",
       lambda w: {"team": "ops", "environment": "prod", "commonName": "  Ops Root ", "organization": " Ops"},
       lambda w: {"scope": {"team": "ops", "environment": "prod"}, "commonName": "Ops Root", "organization": "Ops",
                  "organizationalUnit": ""}),
    Op("startDeviceAuthorization", "POST", lambda w: "/oauth/device_authorization",
       lambda w: {"clientId": "keldrow-cli", "scope": ""}, lambda w: "client_id=keldrow-cli", bearer=False,
       content_type=FORM),
    Op("updateUser", "PUT", lambda w: f"/api/v1/users/{w.alice.id}",
       lambda w: {"userId": w.alice.id, "body": {"expectedVersion": 0, "displayName": "Alice A",
                                                 "email": "alice@keldrow.test", "status": "DISABLED"}},
       lambda w: {"expectedVersion": 0, "displayName": "Alice A", "email": "alice@keldrow.test",
                  "status": "DISABLED"}),
]


def call(world, op, token=None):
    """Runs the operation's call (the body, when there is one, under "body")."""
    arguments = op.call(world)
    body = arguments.pop("body", None)
    return probe_op(world.server, op.name, arguments, token=world.token if token is None else token, body=body)


def normalized(value, name):
    """The server's answer as the client writes it back: permissions are a set."""
    if name == "currentUser":
        value = dict(value, permissions=sorted(value["permissions"]))
    return value


@pytest.mark.parametrize("op", OPERATIONS, ids=lambda op: op.name)
def test_each_operation_sends_its_request_and_decodes_the_answer(world, op):
    body = op.body(world)  # before the call changes the versions it names
    target = op.target(world)
    world.server.clear_requests()
    printed = call(world, op)
    assert "failure" not in printed, printed
    (sent,) = world.server.requests
    assert (sent.method, sent.target) == (op.method, target)

    expected = compact(body) if isinstance(body, (dict, list)) else body.encode() if isinstance(body, str) else body
    assert sent.body == (expected or b"")
    names = sorted(name.lower() for name in sent.header_names())
    with_body = ["content-length", "content-type"] if expected is not None else []
    assert names == sorted(["host", "x-keldrow-correlation-id"] + with_body +
                           (["authorization"] if op.bearer else []))
    assert sent.header("Content-Type") == op.expected_content_type(expected)
    if op.bearer:
        assert sent.header("Authorization") == "Bearer " + world.token

    answer = sent.answer
    assert answer.status < 400, answer.body
    result = printed["result"]
    if op.answer == "json":
        assert result == normalized(answer.json(), op.name)
    elif op.answer == "none":
        assert result is None
    elif op.answer == "bytes":
        assert answer.body and bytes.fromhex(result) == answer.body
    elif op.answer == "leaf":
        assert result["issuanceId"] == answer.header("X-Keldrow-Issuance-Id")
        assert bytes.fromhex(result["archive"]) == answer.body
    elif op.answer == "poll":
        assert result == {"tokens": answer.json(), "error": None, "statusCode": 200}


def op_named(name) -> Op:
    return next(op for op in OPERATIONS if op.name == name)


# --- answers the client refuses -----------------------------------------------------

REFUSED_ANSWERS = [
    ("listUsers", Answer(extra={"surprise": 1}), INVALID, "unrecognized property \"surprise\""),
    ("listUsers", Answer(body={"items": []}), INVALID, "expected an array"),
    ("currentUser", Answer(extra={"roles": []}), INVALID, "unrecognized property \"roles\""),
    ("ping", Answer(body=""), INVALID, None),
    ("ping", Answer(body="<html>busy</html>", content_type="text/html"), INVALID, None),
    ("listLeaves", Answer(body=None), INVALID, None),
    ("revokeLeaf", Answer(extra={"status": "GONE"}), INVALID, "unknown enumeration name \"GONE\""),
    ("retireApplicationRoot", Answer(extra={"familyStatus": "BROKEN"}), INVALID, "\"BROKEN\""),
    ("retireIntermediate", Answer(extra={"status": "retired"}), INVALID, "\"retired\""),
    ("listCertificateRevocations", Answer(extra={"eventType": "LEAF_EXPLODED"}), INVALID, "\"LEAF_EXPLODED\""),
    ("applicationRoot", Answer(extra={"custodyMode": "CLOUD"}), INVALID, "\"CLOUD\""),
    ("caCertificateInventory", Answer(missing=("items",)), INVALID, "scope and items are required"),
    ("caCertificateInventory", Answer(missing=("scope",)), INVALID, "scope and items are required"),
    ("setupApplicationRoot", Answer(missing=("rootPrivateKeyPem",)), INVALID, None),
    ("setupApplicationRoot", Answer(missing=("rootId",)), INVALID, None),
    ("fetchJwtVerifierPublicKey", Answer(extra={"keyId": "k1"}), INVALID, None),
    ("startDeviceAuthorization", Answer(extra={"device_code": "x"}), INVALID, "unrecognized property"),
    ("downloadApplicationRootCertificate", Answer(body=None),
     "Application Root certificate download returned an empty response.", None),
    ("downloadIntermediateCertificate", Answer(body=b""),
     "Intermediate certificate download returned an empty response.", None),
    ("downloadIntermediateChain", Answer(body=None), "Intermediate chain download returned an empty response.",
     None),
    ("downloadLeafArtifact", Answer(body=None), "Leaf artifact download returned an empty response.", None),
    ("downloadLeafCertificate", Answer(body=None), "Leaf certificate download returned an empty response.", None),
    ("downloadLeafChain", Answer(body=b""), "Leaf chain download returned an empty response.", None),
    ("generateLeaf", Answer(body=b"", headers={"X-Keldrow-Issuance-Id": "6f9619ff-8b86-d011-b42d-00c04fc964ff"}),
     "Keldrow leaf response carried an empty artifact archive.", None),
    ("generateLeaf", Answer(headers={"X-Keldrow-Issuance-Id": None}),
     "Keldrow leaf response was missing its issuance identifier.", None),
    ("generateLeaf", Answer(headers={"X-Keldrow-Issuance-Id": "not-a-uuid"}),
     "Keldrow leaf response contained an invalid issuance identifier.", "not-a-uuid"),
    ("exchangeDeviceCode", Answer(status=400, body={"error": "authorization_pending", "error_description": "wait"}),
     INVALID_DEVICE_FLOW, "unrecognized property \"error_description\""),
    ("exchangeDeviceCode", Answer(status=400, body=None), INVALID_DEVICE_FLOW, None),
    ("exchangeDeviceCode", Answer(status=400, body="<html>Bad Request</html>", content_type="text/html"),
     INVALID_DEVICE_FLOW, None),
    ("exchangeDeviceCode", Answer(extra={"scope": "openid"}), INVALID_DEVICE_FLOW, None),
]


@pytest.mark.parametrize("name, answer, message, cause", REFUSED_ANSWERS,
                         ids=[f"{case[0]}-{i}" for i, case in enumerate(REFUSED_ANSWERS)])
def test_an_answer_the_records_refuse_fails_with_its_message(world, name, answer, message, cause):
    op = op_named(name)
    world.server.script("*", op.target(world).split("?")[0], answer)
    printed = call(world, op)
    assert printed.get("message") == message, printed
    if cause:
        assert cause in printed["chain"]
    assert len(world.server.requests_to(op.method, op.target(world).split("?")[0])) == 1


@pytest.mark.parametrize("name", ["generateLeaf", "downloadIntermediateChain", "ping", "logoutAll",
                                  "changePassword"])
def test_a_refusal_is_raised_from_its_status(world, name):
    op = op_named(name)
    world.server.script("*", op.target(world).split("?")[0],
                        refusal(409, "VERSION_CONFLICT", "Changed meanwhile",
                                headers={"X-Keldrow-Issuance-Id": world.leaf.issuance_id}))
    printed = call(world, op)
    assert printed["failure"] == "keldrow::client::KeldrowHttpException"
    assert (printed["statusCode"], printed["errorCode"], printed["errorMessage"]) == (409, "VERSION_CONFLICT",
                                                                                       "Changed meanwhile")
    assert printed["uri"] == world.server.base_url + op.target(world)


# --- answers the client accepts as they are -------------------------------------------

def test_generate_leaf_takes_the_issuance_id_in_any_case(world):
    issuance = "6F9619FF-8B86-D011-B42D-00C04FC964FF"
    world.server.script("POST", "/api/v1/cert/leaves/generate",
                        Answer(status=200, body=b"PK\x03\x04zip", headers={"X-Keldrow-Issuance-Id": issuance}))
    printed = call(world, op_named("generateLeaf"))
    assert printed["result"] == {"issuanceId": issuance.lower(), "archive": b"PK\x03\x04zip".hex()}


def test_downloads_return_the_bytes_unchecked(world):
    world.server.script("GET", "/api/v1/cert/leaves/{issuanceId}/chain", Answer(body=b"\x00not pem\xff"))
    printed = call(world, op_named("downloadLeafChain"))
    assert bytes.fromhex(printed["result"]) == b"\x00not pem\xff"


@pytest.mark.parametrize("name", ["ping", "listUsers", "startDeviceAuthorization"])
def test_a_json_null_answer_decodes_to_none(world, name):
    op = op_named(name)
    world.server.script("*", op.target(world), Answer(body="null"))
    assert call(world, op) == {"result": None}


@pytest.mark.parametrize("name, status", [("changePassword", 200), ("logout", 200), ("logoutAll", 202),
                                          ("deleteUser", 204)])
def test_no_content_operations_take_any_success_whatever_its_body(world, name, status):
    op = op_named(name)
    world.server.script("*", op.target(world), Answer(status=status, body="<p>done</p>", content_type="text/html"))
    assert call(world, op) == {"result": None}


def test_list_users_of_an_empty_array_is_empty(world):
    world.server.script("GET", "/api/v1/users", Answer(body=[]))
    assert call(world, op_named("listUsers")) == {"result": []}


# --- the device authorization grant -----------------------------------------------------

@pytest.mark.parametrize("answer, expected", [
    (Answer(status=400, body={"error": "authorization_pending"}),
     {"tokens": None, "error": {"error": "authorization_pending", "errorDescription": None}, "statusCode": 400}),
    (Answer(status=400, body={"error": "slow_down", "errorDescription": "Poll less often."}),
     {"tokens": None, "error": {"error": "slow_down", "errorDescription": "Poll less often."}, "statusCode": 400}),
    (Answer(status=401, body={"error": "invalid_client", "errorDescription": None}),
     {"tokens": None, "error": {"error": "invalid_client", "errorDescription": None}, "statusCode": 401}),
    (Answer(body="null"), {"tokens": None, "error": None, "statusCode": 200}),
], ids=["pending", "slow-down", "unauthorized", "null"])
def test_a_refused_poll_comes_back_as_its_oauth_error(world, answer, expected):
    world.server.script("POST", "/oauth/token", answer)
    assert call(world, op_named("exchangeDeviceCode"))["result"] == expected


def test_a_poll_answered_with_any_success_reports_200(world):
    world.server.script("POST", "/oauth/token", Answer(status=201))
    printed = call(world, op_named("exchangeDeviceCode"))
    assert printed["result"]["statusCode"] == 200
    assert printed["result"]["tokens"] == world.server.last_request.answer.json()


def test_the_device_flow_polls_through_its_states_to_tokens(world):
    world.state.device.outcomes = ["authorization_pending", "slow_down", "approve"]
    started = probe_op(world.server, "startDeviceAuthorization", {"clientId": "keldrow-cli", "scope": ""})["result"]
    assert started["verificationUriComplete"].endswith(started["userCode"])
    poll = {"clientId": "keldrow-cli", "deviceCode": started["deviceCode"]}
    polls = [probe_op(world.server, "exchangeDeviceCode", poll)["result"] for _ in range(3)]
    assert [poll["statusCode"] for poll in polls] == [400, 400, 200]
    assert [poll["error"]["error"] for poll in polls[:2]] == ["authorization_pending", "slow_down"]
    tokens = polls[2]["tokens"]
    assert world.state.session_for_access_token(tokens["accessToken"]) is not None


def test_a_poll_that_fails_at_the_transport_is_not_repeated(world):
    world.server.enqueue(Answer(drop=True))
    printed = call(world, op_named("exchangeDeviceCode"))
    assert printed["message"] == ("No whole answer came from the Keldrow server after the request was sent, after 1 "
                                  "attempt.")
    assert len(world.server.requests_to("POST", "/oauth/token")) == 1


def test_a_refused_start_is_a_refusal(world):
    world.server.script("POST", "/oauth/device_authorization", refusal(401, "INVALID_CLIENT", "Unknown client"))
    printed = call(world, op_named("startDeviceAuthorization"))
    assert (printed["failure"], printed["statusCode"]) == ("keldrow::client::KeldrowHttpException", 401)


# --- tokens, retries and the checks made before sending --------------------------------

@pytest.mark.parametrize("name", [op.name for op in OPERATIONS if op.method == "GET" and op.bearer]
                         + ["logoutAll", "resetUserCredential"])
def test_a_bearer_operation_refuses_a_blank_token_and_sends_nothing(world, name):
    printed = call(world, op_named(name), token=" ")
    assert printed["message"] == "accessToken must not be blank"
    assert world.server.requests == []


@pytest.mark.parametrize("name, printed", [
    ("logout", {"result": None}),  # the server needs no token to end a refresh token's session
    ("changePassword", {"statusCode": 401}),
    ("revokeLeaf", {"statusCode": 401}),
    ("createUser", {"statusCode": 401}),
])
def test_a_json_operation_sends_a_blank_token_as_none(world, name, printed):
    answered = call(world, op_named(name), token="")
    assert {key: answered.get(key) for key in printed} == printed
    assert world.server.last_request.header("Authorization") is None


def test_get_operations_are_tried_three_times_and_posts_once(world):
    world.server.enqueue(Answer(drop=True), Answer(drop="reset"))
    assert call(world, op_named("listLeaves"))["result"]["items"]
    assert len(world.server.requests_to("GET", "/api/v1/cert/leaves")) == 3
    world.server.enqueue(Answer(drop=True))
    printed = call(world, op_named("generateLeaf"))
    assert printed["attempts"] == 1
    assert len(world.server.requests_to("POST", "/api/v1/cert/leaves/generate")) == 1


@pytest.mark.parametrize("name, arguments, message", [
    ("retireApplicationRoot", {"team": "a..b"}, "team must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]"),
    ("revokeApplicationRoot", {"environment": "Prod EU"},
     "environment must match [a-z0-9][a-z0-9._-]{0,62}[a-z0-9]"),
    ("setupApplicationRoot", {"commonName": "   "}, "commonName is required"),
    ("setupApplicationRoot", {"commonName": "x" * 201}, "commonName must be at most 200 characters"),
    ("completeApplicationRootSetup", {"expectedVersion": -1}, "expectedVersion must be non-negative"),
])
def test_a_body_its_record_refuses_is_not_sent(world, name, arguments, message):
    op = op_named(name)
    full = {**op.call(world), **arguments}
    world.server.clear_requests()
    printed = probe_op(world.server, name, full, token=world.token)
    assert printed["message"] == message
    assert world.server.requests == []
