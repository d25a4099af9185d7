"""Stored token sessions against the test PKI server, through the client
probe's session mode (tests/tools/ClientProbe.cpp): the real session store,
token validator and command session service, with a real sign-in to begin."""

import json
import os
import stat
import subprocess
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, refusal

ME = ("GET", "/api/v1/auth/me")
REFRESH = ("POST", "/api/v1/auth/refresh")
SIGN_IN_AGAIN = "Please run 'keldrow auth device' or 'keldrow auth password' again."
PROPERTIES = ["accessToken", "refreshToken", "tokenType", "expiresIn", "refreshExpiresIn", "passwordChangeRequired",
              "issuedAtEpochSeconds"]


class Client:
    """One home directory of stored sessions and verifier keys, driven through the probe."""

    def __init__(self, server, home):
        self.server = server
        self.home = home
        self.log = home / "probe.log"

    @property
    def session_file(self):
        return self.home / "session.json"

    def key(self, team="default", environment="default") -> str:
        return f"{self.server.base_url}|{team}|{environment}"

    def run(self, name, *, scope=None, args=None, sink=None, diag=False):
        command = [os.environ["KELDROW_CLIENT_PROBE"], "session", name, self.server.base_url, "--home",
                   str(self.home), "--log", str(self.log)]
        for key, value in {**(scope or {}), **(args or {})}.items():
            command += ["--arg", f"{key}={value}"]
        if sink:
            command += ["--sink", sink]
        if diag:
            command.append("--diag")
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb", **self.server.env}
        result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=60)
        assert result.returncode == 0, result.stderr
        return result if sink else json.loads(result.stdout)

    def enrol(self, **scope):
        result = self.run("enrol", scope=scope, args={"username": ADMIN_USERNAME, "password": ADMIN_PASSWORD})
        assert result["result"] == str(self.session_file), result
        self.server.clear_requests()

    def me(self, **kwargs):
        return self.run("currentUser", **kwargs)

    def stored(self) -> dict:
        return json.loads(self.session_file.read_bytes())

    def store(self, document: dict) -> None:
        self.session_file.write_bytes(json.dumps(document, separators=(",", ":")).encode("utf-8"))

    def change(self, **values) -> None:
        document = self.stored()
        document[self.key()].update(values)
        self.store(document)

    def log_text(self) -> str:
        return self.log.read_text(encoding="utf-8")


@pytest.fixture
def client(pki_server, tmp_path, keldrow):
    home = tmp_path / "cli-home"
    home.mkdir()
    client = Client(pki_server, home)
    # The server's tokens and the password must reach neither the log nor a file others can read.
    keldrow.secret(ADMIN_PASSWORD)
    keldrow.watch(log=client.log, directory=home)
    return client


def calls(server):
    return [(r.method, r.path) for r in server.requests]


def latest_session(server):
    return server.state.sessions[-1]


def assert_no_secret_in(text, *secrets):
    for secret in secrets:
        assert secret not in text


def test_a_session_within_its_lifetime_makes_exactly_one_request(client, pki_server):
    client.enrol()
    before = client.session_file.read_bytes()
    assert client.me()["result"]["username"] == ADMIN_USERNAME
    assert calls(pki_server) == [ME]
    assert pki_server.requests[0].header("Authorization") == "Bearer " + latest_session(pki_server).access_token
    assert client.session_file.read_bytes() == before


def test_an_expired_session_is_refreshed_once_and_saved_whole(client, pki_server):
    client.enrol()
    old = latest_session(pki_server)
    stored = client.stored()[client.key()]
    client.change(issuedAtEpochSeconds=stored["issuedAtEpochSeconds"] - stored["expiresIn"] + 29)
    started = int(time.time())
    assert client.me()["result"]["username"] == ADMIN_USERNAME
    assert calls(pki_server) == [REFRESH, ME]
    assert json.loads(pki_server.requests[0].body) == {"refreshToken": old.refresh_token}
    renewed = latest_session(pki_server)
    assert pki_server.requests[1].header("Authorization") == "Bearer " + renewed.access_token

    raw = client.session_file.read_bytes()
    document = json.loads(raw)
    assert raw == json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    assert list(document) == [client.key()]
    entry = document[client.key()]
    assert list(entry) == PROPERTIES
    assert entry["accessToken"] == renewed.access_token
    assert entry["refreshToken"] == renewed.refresh_token
    assert entry["tokenType"] == "Bearer"
    assert started <= entry["issuedAtEpochSeconds"] <= int(time.time())
    assert stat.S_IMODE(client.session_file.stat().st_mode) == 0o600
    assert stat.S_IMODE(client.home.stat().st_mode) == 0o700
    assert not (client.home / "session.json.tmp").exists()
    assert_no_secret_in(client.log_text(), old.access_token, old.refresh_token, renewed.access_token,
                        renewed.refresh_token)


def test_an_expired_refresh_token_calls_no_server(client, pki_server):
    client.enrol()
    client.change(issuedAtEpochSeconds=int(time.time()) - 10**6)
    result = client.me()
    assert result["message"] == "Stored refresh token has expired. " + SIGN_IN_AGAIN
    assert calls(pki_server) == []


