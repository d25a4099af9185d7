"""Signing in and out as a user does: password sign-in from a password file or
at the console, the forced change of a temporary password, the device flow,
the acceptance of the server's verifier values, logout and logout-all, `me`,
`ping` and the `auth` group. After every run the console output and cli.log
are searched for each password, token and device code of the run."""

import hashlib
import json
import os
import stat
from pathlib import Path

import pytest

from conftest import keldrow_binary
from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, Answer, refusal
from terminal import PtySession

ACCEPT_PROMPT = "Accept these JWT validation values and store the local session? [y/N] "
NEW_PASSWORD = "Fresh-Passw0rd-After-Change"
GENERIC_SIGN_IN_FAILURE = "Initialization failed could not be completed safely."


# --- helpers -------------------------------------------------------------------

class Secrets:
    """Every secret a test used, searched for in what the runs left behind."""

    def __init__(self, keldrow, *servers):
        self.keldrow = keldrow
        self.servers = servers
        self.texts = [ADMIN_PASSWORD, NEW_PASSWORD]
        self.outputs = []
        keldrow.secret(*self.texts)

    def add(self, *values):
        self.texts += [v for v in values if v]
        self.keldrow.secret(*values)

    def issued(self):
        found = list(self.texts)
        for server in self.servers:
            for session in server.state.sessions:
                # the whole token, and its signature, which no other token shares
                found += [session.access_token, session.access_token.rsplit(".", 1)[-1], session.refresh_token]
            found += list(server.state.device_authorizations)
        return found

    def record(self, result):
        if isinstance(result, str):
            self.outputs.append(result)
        else:
            self.outputs += [result.stdout, result.stderr]
        return result

    def assert_none_leaked(self):
        log = self.keldrow.cli_home / "log" / "cli.log"
        places = {"console": "\n".join(self.outputs), "cli.log": log.read_text(errors="replace") if log.exists() else ""}
        for secret in self.issued():
            for place, text in places.items():
                assert secret not in text, f"a secret reached the {place}"


@pytest.fixture
def secrets(keldrow, pki_server):
    watched = Secrets(keldrow, pki_server)
    yield watched
    watched.assert_none_leaked()


def password_file(keldrow, text, name="password.txt", mode=0o600, data=None) -> Path:
    path = keldrow.workdir / name
    path.write_bytes(data if data is not None else (text + "\n").encode("utf-8"))
    path.chmod(mode)
    return path


def sign_in(keldrow, secrets, *, username=ADMIN_USERNAME, password=ADMIN_PASSWORD, answer="y\n", extra=()):
    path = password_file(keldrow, password)
    return secrets.record(keldrow.run("auth", "password", "--username", username, "--password-file", str(path),
                                      *extra, input=answer))


def mode_of(path: Path) -> int:
    return stat.S_IMODE(path.stat().st_mode)


def stored_state(keldrow) -> list[str]:
    """What a sign-in can leave behind: the session file and the verifier files."""
    home = keldrow.cli_home
    found = []
    if (home / "session.json").exists():
        found.append("session.json")
    keys = home / "keys"
    if keys.exists():
        found += sorted(str(p.relative_to(home)) for p in keys.rglob("*") if p.is_file())
    return found


def assert_nothing_stored(keldrow, server=None):
    """Nothing stored, and, given the server, none of its sessions left live:
    a session the sign-in received and did not keep was signed out again."""
    assert stored_state(keldrow) == []
    if server is not None:
        assert not [s for s in server.state.sessions if not s.revoked]


def sessions_of(keldrow) -> dict:
    return json.loads((keldrow.cli_home / "session.json").read_text())


def assert_signed_in(keldrow, server, *, team="default", environment="default"):
    home = keldrow.cli_home
    session_file = home / "session.json"
    assert mode_of(session_file) == 0o600
    assert mode_of(home) == 0o700
    key = f"{server.base_url}|{team}|{environment}"
    stored = sessions_of(keldrow)[key]
    assert list(stored) == ["accessToken", "refreshToken", "tokenType", "expiresIn", "refreshExpiresIn",
                            "passwordChangeRequired", "issuedAtEpochSeconds"]
    assert stored["passwordChangeRequired"] is False
    assert server.state.session_for_access_token(stored["accessToken"]) is not None
    key_dirs = [p for p in (home / "keys").iterdir()]
    assert len(key_dirs) == 1 and mode_of(key_dirs[0]) == 0o700
    pem = key_dirs[0] / "backend-jwt-ed25519-public.pem"
    properties = key_dirs[0] / "backend-jwt-validation.properties"
    assert pem.read_text() == server.state.tokens.public_key_pem.strip() + "\n"
    assert mode_of(pem) == 0o600 and mode_of(properties) == 0o600
    issuer = server.state.tokens.issuer.replace(":", "\\:")
    assert properties.read_text().splitlines()[2:] == ["audience=keldrow-api", f"issuer={issuer}"]
    return stored


