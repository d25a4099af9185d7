"""Answers that hold a secret, cut short by the server inside that secret: the
run fails, and the part of the secret that arrived reaches neither cli.log,
the console nor any file the run wrote (the `keldrow` fixture's audit checks
all three after each test; the checks here say which failure it was)."""

import json
import re
import time

import pytest

from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, Answer
from test_signin import password_file, sign_in, Secrets

# The parser's own words and where it stopped; never the text it read.
PARSE_FAILURE = re.compile(r"Malformed JSON at byte \d+: ")


def sent_prefix(server, method, path) -> str:
    """The part of the cut secret that the server sent: the text after the last quote."""
    answer = server.requests_to(method, path)[-1].answer
    return answer.body.decode("utf-8").rsplit('"', 1)[-1]


@pytest.fixture
def signed_in(keldrow, pki_server):
    keldrow.use_server(pki_server)
    keldrow.secret(ADMIN_PASSWORD)
    assert sign_in(keldrow, Secrets(keldrow, pki_server)).returncode == 0
    pki_server.clear_requests()
    return keldrow


def expire_access_token(keldrow):
    path = keldrow.cli_home / "session.json"
    sessions = json.loads(path.read_text())
    for entry in sessions.values():
        entry["issuedAtEpochSeconds"] = int(time.time()) - entry["expiresIn"] - 60
    path.write_text(json.dumps(sessions))


def password_sign_in(keldrow):
    path = password_file(keldrow, ADMIN_PASSWORD)
    return keldrow.run("auth", "password", "--username", ADMIN_USERNAME, "--password-file", str(path), input="y\n")


def device_sign_in(keldrow):
    return keldrow.run("auth", "device", input="y\n", timeout=120)


def refresh(keldrow):
    expire_access_token(keldrow)
    return keldrow.run("me")


def create_user(keldrow):
    return keldrow.run("users", "create", "--username", "carol", "--display-name", "Carol", "--email",
                       "carol@example.org")


def reset_password(keldrow):
    return keldrow.run("users", "reset-password", "bob", "--confirm", "bob")


@pytest.mark.parametrize("run, signed, method, path, member", [
    (password_sign_in, False, "POST", "/api/v1/auth/token", "accessToken"),
    (password_sign_in, False, "POST", "/api/v1/auth/token", "refreshToken"),
    (device_sign_in, False, "POST", "/oauth/device_authorization", "deviceCode"),
    (device_sign_in, False, "POST", "/oauth/token", "accessToken"),
    (device_sign_in, False, "POST", "/oauth/token", "refreshToken"),
    (refresh, True, "POST", "/api/v1/auth/refresh", "refreshToken"),
    (create_user, True, "POST", "/api/v1/users", "oneTimeCredential"),
    (reset_password, True, "POST", "/api/v1/users/bob/credentials/reset", "oneTimeCredential"),
], ids=lambda value: getattr(value, "__name__", None) if callable(value) else None)
def test_an_answer_cut_inside_its_secret_leaves_the_secret_out(keldrow, pki_server, request, run, signed, method,
                                                              path, member):
    keldrow.use_server(pki_server)
    keldrow.secret(ADMIN_PASSWORD)
    if signed:
        request.getfixturevalue("signed_in")
    bob = pki_server.state.add_user("bob", "Bob-Passw0rd-Long")
    keldrow.secret(bob.password)
    pki_server.script(method, path, Answer(cut_inside=member), times=1)

    result = run(keldrow)
    assert result.returncode == 1, result.stdout + result.stderr
    prefix = sent_prefix(pki_server, method, path)
    assert len(prefix) >= 6
    # Issued by the server, never shown: secrets of the run whatever their length.
    keldrow.secret(prefix, *(user.password for user in pki_server.state.users.values() if user.password))
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert "Keldrow server returned an invalid" in log
    assert PARSE_FAILURE.search(log), log
    assert prefix not in log and "last read" not in log
    assert prefix not in result.stdout + result.stderr