def crafted(state, kind):
    """An access token for the administrator that fails local verification in one way."""
    subject = state.admin.id
    if kind == "another key":
        return state.tokens.mint(subject, key=Ed25519PrivateKey.generate())
    if kind == "wrong issuer":
        return state.tokens.mint(subject, iss="https://elsewhere.test")
    if kind == "wrong audience":
        return state.tokens.mint(subject, aud="someone-else")
    if kind == "alg HS256":
        return state.tokens.mint(subject, header={"alg": "HS256"})
    if kind == "expired a minute ago":
        return state.tokens.mint(subject, issued_at=int(time.time()) - 900, lifetime=900 - 61)
    raise AssertionError(kind)


@pytest.mark.parametrize("kind, reason", [
    ("another key", "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"),
    ("wrong issuer", "TOKEN_ISSUER_MISMATCH"),
    ("wrong audience", "TOKEN_AUDIENCE_MISMATCH"),
    ("alg HS256", "TOKEN_ALG_NOT_ALLOWED"),
    ("expired a minute ago", "TOKEN_SIGNATURE_OR_CLAIMS_INVALID"),
])
def test_a_token_refused_locally_is_refreshed_before_the_call(client, pki_server, kind, reason):
    client.enrol()
    token = crafted(pki_server.state, kind)
    client.change(accessToken=token)
    assert client.me(diag=True)["result"]["username"] == ADMIN_USERNAME
    assert calls(pki_server) == [REFRESH, ME]
    assert client.stored()[client.key()]["accessToken"] == latest_session(pki_server).access_token
    log = client.log_text()
    assert f"cli jwt validation denied: reason={reason}" in log
    assert f"session flow local access token validation denied: reason={reason}" in log
    assert "session flow refreshed access token validation accepted" in log
    assert_no_secret_in(log, token, token.split(".")[2], latest_session(pki_server).access_token)


def test_a_401_on_the_call_refreshes_and_retries_once(client, pki_server):
    client.enrol()
    pki_server.state.expire_access_tokens()
    assert client.me()["result"]["username"] == ADMIN_USERNAME
    assert calls(pki_server) == [ME, REFRESH, ME]
    assert [r.answer.status for r in pki_server.requests] == [401, 200, 200]
    assert "session flow operation returned 401, attempting refresh-and-retry" in client.log_text()


def test_a_second_401_reaches_the_caller(client, pki_server):
    client.enrol()
    pki_server.script("GET", "/api/v1/auth/me", refusal(401, "UNAUTHORIZED", "Token refused."))
    result = client.me()
    assert result["statusCode"] == 401
    assert calls(pki_server) == [ME, REFRESH, ME]


def test_other_refusals_of_the_call_are_not_retried(client, pki_server):
    client.enrol()
    pki_server.script("GET", "/api/v1/auth/me", refusal(403, "FORBIDDEN", "No."))
    assert client.me()["statusCode"] == 403
    assert calls(pki_server) == [ME]


def test_a_refresh_refused_with_401_ends_in_the_recovery_message(client, pki_server):
    client.enrol()
    pki_server.state.expire_access_tokens()
    pki_server.state.revoke_sessions(user_id=pki_server.state.admin.id)
    result = client.me(sink="Current user lookup")
    assert result.stderr.startswith("Stored session is invalid or revoked. " + SIGN_IN_AGAIN + " [correlationId=")
    assert "Next:" not in result.stdout
    assert calls(pki_server) == [ME, REFRESH]
    assert "session flow refresh denied by server: status=401" in client.log_text()


def test_no_stored_session_names_the_sign_in_commands(client, pki_server):
    result = client.me()
    assert result["message"] == ("No stored session found. Please run 'keldrow auth device' or "
                                 "'keldrow auth password' first.")
    assert result["failure"].endswith("SessionRecoveryRequiredException")
    assert calls(pki_server) == []


def test_without_the_verifier_key_the_renewed_session_stays_stored_but_is_refused(client, pki_server):
    client.enrol()
    for path in sorted((client.home / "keys").rglob("*"), reverse=True):
        path.unlink() if path.is_file() else path.rmdir()
    result = client.me()
    assert result["message"] == "Refreshed access token failed local validation. " + SIGN_IN_AGAIN
    assert calls(pki_server) == [REFRESH]
    assert client.stored()[client.key()]["accessToken"] == latest_session(pki_server).access_token
    assert "reason=TOKEN_VERIFIER_KEY_UNAVAILABLE" in client.log_text()


def test_sessions_of_two_scopes_share_the_file_and_the_last_one_takes_it_away(client, pki_server):
    client.enrol()
    blue = {"team": "blue", "environment": "prod"}
    client.enrol(**blue)
    assert list(client.stored()) == [client.key(), client.key("blue", "prod")]
    assert client.me(scope=blue)["result"]["username"] == ADMIN_USERNAME

    client.run("clear")
    assert list(client.stored()) == [client.key("blue", "prod")]
    client.run("clear", scope=blue)
    assert not client.session_file.exists()
    assert not (client.home / "session.json.tmp").exists()