def error_line(result) -> str:
    """The failure the run reported, which makes it end with status 1."""
    assert result.returncode == 1, result.stdout + result.stderr
    lines = [line for line in result.stderr.splitlines() if line.strip()]
    assert lines, result.stdout
    return lines[-1].removeprefix("\u274c ")  # the sign shows only on a console


# --- password sign-in ----------------------------------------------------------

def test_password_file_sign_in_stores_the_session_and_the_verifier_owner_only(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = sign_in(keldrow, secrets)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    out = result.stdout
    for expected in [
        "JWT validation metadata\n",
        f"  Origin:                  {pki_server.base_url}\n",
        f"  Issuer:                  {pki_server.state.tokens.issuer}\n",
        "  Audience:                keldrow-api\n",
        "  Local Storage:           access and refresh tokens plus verifier metadata\n",
        ACCEPT_PROMPT,
        "Password authentication successful\n",
        "Signed in as\n",
        "  Username:                admin\n",
        "  Display Name:            Bootstrap Administrator\n",
        "  Check:                   Not your account? Run 'keldrow auth logout' and start again\n",
        "  User:                    admin\n",
        f"  Path:                    {keldrow.cli_home / 'session.json'}\n",
        "  Token Type:              Bearer\n",
        "  Expires In Seconds:      900\n",
        "  Command:                 keldrow ping\n",
    ]:
        assert expected in out
    # the verifier values are shown before the question, the account after the yes
    assert out.index("JWT validation metadata") < out.index(ACCEPT_PROMPT) < out.index("Signed in as")
    assert_signed_in(keldrow, pki_server)
    login = pki_server.requests_to("POST", "/api/v1/auth/token")[0].json()
    assert login == {"username": "admin", "password": ADMIN_PASSWORD, "channel": "CLI"}


@pytest.mark.parametrize("answer", ["Y\n", "  yes  \n", "YES\n"])
def test_yes_in_any_case_accepts(keldrow, pki_server, secrets, answer):
    keldrow.use_server(pki_server)
    result = sign_in(keldrow, secrets, answer=answer)
    assert "Password authentication successful" in result.stdout, result.stderr
    assert_signed_in(keldrow, pki_server)


@pytest.mark.parametrize("answer, message", [
    ("n\n", "Authentication cancelled. No local authentication state was stored."),
    ("No\n", "Authentication cancelled. No local authentication state was stored."),
    ("\n", "Authentication cancelled. No local authentication state was stored."),
    ("sure, go ahead\ny\n", "Please answer yes or no. No local authentication state was stored."),
    ("", "Interactive input was cancelled or closed"),
])
def test_anything_but_yes_stores_nothing(keldrow, pki_server, secrets, answer, message):
    keldrow.use_server(pki_server)
    result = sign_in(keldrow, secrets, answer=answer)
    assert result.stdout.count(ACCEPT_PROMPT) == 1
    assert error_line(result).startswith(message + " [correlationId=")
    assert "Password authentication successful" not in result.stdout
    assert_nothing_stored(keldrow, pki_server)


def test_a_declined_sign_in_keeps_the_earlier_session_and_key(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    sign_in(keldrow, secrets)
    before = {name: (keldrow.cli_home / name).read_bytes() for name in stored_state(keldrow)}
    sign_in(keldrow, secrets, answer="n\n")
    assert {name: (keldrow.cli_home / name).read_bytes() for name in stored_state(keldrow)} == before


def test_a_wrong_password_is_rejected_and_stores_nothing(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    secrets.add("Not-The-Admin-Password")
    result = sign_in(keldrow, secrets, password="Not-The-Admin-Password")
    assert error_line(result).startswith(
        "Credentials were rejected. No session was saved; retry with valid credentials or use "
        "'keldrow auth device'. [correlationId=")
    assert ACCEPT_PROMPT not in result.stdout
    assert_nothing_stored(keldrow)


def test_password_option_and_file_together_are_refused_before_any_call(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    path = password_file(keldrow, ADMIN_PASSWORD)
    result = secrets.record(keldrow.run("auth", "password", "--username", "admin", "--password", ADMIN_PASSWORD,
                                        "--password-file", str(path)))
    assert error_line(result).startswith("Use only one of --password or --password-file [correlationId=")
    assert pki_server.requests == []
    assert_nothing_stored(keldrow)


@pytest.mark.parametrize("mode, data, message", [
    (0o664, None, "Password file must not be writable by group or other users"),
    (0o602, None, "Password file must not be writable by group or other users"),
    (0o600, b"x" * 4097, "Password file is too large"),
    (0o600, b"", "Password file is empty"),
    (0o600, b"first\nsecond\n", "Password file must contain one non-empty password and an optional trailing line ending"),
])
def test_unsafe_or_unusable_password_files_are_refused(keldrow, pki_server, secrets, mode, data, message):
    keldrow.use_server(pki_server)
    path = password_file(keldrow, ADMIN_PASSWORD, mode=mode, data=data)
    result = secrets.record(keldrow.run("auth", "password", "--username", "admin", "--password-file", str(path)))
    assert error_line(result).startswith(message + " [correlationId=")
    assert pki_server.requests == []
    assert_nothing_stored(keldrow)


def test_a_password_file_of_4096_bytes_with_crlf_is_read_whole(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    long_password = "p" * 4094
    pki_server.state.add_user("long", long_password)
    secrets.add(long_password)
    path = password_file(keldrow, "", data=(long_password + "\r\n").encode())
    result = secrets.record(keldrow.run("auth", "password", "--username", "long", "--password-file", str(path),
                                        input="y\n"))
    assert "Password authentication successful" in result.stdout, result.stderr
    assert pki_server.requests_to("POST", "/api/v1/auth/token")[0].json()["password"] == long_password


def test_a_blank_password_option_is_refused(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = secrets.record(keldrow.run("auth", "password", "--username", "admin", "--password", "   "))
    assert error_line(result).startswith("Password is required [correlationId=")
    assert pki_server.requests == []


def test_new_password_file_without_a_forced_change_stores_nothing(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    new_file = password_file(keldrow, NEW_PASSWORD, name="new.txt")
    result = sign_in(keldrow, secrets, extra=("--new-password-file", str(new_file)))
    assert error_line(result).startswith(
        "--new-password-file is only valid when the server requires an initial password change")
    assert len(pki_server.requests_to("POST", "/api/v1/auth/token")) == 1
    assert_nothing_stored(keldrow)


@pytest.mark.parametrize("command, status, stopped", [("password", 404, "Login"), ("device", 500, "Initialization")])
def test_a_refused_verifier_key_stops_the_sign_in(keldrow, pki_server, secrets, command, status, stopped):
    keldrow.use_server(pki_server)
    pki_server.script("GET", "/api/v1/auth/public-key", refusal(status, "NO_KEY", "No key here."))
    result = sign_in(keldrow, secrets) if command == "password" else device_sign_in(keldrow, secrets)
    assert error_line(result).startswith(
        f"Unable to fetch JWT verifier public key from server (status {status}). {stopped} stopped. Please check "
        "server JWT key configuration and retry. [correlationId=")
    assert ACCEPT_PROMPT not in result.stdout
    assert_nothing_stored(keldrow, pki_server)


def test_a_verifier_issuer_the_store_refuses_leaves_no_file_after_yes(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.script("GET", "/api/v1/auth/public-key", Answer(extra={"issuer": "https://a\nhttps://b"}))
    result = sign_in(keldrow, secrets)
    assert ACCEPT_PROMPT in result.stdout
    assert "Login failed could not be completed safely." in result.stderr
    assert_nothing_stored(keldrow, pki_server)


def test_interactive_sign_in_at_the_console(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    session = pty_run(keldrow, "auth", "password")
    try:
        session.read_until(b"username> ")
        session.send(b"admin\r")
        session.read_until(b"password> ")
        assert not session.echo_enabled()
        session.send(ADMIN_PASSWORD.encode() + b"\r")
        session.read_until(ACCEPT_PROMPT.encode())
        assert session.echo_enabled()
        session.send(b"y\r")
        assert session.wait(30) == 0
    finally:
        session.close()
    text = session.output.decode("utf-8", "replace")
    secrets.record(text)
    assert "\u2705 Password authentication successful" in text
    assert "\U0001F464 Signed in as" in text
    assert_signed_in(keldrow, pki_server)


def test_a_blank_console_password_is_an_unexpected_failure(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    session = pty_run(keldrow, "auth", "password", "--username", "   ")  # a blank name falls back to the prompt
    try:
        session.read_until(b"username> ")
        session.send(b"admin\r")
        session.read_until(b"password> ")
        session.send(b"   \r")
        assert session.wait(30) == 1
    finally:
        session.close()
    text = secrets.record(session.output.decode("utf-8", "replace"))
    assert "Login failed could not be completed safely." in text
    assert "Password is required" not in text
    assert "Password is required" in (keldrow.cli_home / "log" / "cli.log").read_text()
    assert pki_server.requests == []


def test_a_password_prompt_needs_a_console(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = secrets.record(keldrow.run("auth", "password", "--username", "admin", input=ADMIN_PASSWORD + "\n"))
    assert error_line(result).startswith(
        "Secure password input is unavailable. Run this command from an interactive secure console.")
    assert pki_server.requests == []


def pty_run(keldrow, *args):
    env = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "TERM": "xterm"}
    env.update(keldrow.env)
    return PtySession([keldrow_binary(), *args], env, keldrow.workdir)


# --- forced change of a temporary password ---------------------------------------

@pytest.fixture
def temporary_user(pki_server, secrets):
    user = pki_server.state.add_user("newbie", roles=["role_operator"], display_name="New Operator")
    credential = pki_server.state.issue_one_time_credential(user)
    secrets.add(credential)
    return user, credential


def test_a_temporary_password_is_changed_before_a_session_is_stored(keldrow, pki_server, secrets, temporary_user):
    keldrow.use_server(pki_server)
    user, credential = temporary_user
    new_file = password_file(keldrow, NEW_PASSWORD, name="new.txt")
    result = sign_in(keldrow, secrets, username="newbie", password=credential,
                     extra=("--new-password-file", str(new_file)))
    assert result.stderr == ""
    out = result.stdout
    assert "Your initial password must be changed before you can continue." in out
    assert "Password changed. You are signed in again with your new password.\n" in out
    assert "  Username:                newbie\n" in out
    change = pki_server.requests_to("POST", "/api/v1/auth/password/change")[0].json()
    assert change == {"userId": user.id, "currentPassword": credential, "newPassword": NEW_PASSWORD}
    logins = [r.json()["password"] for r in pki_server.requests_to("POST", "/api/v1/auth/token")]
    assert logins == [credential, NEW_PASSWORD]
    # the verifier values were fetched once, before the change, and asked about after it
    assert len(pki_server.requests_to("GET", "/api/v1/auth/public-key")) == 1
    assert out.index("initial password must be changed") < out.index(ACCEPT_PROMPT)
    stored = assert_signed_in(keldrow, pki_server)
    assert pki_server.state.session_for_access_token(stored["accessToken"]).user_id == user.id
    assert user.password == NEW_PASSWORD and not user.password_change_required
    # The session for the change alone is never stored, so it is signed out.
    assert [s.refresh_token for s in pki_server.state.sessions if not s.revoked] == [stored["refreshToken"]]


def test_a_forced_change_at_the_console_asks_twice_without_echo(keldrow, pki_server, secrets, temporary_user):
    keldrow.use_server(pki_server)
    _, credential = temporary_user
    session = pty_run(keldrow, "auth", "password", "--username", "newbie")
    try:
        session.read_until(b"password> ")
        session.send(credential.encode() + b"\r")
        session.read_until(b"new password> ")
        assert not session.echo_enabled()
        session.send(NEW_PASSWORD.encode() + b"\r")
        session.read_until(b"confirm new password> ")
        session.send(NEW_PASSWORD.encode() + b"\r")
        session.read_until(ACCEPT_PROMPT.encode())
        session.send(b"y\r")
        assert session.wait(30) == 0
    finally:
        session.close()
    text = secrets.record(session.output.decode("utf-8", "replace"))
    assert "Password changed. You are signed in again with your new password." in text
    assert_signed_in(keldrow, pki_server)


def test_password_file_without_new_password_file_changes_nothing(keldrow, pki_server, secrets, temporary_user):
    keldrow.use_server(pki_server)
    user, credential = temporary_user
    result = sign_in(keldrow, secrets, username="newbie", password=credential)
    assert error_line(result).startswith(
        "Initial password change requires --new-password-file when --password-file is used")
    assert pki_server.requests_to("POST", "/api/v1/auth/password/change") == []
    assert user.password == credential
    assert_nothing_stored(keldrow)


@pytest.mark.parametrize("answer, message", [
    (refusal(401, "UNAUTHORIZED", "no"),
     "Current password was rejected. No session was saved; please retry with the correct current password."),
    (refusal(400, "TEMPORARY_CREDENTIAL_EXPIRED", "expired"),
     "Your temporary password has expired. No session was saved; ask an administrator to reset it."),
    (Answer(drop=True), "Initial password change failed. No initial session was saved; please retry."),
])
def test_a_refused_change_says_no_session_was_saved(keldrow, pki_server, secrets, temporary_user, answer, message):
    keldrow.use_server(pki_server)
    sign_in(keldrow, secrets)  # an earlier session of the same origin and scope
    _, credential = temporary_user
    pki_server.script("POST", "/api/v1/auth/password/change", answer)
    new_file = password_file(keldrow, NEW_PASSWORD, name="new.txt")
    result = sign_in(keldrow, secrets, username="newbie", password=credential,
                     extra=("--new-password-file", str(new_file)))
    assert error_line(result).startswith(message + " [correlationId=")
    assert "session.json" in stored_state(keldrow)  # nothing changed before the change went through


def test_a_failed_fresh_sign_in_says_the_password_was_changed(keldrow, pki_server, secrets, temporary_user):
    keldrow.use_server(pki_server)
    sign_in(keldrow, secrets)
    user, credential = temporary_user
    pki_server.script("POST", "/api/v1/auth/token", refusal(503, "BUSY", "Try later"))
    pki_server.script("POST", "/api/v1/auth/token", Answer(), times=1)  # the first sign-in goes through
    new_file = password_file(keldrow, NEW_PASSWORD, name="new.txt")
    result = sign_in(keldrow, secrets, username="newbie", password=credential,
                     extra=("--new-password-file", str(new_file)))
    assert error_line(result).startswith(
        "Your password was changed, but sign-in could not be completed. Run 'keldrow auth password' "
        "again using the new password. [correlationId=")
    assert user.password == NEW_PASSWORD
    # the earlier session of the scope is gone although no new one was stored,
    # and ended rather than left live
    assert not (keldrow.cli_home / "session.json").exists()
    assert not [s for s in pki_server.state.sessions if not s.revoked]


def test_a_first_token_from_another_key_is_not_trusted(keldrow, pki_server, secrets, temporary_user):
    keldrow.use_server(pki_server)
    _, credential = temporary_user
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    other = Ed25519PrivateKey.generate()
    user = pki_server.state.user("newbie")

    def forged(body):
        body["accessToken"] = pki_server.state.tokens.mint(user.id, key=other)
        secrets.add(body["accessToken"])
        return body

    pki_server.script("POST", "/api/v1/auth/token", Answer(transform=forged), times=1)
    new_file = password_file(keldrow, NEW_PASSWORD, name="new.txt")
    result = sign_in(keldrow, secrets, username="newbie", password=credential,
                     extra=("--new-password-file", str(new_file)))
    assert error_line(result).startswith(
        "The initial login token could not be verified. Login stopped; please retry.")
    assert pki_server.requests_to("POST", "/api/v1/auth/password/change") == []
    assert_nothing_stored(keldrow)


# --- device authorization --------------------------------------------------------

def device_sign_in(keldrow, secrets, answer="y\n", *args):
    return secrets.record(keldrow.run("auth", "device", *args, input=answer, timeout=120))


def poll_times(server) -> list[float]:
    polls = server.requests_to("POST", "/oauth/token")
    start = server.requests_to("POST", "/oauth/device_authorization")[0].received_at
    return [poll.received_at - start for poll in polls]


def test_device_sign_in_polls_at_the_pace_the_server_asks(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.state.device.outcomes = ["authorization_pending", "slow_down", "authorization_pending"]
    pki_server.state.device.interval = 0  # shown as sent, waited as 1 s
    result = device_sign_in(keldrow, secrets)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    out = result.stdout
    authorization = next(iter(pki_server.state.device_authorizations.values()))
    for expected in [
        "Device Flow\n",
        "  Client ID:               keldrow-cli\n",
        f"  User Code:               {authorization.user_code}\n",
        f"  Verification URI:        {pki_server.base_url}/device\n",
        f"  Verification URI Complete: {pki_server.base_url}/device?user_code={authorization.user_code}\n",
        "  Expires In Seconds:      600\n",
        "  Poll Interval Seconds:   0\n",
        "  Action:                  Approve in your browser; CLI will continue polling automatically\n",
        "Server asked to slow down; increasing poll interval to 6s\n",
        "Device authentication successful\n",
        f"  Path:                    {keldrow.cli_home / 'session.json'}\n",
    ]:
        assert expected in out
    assert out.index("Device Flow") < out.index(ACCEPT_PROMPT) < out.index("Device authentication successful")
    # polls: at once, 1 s after pending, 6 s after slow_down, 6 s after pending (approved)
    times = poll_times(pki_server)
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert len(times) == 4
    assert times[0] < 1.0
    assert 0.9 <= gaps[0] < 1.9
    assert 5.9 <= gaps[1] < 6.9 and 5.9 <= gaps[2] < 6.9
    form = pki_server.requests_to("POST", "/oauth/device_authorization")[0].form()
    assert form == {"client_id": "keldrow-cli"}  # no scope
    assert_signed_in(keldrow, pki_server)


@pytest.mark.parametrize("outcome, message", [
    ("access_denied", "Device authorization was denied. Re-run 'keldrow auth device' to start a new approval."),
    ("expired_token",
     "Device authorization expired before approval. Re-run 'keldrow auth device' to start a new approval."),
    ("device_flow_superseded",
     "This device request was replaced by a newer authentication. Run 'keldrow auth device' again."),
    ("invalid_grant",
     "Device authorization was rejected by the server (HTTP 400). Re-run 'keldrow auth device' to start a new "
     "approval."),
])
def test_a_device_flow_the_server_ends_stores_nothing(keldrow, pki_server, secrets, outcome, message):
    keldrow.use_server(pki_server)
    pki_server.state.device.outcomes = [outcome]
    result = device_sign_in(keldrow, secrets)
    assert error_line(result).startswith(message + " [correlationId=")
    assert ACCEPT_PROMPT not in result.stdout
    assert_nothing_stored(keldrow)


def test_a_device_flow_times_out_at_its_deadline(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.state.device.auto_approve = False
    pki_server.state.device.expires_in = 2
    result = device_sign_in(keldrow, secrets)
    assert error_line(result).startswith(
        "Device authorization timed out before approval. Re-run 'keldrow auth device' to start a new "
        "approval. [correlationId=")
    assert len(poll_times(pki_server)) == 2  # at 0 and 1 s; the wait to 2 s meets the deadline
    assert_nothing_stored(keldrow)


def test_an_unreachable_server_during_polling_is_a_failed_sign_in(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.script("POST", "/oauth/token", Answer(drop=True))
    result = device_sign_in(keldrow, secrets)
    assert GENERIC_SIGN_IN_FAILURE in error_line(result)
    assert "Could not connect" not in result.stderr
    assert len(pki_server.requests_to("POST", "/oauth/token")) == 1  # a poll is sent once
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert "Device flow exchange failed" in log
    assert_nothing_stored(keldrow)


def test_a_declined_device_sign_in_stores_nothing(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = device_sign_in(keldrow, secrets, "n\n")
    assert error_line(result).startswith(
        "Authentication cancelled. No local authentication state was stored. [correlationId=")
    assert_nothing_stored(keldrow, pki_server)


def test_device_tokens_for_a_password_change_are_not_stored(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    user = pki_server.state.add_user("temp", "Temporary-Passw0rd")
    user.password_change_required = True
    pki_server.state.device.approve_as = "temp"
    result = device_sign_in(keldrow, secrets)
    assert error_line(result).startswith(
        "The server returned an initial-password session for device sign-in. No session was saved.")
    assert pki_server.requests_to("GET", "/api/v1/auth/public-key") == []
    assert_nothing_stored(keldrow, pki_server)


def test_device_sign_in_is_stored_under_the_origins_team(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    secrets.record(keldrow.run("config", "set", "--team-code", "Payments"))
    result = device_sign_in(keldrow, secrets)
    assert "Device authentication successful" in result.stdout, result.stderr
    assert_signed_in(keldrow, pki_server, team="payments")
    # ping looks under the default team only
    ping = secrets.record(keldrow.run("ping"))
    assert error_line(ping).startswith("No stored session found. Please run 'keldrow auth device' or "
                                       "'keldrow auth password' first.")
    me = secrets.record(keldrow.run("me"))
    assert "  Username:                admin\n" in me.stdout, me.stderr


# --- me, ping and the auth group -----------------------------------------------

def test_me_and_ping_with_a_stored_session(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.state.add_user("ops", "Ops-Passw0rd-Long", roles=["role_admin", "team_lead"],
                              display_name="Ops Person")
    pki_server.state.user("ops").email = ""
    secrets.add("Ops-Passw0rd-Long")
    sign_in(keldrow, secrets, username="ops", password="Ops-Passw0rd-Long")
    me = secrets.record(keldrow.run("me"))
    user = pki_server.state.user("ops")
    assert me.stderr == ""
    assert me.stdout.startswith("Authenticated identity\n\nUser\n----\n")
    for expected in [
        "  Display Name:            Ops Person\n", "  Username:                ops\n",
        "  Email:                   <none>\n", f"  ID:                      {user.id}\n",
        "  Role:                    Administrator, Team Lead\n", "  Status:                  Active\n",
        "  Protected Account:       No\n", f"  Backend:                 {pki_server.base_url}\n",
    ]:
        assert expected in me.stdout
    ping = secrets.record(keldrow.run("ping"))
    assert ping.stderr == ""
    for expected in ["Authenticated server response received\n", "  Message:                 pong\n",
                     "  Authentication:          Access token accepted\n",
                     "  Command:                 keldrow ca status\n"]:
        assert expected in ping.stdout
    assert pki_server.requests_to("GET", "/api/v1/auth/ping")[0].header("Authorization").startswith("Bearer ey")


def test_ping_without_a_session_names_the_sign_in(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = secrets.record(keldrow.run("ping", "--diag"))
    assert result.stdout.startswith("JWT diagnostics enabled for this command run (--diag)\n")
    assert error_line(result).startswith(
        "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.")
    assert "Next:" not in result.stdout
    assert pki_server.requests == []


def test_auth_alone_names_the_commands(keldrow):
    result = keldrow.run("auth")
    assert result.returncode == 0
    assert result.stdout == (
        "Authentication\n--------------\n"
        "  Recommended:             keldrow auth device\n"
        "  Alternative:             keldrow auth password\n"
        "  Logout:                  keldrow auth logout\n"
        "  Logout All:              keldrow auth logout-all\n")
    assert not keldrow.cli_home.joinpath("session.json").exists()


# --- logout and logout-all -------------------------------------------------------

def test_logout_revokes_and_clears_the_session(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    stored = None
    sign_in(keldrow, secrets)
    stored = sessions_of(keldrow)[f"{pki_server.base_url}|default|default"]
    result = secrets.record(keldrow.run("auth", "logout"))
    assert result.stderr == ""
    assert "Current session revoked and local credentials cleared\n" in result.stdout
    sent = pki_server.requests_to("POST", "/api/v1/auth/logout")[0]
    assert sent.json() == {"refreshToken": stored["refreshToken"]}
    assert sent.header("Authorization") == "Bearer " + stored["accessToken"]
    assert not (keldrow.cli_home / "session.json").exists()
    assert pki_server.state.refresh(stored["refreshToken"]) is None


def test_logout_clears_locally_when_the_server_refuses_or_is_gone(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    sign_in(keldrow, secrets)
    pki_server.script("POST", "/api/v1/auth/logout", refusal(500, "BROKEN", "Nope"))
    refused = secrets.record(keldrow.run("auth", "logout"))
    assert refused.returncode == 0  # the local change was made; the warning says what the server did not confirm
    assert "Local credentials were cleared, but the server did not confirm session revocation.\n" in refused.stdout
    assert "  Correlation ID:" in refused.stdout
    assert not (keldrow.cli_home / "session.json").exists()
    assert "current session logout was not confirmed: status=500 correlationId=" in (
        keldrow.cli_home / "log" / "cli.log").read_text()

    sign_in(keldrow, secrets)
    pki_server.script("POST", "/api/v1/auth/logout", Answer(drop=True))
    gone = secrets.record(keldrow.run("auth", "logout"))
    assert "Logout failed" not in gone.stdout
    # The request reached the server, which dropped the connection.
    assert error_line(gone).startswith("No whole answer arrived from the backend after the request was sent, so the "
                                       "server may have carried out the sign-out.")
    assert not (keldrow.cli_home / "session.json").exists()


def test_logout_without_a_session(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = secrets.record(keldrow.run("auth", "logout"))
    assert error_line(result).startswith(
        "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.")


def signed_in_at_two_origins(keldrow, pki_server_factory):
    """Sessions for two servers, the second one's origin left active."""
    first, second = pki_server_factory("valid"), pki_server_factory("valid")
    watched = Secrets(keldrow, first, second)
    keldrow.use_server(first)
    sign_in(keldrow, watched)
    sign_in(keldrow, watched, extra=("--base-url", second.base_url))
    return first, second, watched


def test_logout_all_calls_each_stored_origin_once(keldrow, pki_server_factory):
    first, second, watched = signed_in_at_two_origins(keldrow, pki_server_factory)
    stored = sessions_of(keldrow)
    assert list(stored) == [f"{first.base_url}|default|default", f"{second.base_url}|default|default"]
    result = watched.record(keldrow.run("auth", "logout-all", "--base-url", first.base_url))
    assert result.stderr == ""
    assert "All server sessions revoked and local credentials cleared\n" in result.stdout
    for server in (first, second):
        calls = server.requests_to("POST", "/api/v1/auth/logout-all")
        assert len(calls) == 1
        assert calls[0].header("Authorization") == "Bearer " + stored[f"{server.base_url}|default|default"][
            "accessToken"]
    assert not (keldrow.cli_home / "session.json").exists()
    watched.assert_none_leaked()


@pytest.mark.parametrize("failure", ["refused", "down"])
def test_logout_all_goes_on_after_a_failure_and_keeps_and_names_what_it_could_not_revoke(keldrow, pki_server_factory,
                                                                                       failure):
    first, second, watched = signed_in_at_two_origins(keldrow, pki_server_factory)
    if failure == "refused":
        first.script("POST", "/api/v1/auth/logout-all", refusal(503, "BUSY", "Later"))
    else:
        first.stop()
    kept = sessions_of(keldrow)[f"{first.base_url}|default|default"]
    result = watched.record(keldrow.run("auth", "logout-all"))
    assert result.returncode == 1
    assert error_line(result).startswith(
        f"1 of 2 stored sessions ended on their servers. Not revoked, so kept stored: {first.base_url} "
        "(team default, environment default). [correlationId=")
    assert "Next: Run 'keldrow auth logout-all' again once those servers answer.\n" in result.stdout
    assert len(second.requests_to("POST", "/api/v1/auth/logout-all")) == 1
    # The session its server still holds stays, the one revoked went.
    assert sessions_of(keldrow) == {f"{first.base_url}|default|default": kept}
    log = (keldrow.cli_home / "log" / "cli.log").read_text()
    assert f"all-session logout failed: origin={first.base_url} team=default environment=default" in log
    watched.assert_none_leaked()


def make_unreadable(path, kind):
    if kind == "not json":
        path.write_text("not json")
    elif kind == "named pipe":
        os.mkfifo(path)
    elif kind == "link to /dev/zero":
        path.symlink_to("/dev/zero")
    else:  # far beyond the size a session file may have, and sparse
        with open(path, "wb") as sparse:
            sparse.truncate(2 * 1024 ** 3)


@pytest.mark.parametrize("kind", ["not json", "named pipe", "link to /dev/zero", "2 GB sparse file"])
def test_logout_all_deletes_an_unreadable_session_file_and_says_so(keldrow, pki_server, secrets, kind):
    keldrow.use_server(pki_server)
    keldrow.cli_home.mkdir(parents=True)
    make_unreadable(keldrow.cli_home / "session.json", kind)
    (keldrow.cli_home / "session.json.tmp").write_text("{}")
    result = secrets.record(keldrow.run("auth", "logout-all"))
    assert error_line(result).startswith(
        f"The session file {keldrow.cli_home / 'session.json'} could not be read, so it was deleted. A session it "
        "held may still be live on its server until it expires. [correlationId=")
    assert "No requested change was confirmed" not in result.stdout + result.stderr
    assert not os.path.lexists(keldrow.cli_home / "session.json")
    assert not (keldrow.cli_home / "session.json.tmp").exists()


def test_a_session_store_that_cannot_take_the_session_is_found_before_the_sign_in(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    keldrow.cli_home.mkdir(parents=True, exist_ok=True)
    lock = keldrow.cli_home / ".session.json.lock"
    os.mkfifo(lock)
    try:
        result = sign_in(keldrow, secrets)
        assert error_line(result).startswith(f"Sessions cannot be stored at {keldrow.cli_home / 'session.json'}. "
                                             "No sign-in was started and no session was saved. [correlationId=")
        assert not pki_server.requests_to("POST", "/api/v1/auth/token")
    finally:
        lock.unlink()


def test_a_session_issued_but_not_stored_is_signed_out_again(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    # The verifier key's lock refused: found only once the server issued the session.
    origin = pki_server.base_url if pki_server.base_url.count(":") == 2 else pki_server.base_url + ":443"
    keys = keldrow.cli_home / "keys" / hashlib.sha256(origin.encode()).hexdigest()
    keys.mkdir(parents=True)
    lock = keys / ".backend-jwt-ed25519-public.pem.lock"
    os.mkfifo(lock)
    try:
        result = sign_in(keldrow, secrets)
        assert error_line(result).startswith("The server issued a session, but this run could not store it, so it "
                                             "was signed out again. No session was saved. [correlationId=")
        assert not (keldrow.cli_home / "session.json").exists()
        assert pki_server.requests_to("POST", "/api/v1/auth/logout")
        assert not [s for s in pki_server.state.sessions if not s.revoked]
    finally:
        lock.unlink()
