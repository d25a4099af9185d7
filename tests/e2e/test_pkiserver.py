"""The test PKI server itself, spoken to with Python's own http.client and ssl,
so that the end-to-end tests of keldrow can rely on it."""

import http.client
import io
import json
import socket
import ssl
import time
import zipfile
from dataclasses import dataclass

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from pkiserver import ADMIN_PASSWORD, Answer, refusal
from pkiserver import certs
from pkiserver.tokens import b64url_decode, decode_unverified

REFUSAL = ["code", "message"]
TOKENS = ["accessToken", "tokenType", "expiresIn", "refreshToken", "refreshExpiresIn", "passwordChangeRequired"]
DEVICE_START = ["deviceCode", "userCode", "verificationUri", "verificationUriComplete", "expiresIn", "interval"]
OAUTH_ERROR = ["error", "errorDescription"]
CURRENT_USER = ["id", "username", "displayName", "email", "status", "roleCodes", "permissions", "protectedAccount"]
ACCOUNT = ["id", "version", "username", "displayName", "email", "status", "createdAt", "updatedAt", "roleCodes",
           "protectedAccount", "createdBy", "updatedBy"]
ONE_TIME = ["userId", "username", "credentialState", "oneTimeCredential", "credentialIssuedAt",
            "credentialExpiresAt", "passwordChangeRequired"]
CREDENTIAL_STATE = ["userId", "username", "credentialState", "credentialIssuedAt", "credentialExpiresAt", "expired",
                    "expiresInSeconds", "lastPasswordUpdatedAt", "recommendedAction"]
VERIFIER_KEY = ["algorithm", "publicKeyPem", "issuer", "audience"]
CA_STATUS = ["scope", "familyStatus", "setupState", "applicationCaReady", "leafIssuanceReady", "leafMaxValidityDays",
             "familyVersion", "rootNotBefore", "rootNotAfter", "rootRetiredAt", "rootRevokedAt"]
ROOT_SETUP = ["scope", "rootId", "familyStatus", "setupState", "rootCertificatePem", "intermediateCertificatePem",
              "rootPrivateKeyPem", "rootFingerprintSha256", "intermediateFingerprintSha256", "rootNotBefore",
              "rootNotAfter", "intermediateNotBefore", "intermediateNotAfter", "familyVersion", "rootVersion",
              "intermediateVersion", "leafIssuanceReady"]
ROOT = ["scope", "rootId", "subjectDn", "serialNumber", "familyStatus", "custodyMode", "certificatePem",
        "fingerprintSha256", "notBefore", "notAfter", "version", "familyVersion", "privateKeyDeliveryPending",
        "retiredAt", "retireReason", "revokedAt", "revokeReason"]
ROOT_RETIRE = ["rootId", "familyStatus", "retiredAt", "rootVersion", "familyVersion"]
ROOT_REVOKE = ["rootId", "familyStatus", "revokedAt", "rootVersion", "familyVersion"]
INVENTORY = ["scope", "items"]
INVENTORY_ITEM = ["certificateId", "role", "familyId", "rootId", "intermediateId", "subjectDn", "fingerprintSha256",
                  "status", "notBefore", "notAfter", "version"]
PROVISIONING = ["requestId", "teamCode", "environment", "name", "algorithm", "status", "csrPem", "createdAtUtc",
                "expiresAtUtc", "version", "familyVersion"]
PENDING_SUMMARY = ["requestId", "environment", "name", "algorithm", "status", "createdAtUtc", "expiresAtUtc",
                   "version"]
IMPORT = ["requestId", "intermediateId", "status", "activatedAtUtc", "fingerprintSha256", "requestVersion",
          "intermediateVersion", "familyVersion"]
CURRENT_INTERMEDIATE = ["environment", "status", "intermediateId", "name", "subjectDn", "fingerprintSha256",
                        "serialNumber", "notBeforeUtc", "activatedAtUtc", "notAfterUtc", "version", "familyVersion"]
HISTORY = ["teamCode", "environment", "items"]
HISTORY_ITEM = ["intermediateId", "name", "status", "subjectDn", "fingerprintSha256", "notBeforeUtc",
                "activatedAtUtc", "notAfterUtc", "revokedAtUtc", "revokeReason", "retiredAtUtc", "retireReason",
                "version", "signedLeafCertificates"]
INTERMEDIATE_RETIRE = ["intermediateId", "status", "retiredAt", "version", "familyVersion"]
INTERMEDIATE_REVOKE = ["intermediateId", "status", "revokedAt", "version", "familyVersion"]
LEAF_LIST = ["teamCode", "environment", "items"]
LEAF_SUMMARY = ["id", "issuanceId", "environment", "name", "intermediateId", "subjectDn", "sans", "keyAlgorithm",
                "serialNumber", "fingerprintSha256", "notBefore", "notAfter", "status", "createdAt", "version",
                "revokedAt", "revokeReason"]
LEAF_REVOKE = ["issuanceId", "status", "revokedAt", "version"]
AUDIT_ENTRY = ["eventId", "occurredAt", "teamCode", "environment", "actorUserId", "eventType", "result",
               "resourceType", "resourceId", "resourceKey", "reasonCode", "correlationId", "reason"]


@dataclass
class Response:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    def json(self):
        return json.loads(self.body)


class Client:
    """Requests over one kept-alive connection, opened again after a failure."""

    def __init__(self, server, cafile=None):
        self.server = server
        self.context = ssl.create_default_context(cafile=str(cafile)) if server.scheme == "https" else None
        self.token = None
        self._conn = None

    def connection(self, host="127.0.0.1", timeout=10):
        if self.context is None:
            return http.client.HTTPConnection(host, self.server.port, timeout=timeout)
        return http.client.HTTPSConnection(host, self.server.port, context=self.context, timeout=timeout)

    def call(self, method, path, body=None, *, form=None, token=..., headers=None) -> Response:
        headers = dict(headers or {})
        token = self.token if token is ... else token
        if token:
            headers["Authorization"] = f"Bearer {token}"
        data = None
        if form is not None:
            data = form.encode("utf-8")
            headers.setdefault("Content-Type", "application/x-www-form-urlencoded")
        elif body is not None:
            data = json.dumps(body).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        self._conn = self._conn or self.connection()
        try:
            self._conn.request(method, path, body=data, headers=headers)
            answer = self._conn.getresponse()
            return Response(answer.status, answer.headers, answer.read())
        except Exception:
            self._conn.close()
            self._conn = None
            raise

    def sign_in(self, username="admin", password=ADMIN_PASSWORD) -> dict:
        answer = self.call("POST", "/api/v1/auth/token", {"username": username, "password": password,
                                                          "channel": "CLI"}, token=None)
        assert answer.status == 200, answer.body
        tokens = answer.json()
        self.token = tokens["accessToken"]
        return tokens


@pytest.fixture
def client(pki_server, test_pki):
    return Client(pki_server, test_pki.ca_pem_path)


# --- TLS and plain HTTP -----------------------------------------------------------

@pytest.mark.parametrize("identity, host, failure", [
    ("valid", "127.0.0.1", None),
    ("valid", "localhost", None),
    ("self_signed", "127.0.0.1", "self-signed certificate"),
    ("expired", "127.0.0.1", "certificate has expired"),
    ("wrong_name", "127.0.0.1", "IP address mismatch"),
    ("wrong_name", "localhost", "Hostname mismatch"),
])
def test_tls_handshake_against_the_test_ca(pki_server_factory, test_pki, identity, host, failure):
    server = pki_server_factory(identity)
    context = ssl.create_default_context(cafile=str(test_pki.ca_pem_path))
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        if failure is None:
            with context.wrap_socket(raw, server_hostname=host) as tls:
                presented = x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))
                assert certs.fingerprint_sha256(presented) == test_pki.valid.fingerprint
        else:
            with pytest.raises(ssl.SSLCertVerificationError, match=failure):
                context.wrap_socket(raw, server_hostname=host)
    if failure is not None:
        deadline = time.monotonic() + 5
        while not server.handshake_failures and time.monotonic() < deadline:
            time.sleep(0.01)
        assert server.handshake_failures, "the refused handshake is kept for the test"
    assert server.requests == []


def test_a_chain_can_present_another_leaf_before_the_pinned_one(pki_server_factory, test_pki):
    server = pki_server_factory("other_leaf_first")
    context = ssl.create_default_context(cafile=str(test_pki.ca_pem_path))
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            first = x509.load_der_x509_certificate(tls.getpeercert(binary_form=True))
    assert certs.fingerprint_sha256(first) == test_pki.other_leaf_first.fingerprint
    assert test_pki.other_leaf_first.chain[0] == test_pki.valid.certificate


def test_the_test_ca_is_usable_as_a_hashed_directory(test_pki, pki_server):
    context = ssl.create_default_context(capath=str(test_pki.ca_cert_dir))
    with socket.create_connection(("127.0.0.1", pki_server.port), timeout=5) as raw:
        with context.wrap_socket(raw, server_hostname="localhost"):
            pass


def test_plain_http_server_listens_on_loopback(pki_server_http):
    assert pki_server_http.base_url == f"http://127.0.0.1:{pki_server_http.port}"
    assert pki_server_http.env == {}
    answer = Client(pki_server_http).call("GET", "/api/v1/auth/public-key")
    assert answer.status == 200
    assert pki_server_http.last_request.tls is False


def test_tls_server_names_its_base_url_and_trust_environment(pki_server, test_pki):
    assert pki_server.base_url == f"https://127.0.0.1:{pki_server.port}"
    assert pki_server.base_url_for("localhost") == f"https://localhost:{pki_server.port}"
    assert pki_server.env == {"SSL_CERT_FILE": str(test_pki.ca_pem_path)}
    assert pki_server._httpd.server_address[0] == "127.0.0.1"


# --- recording ----------------------------------------------------------------------

def test_every_request_is_recorded_as_sent(client, pki_server):
    client.call("POST", "/api/v1/users/build+agent/credentials/reset?x=a+b&y=", "ignored", token="t",
                headers={"X-Keldrow-Correlation-Id": "corr-1", "Content-Type": "application/json"})
    client.call("GET", "/oauth/nowhere")
    first, second = pki_server.requests
    assert (first.method, first.path, first.query) == ("POST", "/api/v1/users/build+agent/credentials/reset",
                                                       "x=a+b&y=")
    assert first.query_params == {"x": "a b", "y": ""}
    assert first.header("authorization") == "Bearer t"
    assert first.correlation_id == "corr-1"
    assert first.body == b'"ignored"' and first.json() == "ignored"
    assert first.tls is True
    assert second.received_at >= first.received_at
    assert second.body == b"" and second.correlation_id is None
    assert pki_server.requests_to("POST", "/api/v1/users/{username}/credentials/reset") == [first]
    pki_server.clear_requests()
    assert pki_server.requests == []


def test_each_request_keeps_the_answer_it_got(client, pki_server):
    answered = client.call("GET", "/api/v1/auth/public-key")
    client.call("POST", "/api/v1/auth/logout-all", headers={"Content-Type": "application/json"})
    first, second = pki_server.requests
    assert first.answer.status == 200 and first.answer.body == answered.body
    assert first.answer.json()["algorithm"] == "EdDSA"
    assert first.answer.header("content-type") == "application/json"
    assert first.answer.header("X-Keldrow-Correlation-Id") == answered.headers["X-Keldrow-Correlation-Id"]
    assert (second.answer.status, second.answer.json()["code"]) == (401, "UNAUTHORIZED")


def test_answers_echo_the_correlation_id_or_make_one(client):
    echoed = client.call("GET", "/api/v1/auth/public-key", headers={"X-Keldrow-Correlation-Id": "abc-123"})
    made = client.call("GET", "/api/v1/auth/public-key")
    assert echoed.headers["X-Keldrow-Correlation-Id"] == "abc-123"
    assert len(made.headers["X-Keldrow-Correlation-Id"]) == 36


# --- scripting -----------------------------------------------------------------------

def test_queued_answers_come_first_then_route_scripts_then_defaults(client, pki_server):
    pki_server.script("GET", "/api/v1/auth/public-key", refusal(503, "BUSY", "later"), times=2)
    pki_server.enqueue(Answer(status=418, body="teapot", content_type="text/plain"))
    statuses = [client.call("GET", "/api/v1/auth/public-key").status for _ in range(4)]
    assert statuses == [418, 503, 503, 200]


def test_scripted_answers(client, pki_server):
    cases = [
        (refusal(404, "NOT_FOUND", "No such user"), 404, {"code": "NOT_FOUND", "message": "No such user"}),
        (Answer(extra={"surplus": 1}), 200, lambda body: body["surplus"] == 1 and "issuer" in body),
        (Answer(missing=("issuer", "audience")), 200, lambda body: list(body) == ["algorithm", "publicKeyPem"]),
        (Answer(status=201, transform=lambda body: {"issuer": body["issuer"]}), 201,
         lambda body: list(body) == ["issuer"]),
        (Answer(body="null"), 200, None),
        (Answer(body=b"\x00\x01", headers={"X-Keldrow-Correlation-Id": None, "X-Other": "v"}), 200, None),
    ]
    for answer, status, expected in cases:
        pki_server.enqueue(answer)
        got = client.call("GET", "/api/v1/auth/public-key")
        assert got.status == status, answer
        if callable(expected):
            assert expected(got.json()), got.body
        elif expected is not None:
            assert got.json() == expected
    assert got.body == b"\x00\x01"
    assert got.headers["X-Keldrow-Correlation-Id"] is None and got.headers["X-Other"] == "v"
    # A body of bytes is rewritten as it is.
    pki_server.enqueue(Answer(body=b"\x00\x01", transform=lambda data: data[::-1]))
    assert client.call("GET", "/api/v1/auth/public-key").body == b"\x01\x00"


def test_extra_and_missing_members_reach_each_element_of_an_array(client, pki_server):
    client.sign_in()
    pki_server.state.add_user("alice")
    pki_server.enqueue(Answer(extra={"surplus": True}, missing=("version",)))
    accounts = client.call("GET", "/api/v1/users").json()
    assert len(accounts) == 2
    assert all("version" not in a and a["surplus"] is True for a in accounts)


def test_a_delayed_answer_waits(client, pki_server):
    pki_server.script("GET", "/api/v1/auth/public-key", delay=0.3)
    started = time.monotonic()
    assert client.call("GET", "/api/v1/auth/public-key").status == 200
    assert time.monotonic() - started >= 0.3


@pytest.mark.parametrize("mode, failure", [
    (True, (http.client.RemoteDisconnected, ConnectionError, ssl.SSLError)),
    ("reset", (ConnectionResetError, http.client.RemoteDisconnected, ssl.SSLError)),
])
@pytest.mark.parametrize("plain", [False, True])
def test_a_dropped_connection_gets_no_answer(pki_server_factory, test_pki, mode, failure, plain):
    server = pki_server_factory(None if plain else "valid")
    server.script("GET", "/api/v1/users", drop=mode, times=2)
    client = Client(server, test_pki.ca_pem_path)
    for _ in range(2):
        with pytest.raises(failure):
            client.call("GET", "/api/v1/users")
    assert client.call("GET", "/api/v1/users").status == 401
    sent = server.requests_to("GET", "/api/v1/users")
    assert [request.answer.status if request.answer else None for request in sent] == [None, None, 401]


def test_a_cut_answer_sends_its_headers_and_part_of_its_body(client, pki_server):
    pki_server.script("GET", "/api/v1/auth/public-key", cut_after=5, times=1)
    with pytest.raises(http.client.IncompleteRead) as cut:
        client.call("GET", "/api/v1/auth/public-key")
    assert len(cut.value.partial) == 5
    assert client.call("GET", "/api/v1/auth/public-key").status == 200


@pytest.mark.parametrize("how", ["close", "reset", "garbage"])
@pytest.mark.parametrize("where", ["head", "body"])
def test_an_answer_breaks_off_after_a_named_header_or_part_of_its_body(pki_server, test_pki, how, where):
    cut = {"head_cut_after": "X-Keldrow-Correlation-Id"} if where == "head" else {"cut_after": 5}
    pki_server.script("GET", "/api/v1/auth/public-key", cut_how=how, times=1, **cut)
    context = ssl.create_default_context(cafile=str(test_pki.ca_pem_path))
    received, failure = b"", None
    with socket.create_connection(("127.0.0.1", pki_server.port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            tls.sendall(b"GET /api/v1/auth/public-key HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                while chunk := tls.recv(4096):
                    received += chunk
            except (ssl.SSLError, ConnectionError) as broken:
                failure = broken
    assert received.startswith(b"HTTP/1.1 200 "), received
    head, _, body = received.partition(b"\r\n\r\n")
    if where == "head":
        assert body == b"" and not received.endswith(b"\r\n\r\n") and received.endswith(b"\r\n")
        assert received.split(b"\r\n")[-2].lower().startswith(b"x-keldrow-correlation-id: ")
    else:
        assert len(body) == 5
    if how == "garbage":
        assert isinstance(failure, ssl.SSLError), failure
    assert Client(pki_server, test_pki.ca_pem_path).call("GET", "/api/v1/auth/public-key").status == 200


def test_the_gaps_between_requests_can_be_measured(client, pki_server):
    for _ in range(2):
        client.call("GET", "/api/v1/auth/public-key")
        time.sleep(0.2)
    first, second = pki_server.requests
    assert second.received_at - first.received_at >= 0.2


def test_unknown_paths_and_methods_are_refused_with_the_refusal_shape(client):
    missing = client.call("GET", "/api/v1/nothing")
    wrong = client.call("DELETE", "/api/v1/auth/ping")
    assert (missing.status, list(missing.json())) == (404, REFUSAL)
    assert (wrong.status, wrong.json()["code"], wrong.headers["Allow"]) == (405, "METHOD_NOT_ALLOWED", "GET")


# --- default answers of every endpoint ----------------------------------------------

@pytest.fixture
def world(pki_server):
    """A scope with a ready family, a leaf, a pending request and a second user."""
    state = pki_server.state
    family = state.setup_family()
    leaf = state.issue_leaf(name="web")
    request = state.create_intermediate_request("default", "default", "next", "ecdsa-p256", "CN=Next CA")
    alice = state.add_user("alice", "alice-password-1", roles=["role_operator"])
    state.revoke_leaf(state.issue_leaf(name="gone").issuance_id, 0, "compromised")
    return {"family": family, "leaf": leaf, "request": request, "alice": alice,
            "intermediate": family.active_intermediate}


def _case(method, path, body, status, shape, item_shape=None, **kw):
    return pytest.param(method, path, body, status, shape, item_shape, id=f"{method} {path.split('?')[0]}", **kw)


def _versions(w):
    return {"expectedVersion": w["family"].root.version, "expectedFamilyVersion": w["family"].version,
            "reason": "test", "scope": {"team": "default", "environment": "default"}}


def _intermediate_versions(w):
    return {"expectedVersion": w["intermediate"].version, "expectedFamilyVersion": w["family"].version,
            "reason": "test"}


SCOPE = "?teamCode=default&environment=default"
ENDPOINTS = [
    _case("POST", "/api/v1/auth/refresh", lambda w: "refresh", 200, TOKENS),
    _case("POST", "/api/v1/auth/logout", lambda w: "refresh", 204, None),
    _case("POST", "/api/v1/auth/logout-all", None, 204, None),
    _case("GET", "/api/v1/auth/ping", None, 200, ["message"]),
    _case("GET", "/api/v1/auth/me", None, 200, CURRENT_USER),
    _case("GET", "/api/v1/auth/public-key", None, 200, VERIFIER_KEY),
    _case("GET", "/api/v1/users", None, 200, None, ACCOUNT),
    _case("POST", "/api/v1/users", lambda w: {"username": "bob", "displayName": "Bob", "email": "b@x",
                                              "roleCode": "role_viewer"}, 201, ONE_TIME),
    _case("PUT", "/api/v1/users/{alice}", lambda w: {"expectedVersion": 0, "displayName": "Al", "email": "a@x",
                                                     "status": "DISABLED"}, 200, ACCOUNT),
    _case("DELETE", "/api/v1/users/{alice}", lambda w: {"expectedVersion": 0, "reason": "left"}, 204, None),
    _case("PUT", "/api/v1/users/{alice}/role", lambda w: {"roleCode": "role_admin"}, 200, ACCOUNT),
    _case("GET", "/api/v1/users/alice/credentials/state", None, 200, CREDENTIAL_STATE),
    _case("POST", "/api/v1/users/alice/credentials/reset", None, 200, ONE_TIME),
    _case("GET", "/api/v1/cert/application-ca/status" + SCOPE, None, 200, CA_STATUS),
    _case("POST", "/api/v1/cert/application-ca/setup", lambda w: {
        "scope": {"team": "ops", "environment": "prod"}, "commonName": " Ops Root ", "organization": "Ops",
        "organizationalUnit": ""}, 200, ROOT_SETUP),
    _case("GET", "/api/v1/cert/application-ca/root" + SCOPE, None, 200, ROOT),
    _case("POST", "/api/v1/cert/application-ca/root/retire", _versions, 200, ROOT_RETIRE),
    _case("POST", "/api/v1/cert/application-ca/root/revoke", _versions, 200, ROOT_REVOKE),
    _case("GET", "/api/v1/cert/inventory" + SCOPE, None, 200, INVENTORY),
    _case("POST", "/api/v1/cert/intermediates/requests", lambda w: {
        "teamCode": "default", "environment": "default", "name": "web", "algorithm": "ecdsa-p384",
        "subjectDn": "CN=Web CA,O=Team"}, 201, PROVISIONING),
    _case("GET", "/api/v1/cert/intermediates/requests" + SCOPE + "&name=next", None, 200, ["items"]),
    _case("GET", "/api/v1/cert/intermediates/current" + SCOPE, None, 200, CURRENT_INTERMEDIATE),
    _case("GET", "/api/v1/cert/intermediates/history" + SCOPE, None, 200, HISTORY),
    _case("POST", "/api/v1/cert/intermediates/{intermediate}/retire" + SCOPE, _intermediate_versions, 200,
          INTERMEDIATE_RETIRE),
    _case("POST", "/api/v1/cert/intermediates/{intermediate}/revoke" + SCOPE, _intermediate_versions, 200,
          INTERMEDIATE_REVOKE),
    _case("GET", "/api/v1/cert/leaves" + SCOPE, None, 200, LEAF_LIST),
    _case("POST", "/api/v1/cert/leaves/{leaf}/revoke", lambda w: {"expectedVersion": 0, "reason": "x"}, 200,
          LEAF_REVOKE),
    _case("GET", "/api/v1/cert/audit/revocations" + SCOPE + "&limit=50", None, 200, None, AUDIT_ENTRY),
]


@pytest.mark.parametrize("method, path, body, status, shape, item_shape", ENDPOINTS)
def test_each_endpoint_answers_a_record_of_its_shape(client, world, method, path, body, status, shape, item_shape):
    tokens = client.sign_in()
    path = path.format(alice=world["alice"].id, intermediate=world["intermediate"].id,
                       leaf=world["leaf"].issuance_id)
    payload = body(world) if body else None
    if payload == "refresh":
        payload = {"refreshToken": tokens["refreshToken"]}
    headers = {"Content-Type": "application/json"} if payload is None and method == "POST" else None
    answer = client.call(method, path, payload, headers=headers)
    assert answer.status == status, answer.body
    assert answer.headers["X-Keldrow-Correlation-Id"]
    if status == 204:
        assert answer.body == b""
        return
    decoded = answer.json()
    if shape is not None:
        assert list(decoded) == shape
    if item_shape is not None:
        assert decoded and all(list(item) == item_shape for item in decoded)


def test_nested_records_have_their_shapes(client, world):
    client.sign_in()
    inventory = client.call("GET", "/api/v1/cert/inventory" + SCOPE).json()
    assert inventory["scope"] == {"team": "default", "environment": "default"}
    assert [list(item) for item in inventory["items"]] == [INVENTORY_ITEM, INVENTORY_ITEM]
    assert [item["role"] for item in inventory["items"]] == ["ROOT", "INTERMEDIATE"]
    history = client.call("GET", "/api/v1/cert/intermediates/history" + SCOPE).json()
    assert list(history["items"][0]) == HISTORY_ITEM
    assert [list(leaf) for leaf in history["items"][0]["signedLeafCertificates"]] == [LEAF_SUMMARY, LEAF_SUMMARY]
    leaves = client.call("GET", "/api/v1/cert/leaves" + SCOPE).json()
    assert leaves["items"][0]["sans"] == [{"type": "DNS", "value": "localhost"}]
    assert [leaf["status"] for leaf in leaves["items"]] == ["ACTIVE", "REVOKED"]
    pending = client.call("GET", "/api/v1/cert/intermediates/requests" + SCOPE).json()
    assert [list(item) for item in pending["items"]] == [PENDING_SUMMARY]
    status = client.call("GET", "/api/v1/cert/application-ca/status" + SCOPE).json()
    assert (status["familyStatus"], status["setupState"], status["leafIssuanceReady"]) == ("READY", "COMPLETED",
                                                                                            True)


def test_an_unconfigured_scope_answers_as_not_configured(client):
    client.sign_in()
    status = client.call("GET", "/api/v1/cert/application-ca/status?teamCode=&environment=").json()
    assert status["scope"] == {"team": "default", "environment": "default"}
    assert (status["familyStatus"], status["setupState"]) == ("NOT_CONFIGURED", "NOT_CONFIGURED")
    current = client.call("GET", "/api/v1/cert/intermediates/current" + SCOPE)
    assert (current.status, current.json()["code"]) == (404, "PKI_FAMILY_NOT_CONFIGURED")
    bad_scope = client.call("GET", "/api/v1/cert/leaves?teamCode=a..b&environment=x")
    assert (bad_scope.status, bad_scope.json()["code"]) == (400, "INVALID_SCOPE")


@pytest.mark.parametrize("path, first_pem_is", [
    ("/api/v1/cert/application-ca/root/certificate" + SCOPE, "root"),
    ("/api/v1/cert/intermediates/current/certificate" + SCOPE, "intermediate"),
    ("/api/v1/cert/intermediates/current/chain" + SCOPE, "intermediate"),
    ("/api/v1/cert/leaves/{leaf}/certificate", "leaf"),
    ("/api/v1/cert/leaves/{leaf}/chain", "leaf"),
])
def test_downloads_are_real_certificates(client, world, path, first_pem_is):
    client.sign_in()
    answer = client.call("GET", path.format(leaf=world["leaf"].issuance_id))
    assert answer.status == 200
    assert answer.headers["Content-Type"] == "application/x-pem-file"
    chain = certs.load_certificates(answer.body)
    expected = {"root": world["family"].root.certified, "intermediate": world["intermediate"].certified,
                "leaf": world["leaf"].certified}[first_pem_is]
    assert chain[0] == expected.certificate
    for cert, issuer in zip(chain, chain[1:]):
        assert certs.is_signed_by(cert, issuer)


# --- authentication and sessions ---------------------------------------------------

def test_bearer_tokens_are_ed25519_jwts_the_verifier_key_checks(client, pki_server):
    tokens = client.sign_in()
    key = client.call("GET", "/api/v1/auth/public-key").json()
    assert key["algorithm"] == "EdDSA"
    assert (key["issuer"], key["audience"]) == (pki_server.base_url, "keldrow-api")
    public = serialization.load_pem_public_key(key["publicKeyPem"].encode("ascii"))
    header_text, payload_text, signature = tokens["accessToken"].split(".")
    public.verify(b64url_decode(signature), f"{header_text}.{payload_text}".encode("ascii"))
    header, claims = decode_unverified(tokens["accessToken"])
    assert header == {"alg": "EdDSA", "typ": "JWT"}
    assert claims["sub"] == pki_server.state.admin.id
    assert (claims["iss"], claims["aud"]) == (key["issuer"], key["audience"])
    assert claims["exp"] - claims["iat"] == tokens["expiresIn"] == 900


def test_authentication_refusals(client, pki_server):
    cases = [
        ({"username": "admin", "password": "wrong", "channel": "CLI"}, 401, "INVALID_CREDENTIALS"),
        ({"username": "nobody", "password": "x", "channel": "CLI"}, 401, "INVALID_CREDENTIALS"),
        ({"username": "admin", "password": ADMIN_PASSWORD}, 400, "VALIDATION_FAILED"),
    ]
    for body, status, code in cases:
        answer = client.call("POST", "/api/v1/auth/token", body, token=None)
        assert (answer.status, list(answer.json()), answer.json()["code"]) == (status, REFUSAL, code), body
    not_json = client.call("POST", "/api/v1/auth/token", form="username=admin")
    assert (not_json.status, not_json.json()["code"]) == (415, "UNSUPPORTED_MEDIA_TYPE")
    for token in (None, "not-a-token", pki_server.state.tokens.mint(pki_server.state.admin.id)):
        answer = client.call("GET", "/api/v1/auth/me", token=token)
        assert (answer.status, answer.json()["code"]) == (401, "UNAUTHORIZED"), token


def test_expired_access_tokens_are_refused_until_refreshed(client, pki_server):
    tokens = client.sign_in()
    pki_server.state.expire_access_tokens()
    assert client.call("GET", "/api/v1/auth/ping").status == 401
    renewed = client.call("POST", "/api/v1/auth/refresh", {"refreshToken": tokens["refreshToken"]}).json()
    assert renewed["refreshToken"] != tokens["refreshToken"]
    assert client.call("GET", "/api/v1/auth/ping", token=renewed["accessToken"]).json() == {"message": "pong"}
    reused = client.call("POST", "/api/v1/auth/refresh", {"refreshToken": tokens["refreshToken"]})
    assert (reused.status, reused.json()["code"]) == (401, "INVALID_REFRESH_TOKEN")


def test_a_new_user_must_change_the_one_time_password(client, pki_server):
    client.sign_in()
    issued = client.call("POST", "/api/v1/users", {"username": "carol", "displayName": "Carol",
                                                   "email": "c@x", "roleCode": "role_operator"}).json()
    assert (issued["credentialState"], issued["passwordChangeRequired"]) == ("ONE_TIME_ISSUED", True)
    first = client.sign_in("carol", issued["oneTimeCredential"])
    assert first["passwordChangeRequired"] is True
    blocked = client.call("GET", "/api/v1/auth/me")
    assert (blocked.status, blocked.json()["code"]) == (403, "PASSWORD_CHANGE_REQUIRED")
    change = {"userId": issued["userId"], "currentPassword": issued["oneTimeCredential"],
              "newPassword": "carol-new-password"}
    assert client.call("POST", "/api/v1/auth/password/change", dict(change, newPassword="short")).status == 400
    assert client.call("POST", "/api/v1/auth/password/change", change).status == 204
    assert client.sign_in("carol", "carol-new-password")["passwordChangeRequired"] is False
    assert client.call("GET", "/api/v1/auth/me").json()["roleCodes"] == ["role_operator"]


def test_user_changes_refuse_stale_versions_and_the_protected_admin(client, pki_server):
    client.sign_in()
    alice = pki_server.state.add_user("ops/admin")
    cases = [
        ("PUT", f"/api/v1/users/{alice.id}", {"expectedVersion": 5, "displayName": "A", "email": "a@x",
                                              "status": "ACTIVE"}, 409, "VERSION_CONFLICT"),
        ("PUT", f"/api/v1/users/{pki_server.state.admin.id}/role", {"roleCode": "role_viewer"}, 403,
         "PROTECTED_ACCOUNT"),
        ("PUT", f"/api/v1/users/{alice.id}/role", {"roleCode": "admin"}, 400, "UNKNOWN_ROLE"),
        ("DELETE", "/api/v1/users/not-a-uuid", {"expectedVersion": 0, "reason": "x"}, 400, "INVALID_IDENTIFIER"),
        ("POST", "/api/v1/users", {"username": "ADMIN", "displayName": "x", "email": "x", "roleCode": "role_viewer"},
         409, "USERNAME_TAKEN"),
    ]
    for method, path, body, status, code in cases:
        answer = client.call(method, path, body)
        assert (answer.status, answer.json()["code"]) == (status, code), path
    encoded = client.call("GET", "/api/v1/users/ops%2Fadmin/credentials/state").json()
    assert encoded["username"] == "ops/admin"


def test_permissions_follow_the_roles(client, pki_server):
    pki_server.state.add_user("viewer", "viewer-password", roles=["role_viewer"])
    client.sign_in("viewer", "viewer-password")
    assert client.call("GET", "/api/v1/cert/leaves" + SCOPE).status == 200
    denied = client.call("GET", "/api/v1/users")
    assert (denied.status, denied.json()["code"]) == (403, "ACCESS_DENIED")


# --- device authorization ---------------------------------------------------------

def _start(client, form="client_id=keldrow-cli"):
    return client.call("POST", "/oauth/device_authorization", form=form, token=None)


def _poll(client, device_code, client_id="keldrow-cli"):
    form = ("grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code"
            f"&device_code={device_code}&client_id={client_id}")
    return client.call("POST", "/oauth/token", form=form, token=None)


def test_device_flow_polls_through_its_scripted_states(client, pki_server):
    pki_server.state.device.outcomes = ["authorization_pending", "slow_down", "approve"]
    start = _start(client)
    assert (start.status, list(start.json())) == (200, DEVICE_START)
    started = start.json()
    assert started["verificationUriComplete"] == f"{started['verificationUri']}?user_code={started['userCode']}"
    answers = [_poll(client, started["deviceCode"]) for _ in range(4)]
    assert [a.status for a in answers] == [400, 400, 200, 400]
    assert [a.json().get("error") for a in answers] == ["authorization_pending", "slow_down", None, "invalid_grant"]
    assert all(list(a.json()) == OAUTH_ERROR for a in answers if a.status == 400)
    tokens = answers[2].json()
    assert list(tokens) == TOKENS
    assert client.call("GET", "/api/v1/auth/me", token=tokens["accessToken"]).json()["username"] == "admin"


@pytest.mark.parametrize("setup, error, status", [
    (lambda s: setattr(s.device, "outcomes", ["access_denied"]), "access_denied", 400),
    (lambda s: setattr(s.device, "outcomes", ["device_flow_superseded"]), "device_flow_superseded", 400),
    (lambda s: setattr(s.device, "expires_in", 0), "expired_token", 400),
    (lambda s: setattr(s.device, "auto_approve", False), "authorization_pending", 400),
])
def test_device_flow_refusals_are_oauth_errors(client, pki_server, setup, error, status):
    setup(pki_server.state)
    device_code = _start(client).json()["deviceCode"]
    for _ in range(2):  # a final state stays final
        answer = _poll(client, device_code)
        assert (answer.status, answer.json()["error"]) == (status, error)


def test_device_flow_form_errors(client, pki_server):
    device_code = _start(client).json()["deviceCode"]
    assert _poll(client, "unknown").json()["error"] == "invalid_grant"
    assert _poll(client, device_code, "other").status == 401
    wrong_grant = client.call("POST", "/oauth/token", form=f"grant_type=password&device_code={device_code}")
    assert wrong_grant.json()["error"] == "unsupported_grant_type"
    assert _start(client, "client_id=").json()["code"] == "INVALID_REQUEST"
    assert _start(client, "client_id=other").status == 401
    with_scope = _start(client, "client_id=keldrow-cli&scope=read+write")
    assert with_scope.status == 200
    assert pki_server.state.device_authorizations[with_scope.json()["deviceCode"]].scope == "read write"


def test_device_flow_approval_by_the_browser(client, pki_server):
    pki_server.state.add_user("dave", "dave-password", roles=["role_viewer"])
    pki_server.state.device.auto_approve = False
    started = _start(client).json()
    assert _poll(client, started["deviceCode"]).json()["error"] == "authorization_pending"
    pki_server.state.approve_device(started["userCode"], "dave")
    tokens = _poll(client, started["deviceCode"]).json()
    assert client.call("GET", "/api/v1/auth/me", token=tokens["accessToken"]).json()["username"] == "dave"


# --- CA and leaf lifecycles ---------------------------------------------------------

def test_root_setup_ceremony_and_offline_intermediate_signing(client, pki_server):
    client.sign_in()
    setup = client.call("POST", "/api/v1/cert/application-ca/setup", {
        "scope": {"team": "Ops", "environment": "prod"}, "commonName": "Ops Root", "organization": "",
        "organizationalUnit": ""}).json()
    assert (setup["setupState"], setup["leafIssuanceReady"]) == ("ROOT_KEY_DELIVERY_PENDING", False)
    assert setup["scope"] == {"team": "ops", "environment": "prod"}
    assert "-----BEGIN PRIVATE KEY-----" in setup["rootPrivateKeyPem"]
    again = client.call("POST", "/api/v1/cert/application-ca/setup", {
        "scope": {"team": "ops", "environment": "prod"}, "commonName": "Ops Root"})
    assert again.status == 409
    complete = {"scope": {"team": "ops", "environment": "prod"}, "expectedVersion": setup["familyVersion"],
                "encryptedRootKeyExportAcknowledged": True}
    assert client.call("POST", "/api/v1/cert/application-ca/complete",
                       dict(complete, expectedVersion=99)).status == 409
    status = client.call("POST", "/api/v1/cert/application-ca/complete", complete).json()
    assert (status["setupState"], status["leafIssuanceReady"]) == ("COMPLETED", True)

    scope = "?teamCode=ops&environment=prod"
    created = client.call("POST", "/api/v1/cert/intermediates/requests", {
        "teamCode": "ops", "environment": "prod", "name": "web ca", "algorithm": "ecdsa-p256",
        "subjectDn": "CN=Web CA"}).json()
    root = certs.CertifiedKey(x509.load_pem_x509_certificate(setup["rootCertificatePem"].encode()),
                              serialization.load_pem_private_key(setup["rootPrivateKeyPem"].encode(), None))
    signed = certs.sign_csr(root, created["csrPem"])
    current = client.call("GET", "/api/v1/cert/intermediates/current" + scope).json()
    body = {"intermediateCertPem": signed.cert_pem, "chainPem": signed.cert_pem + root.cert_pem,
            "expectedRequestVersion": created["version"], "expectedActiveVersion": current["version"],
            "expectedFamilyVersion": current["familyVersion"]}
    stale = client.call("POST", "/api/v1/cert/intermediates/by-name/web+ca/signed" + scope,
                        dict(body, expectedFamilyVersion=0))
    assert (stale.status, stale.json()["code"]) == (409, "VERSION_CONFLICT")
    imported = client.call("POST", "/api/v1/cert/intermediates/by-name/web+ca/signed" + scope, body).json()
    assert list(imported) == IMPORT
    assert imported["fingerprintSha256"] == signed.fingerprint
    now_current = client.call("GET", "/api/v1/cert/intermediates/current" + scope).json()
    assert (now_current["intermediateId"], now_current["name"]) == (imported["intermediateId"], "web ca")
    done = client.call("POST", f"/api/v1/cert/intermediates/requests/{created['requestId']}/signed", body)
    assert (done.status, done.json()["code"]) == (409, "INTERMEDIATE_REQUEST_NOT_PENDING")
    second = client.call("POST", "/api/v1/cert/intermediates/requests", {
        "teamCode": "ops", "environment": "prod", "name": "api ca", "algorithm": "ecdsa-p256",
        "subjectDn": "CN=API CA"}).json()
    foreign = certs.sign_csr(certs.root_ca("Stranger"), second["csrPem"])
    refused = client.call("POST", f"/api/v1/cert/intermediates/requests/{second['requestId']}/signed",
                          dict(body, intermediateCertPem=foreign.cert_pem, expectedRequestVersion=0))
    assert (refused.status, refused.json()["code"]) == (400, "INVALID_INTERMEDIATE_CERTIFICATE")


@pytest.mark.parametrize("profile, password, members", [
    ("BOTH", "p12-password", ["leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem", "localhost.p12", "manifest.json"]),
    ("PEM_ONLY", None, ["leaf-cert.pem", "leaf-chain.pem", "leaf-key.pem", "manifest.json"]),
    ("PKCS12_ONLY", "p12-password", ["localhost.p12", "manifest.json"]),
])
def test_leaf_generation_answers_the_artifact_archive(client, pki_server, profile, password, members):
    pki_server.state.setup_family()
    client.sign_in()
    request = {"teamCode": "default", "environment": "default", "name": "Local dev", "commonName": "localhost",
               "sans": [{"type": "DNS", "value": "localhost"}, {"type": "IP", "value": "127.0.0.1"}],
               "algorithm": "ecdsa-p256", "validityDays": 30, "outputProfile": profile, "keyMode": "GENERATE",
               "csrPem": None, "pkcs12Password": password}
    answer = client.call("POST", "/api/v1/cert/leaves/generate", request)
    assert (answer.status, answer.headers["Content-Type"]) == (201, "application/zip")
    issuance_id = answer.headers["X-Keldrow-Issuance-Id"]
    with zipfile.ZipFile(io.BytesIO(answer.body)) as archive:
        names = archive.namelist()
        top = f"leaf-local-dev-{issuance_id}/"
        assert names == [top + m for m in members]
        assert json.loads(archive.read(top + "manifest.json"))["issuanceId"] == issuance_id
        if "leaf-cert.pem" in members:
            leaf = x509.load_pem_x509_certificate(archive.read(top + "leaf-cert.pem"))
            names = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
            assert [str(n.value) for n in names] == ["localhost", "127.0.0.1"]
    again = client.call("POST", f"/api/v1/cert/leaves/{issuance_id}/artifact",
                        {"outputProfile": profile, "pkcs12Password": password})
    assert (again.status, again.headers["Content-Type"]) == (200, "application/zip")


@pytest.mark.parametrize("change, code", [
    ({"sans": []}, "VALIDATION_FAILED"),
    ({"validityDays": 91}, "VALIDATION_FAILED"),
    ({"outputProfile": "both"}, "VALIDATION_FAILED"),
    ({"pkcs12Password": None}, "VALIDATION_FAILED"),
    ({"algorithm": "ed25519"}, "UNSUPPORTED_ALGORITHM"),
    ({"keyMode": "CSR"}, "UNSUPPORTED_KEY_MODE"),
    ({"sans": [{"type": "IP", "value": "not-an-ip"}]}, "VALIDATION_FAILED"),
])
def test_leaf_generation_refusals(client, pki_server, change, code):
    pki_server.state.setup_family()
    client.sign_in()
    request = {"teamCode": "default", "environment": "default", "name": "n", "commonName": "localhost",
               "sans": [{"type": "DNS", "value": "localhost"}], "algorithm": "ecdsa-p256", "validityDays": 30,
               "outputProfile": "BOTH", "keyMode": "GENERATE", "csrPem": None, "pkcs12Password": "secret"}
    answer = client.call("POST", "/api/v1/cert/leaves/generate", dict(request, **change))
    assert (answer.status, answer.json()["code"]) == (400, code)
    assert "X-Keldrow-Issuance-Id" not in answer.headers


def test_leaf_issuance_needs_a_completed_family(client, pki_server):
    pki_server.state.setup_family(completed=False)
    client.sign_in()
    answer = client.call("POST", "/api/v1/cert/leaves/generate", {
        "teamCode": "default", "environment": "default", "name": "n", "commonName": "c",
        "sans": [{"type": "DNS", "value": "c"}], "algorithm": "ecdsa-p256", "validityDays": 1,
        "outputProfile": "PEM_ONLY", "keyMode": "GENERATE"})
    assert (answer.status, answer.json()["code"]) == (409, "LEAF_ISSUANCE_NOT_READY")


def test_revocations_reach_the_audit_listing(client, pki_server, world):
    client.sign_in()
    leaf = world["leaf"]
    stale = client.call("POST", f"/api/v1/cert/leaves/{leaf.issuance_id}/revoke",
                        {"expectedVersion": 7, "reason": "x"})
    assert stale.status == 409
    revoked = client.call("POST", f"/api/v1/cert/leaves/{leaf.issuance_id.upper()}/revoke",
                          {"expectedVersion": 0, "reason": "key lost"},
                          headers={"X-Keldrow-Correlation-Id": "corr-9"}).json()
    assert (revoked["status"], revoked["version"]) == ("REVOKED", 1)
    # A leaf revoked already is refused as such, whatever version is sent.
    for version in (1, 0):
        again = client.call("POST", f"/api/v1/cert/leaves/{leaf.issuance_id}/revoke",
                            {"expectedVersion": version, "reason": "again"})
        assert (again.status, again.json()) == (409, {"code": "LEAF_ALREADY_REVOKED",
                                                      "message": "The leaf certificate is already revoked."})
    events = client.call("GET", "/api/v1/cert/audit/revocations" + SCOPE + "&limit=1").json()
    assert len(events) == 1
    assert (events[0]["eventType"], events[0]["resourceId"], events[0]["correlationId"], events[0]["reason"]) == (
        "LEAF_CERTIFICATE_REVOKED", leaf.issuance_id, "corr-9", "key lost")
    for limit in ("0", "101", "x"):
        bad = client.call("GET", "/api/v1/cert/audit/revocations" + SCOPE + "&limit=" + limit)
        assert (bad.status, bad.json()["code"]) == (400, "INVALID_LIMIT")
