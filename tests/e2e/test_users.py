"""The `users` commands as an administrator runs them against the test PKI
server, after a real `keldrow auth password` sign-in: the listing and lookups,
each account change with its request, the one-time credential that is shown
once and never logged, stale versions, a viewer's refusal, the protected
bootstrap administrator, and the bad input that is refused before any request."""

import json

import pytest

from pkiserver import ADMIN_PASSWORD, ADMIN_USERNAME, Answer
from test_signin import Secrets, error_line, sign_in

USERS = ("GET", "/api/v1/users")
CHANGED = "User account changed on the server; no {} was applied. Run the command again to refresh it."
GENERIC_TAIL = (" Review the command inputs and server status, then retry only after the cause is understood. "
                "Diagnostics correlation ID: ")


def row(label, value):
    return f"  {label + ':':<24} {value}\n"


@pytest.fixture
def secrets(keldrow, pki_server):
    watched = Secrets(keldrow, pki_server)
    yield watched
    watched.assert_none_leaked()
    # The one-time credentials the server issued: shown once by design, logged never.
    keldrow.printed_by_design(*(user.password for user in pki_server.state.users.values() if user.password))


@pytest.fixture
def admin(keldrow, pki_server, secrets):
    """Signed in as the bootstrap administrator, with an empty request log."""
    keldrow.use_server(pki_server)
    result = sign_in(keldrow, secrets)
    assert result.returncode == 0, result.stderr
    pki_server.clear_requests()
    return keldrow


def run(keldrow, secrets, *args):
    return secrets.record(keldrow.run("users", *args))


def log_text(keldrow) -> str:
    path = keldrow.cli_home / "log" / "cli.log"
    return path.read_text(errors="replace") if path.exists() else ""


def calls(server):
    return [(r.method, r.path) for r in server.requests]


def body_of(request) -> dict:
    return json.loads(request.body)


def generic(title, attempted=False) -> str:
    done = "attempted" if attempted else "confirmed"
    return f"{title} could not be completed safely. No user account change was {done}.{GENERIC_TAIL}"


def user_block(user, *, status="Active", role="Viewer", protected="No") -> str:
    return ("User\n----\n" + row("Username", user.username) + row("Display Name", user.display_name)
            + row("Email", user.email) + row("ID", user.id) + row("Status", status) + row("Role", role)
            + row("Version", user.version) + row("Protected Account", protected))


# --- reading ---------------------------------------------------------------------

def test_users_alone_names_the_sub_commands_and_calls_nobody(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    result = run(keldrow, secrets)
    assert result.returncode == 0
    assert result.stdout == ("Use: keldrow users list | show | create | update | role | credential-state | "
                             "reset-password | disable | enable | delete\n")
    assert pki_server.requests == []


def test_list_shows_every_account_in_the_servers_order(admin, pki_server, secrets):
    ops = pki_server.state.add_user("ops", roles=["role_operator", "team_lead"], display_name="Ops Person")
    result = run(admin, secrets, "list")
    assert result.returncode == 0, result.stderr
    admin_user = pki_server.state.admin
    assert result.stdout.endswith(
        "User accounts\n" + row("Count", 2) + "\n"
        + user_block(admin_user, role="Administrator", protected="Yes") + "\n"
        + user_block(ops, role="Operator, Team Lead"))
    assert calls(pki_server) == [USERS]
    assert pki_server.requests[0].header("Authorization").startswith("Bearer ")


def test_show_finds_an_upper_case_uuid_but_not_a_name_in_another_case(admin, pki_server, secrets):
    alice = pki_server.state.add_user("alice", email="alice@example.org")
    result = run(admin, secrets, "show", alice.id.upper())
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith(user_block(alice))
    missing = run(admin, secrets, "show", "Alice")
    assert missing.returncode == 1
    assert error_line(missing).startswith(generic("User lookup failed", attempted=True))
    assert "No active user found for Alice" in log_text(admin)


def test_credential_state_by_uuid_asks_by_the_encoded_user_name(admin, pki_server, secrets):
    agent = pki_server.state.add_user("ops/agent")
    result = run(admin, secrets, "credential-state", agent.id)
    assert result.returncode == 0, result.stderr
    assert [r.target for r in pki_server.requests][-1] == "/api/v1/users/ops%2Fagent/credentials/state"
    assert "User credential state\n" in result.stdout
    for expected in [row("Username", "ops/agent"), row("User ID", agent.id), row("Credential State", "ACTIVE"),
                     row("Credential Issued At", "null"), row("Credential Expires At", "null"),
                     row("Expired", "No"), row("Expires In Seconds", "null"),
                     row("Recommended Action", "No action required.")]:
        assert expected in result.stdout


def test_without_a_default_scope_session_no_command_calls_the_server(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    # A session for another team only: the users commands never look there.
    sign_in(keldrow, secrets, extra=())
    sessions_file = keldrow.cli_home / "session.json"
    stored = json.loads(sessions_file.read_text())
    key = f"{pki_server.base_url}|default|default"
    stored = {f"{pki_server.base_url}|ops|default": stored[key]}
    sessions_file.write_text(json.dumps(stored))
    pki_server.clear_requests()
    for args in (["list"], ["show", "admin"], ["credential-state", "admin"], ["reset-password", "x", "--confirm",
                                                                               "x"]):
        result = run(keldrow, secrets, *args)
        assert result.returncode == 1
        assert error_line(result).startswith(
            "No stored session found. Please run 'keldrow auth device' or 'keldrow auth password' first.")
        assert "Next:" not in result.stdout and "User" not in result.stdout
    assert pki_server.requests == []


# --- changing --------------------------------------------------------------------

def test_create_shows_the_credential_once_and_never_logs_it(admin, pki_server, secrets):
    result = run(admin, secrets, "create", "--username", "carol", "--display-name", " Carol Doe ", "--email",
                 "carol@example.org", "--role", " OPERATOR ")
    assert result.returncode == 0, result.stderr
    carol = pki_server.state.user("carol")
    credential = carol.password
    assert body_of(pki_server.requests_to("POST", "/api/v1/users")[0]) == {
        "username": "carol", "displayName": "Carol Doe", "email": "carol@example.org", "roleCode": "role_operator"}
    assert result.stdout.count(credential) == 1
    assert ("User account created\n\nOne-time credential\n-------------------\n" + row("Credential", credential)
            + row("Username", "carol")) in result.stdout
    assert result.stdout.endswith("This credential is shown once. Share it through an approved secure channel.\n")
    assert credential not in log_text(admin) and credential not in result.stderr

    default = run(admin, secrets, "create", "--username", "dave", "--display-name", "Dave", "--email", "d@e.f")
    assert default.returncode == 0, default.stderr
    assert body_of(pki_server.requests_to("POST", "/api/v1/users")[1])["roleCode"] == "role_viewer"
    assert pki_server.state.user("dave").password not in log_text(admin)


def test_update_sends_the_found_values_with_the_version_read(admin, pki_server, secrets):
    alice = pki_server.state.add_user("alice", display_name="Alice", email="alice@example.org")
    alice.version = 4
    result = run(admin, secrets, "update", "alice", "--status", "disabled")
    assert result.returncode == 0, result.stderr
    sent = body_of(pki_server.requests_to("PUT", "/api/v1/users/{userId}")[0])
    assert sent == {"expectedVersion": 4, "displayName": "Alice", "email": "alice@example.org",
                    "status": "DISABLED"}
    assert alice.status == "DISABLED" and alice.version == 5
    assert result.stdout.endswith("User account updated\n" + user_block(alice, status="Disabled"))

    renamed = run(admin, secrets, "update", alice.id, "--display-name", "Alice B", "--email", "ab@example.org")
    assert renamed.returncode == 0, renamed.stderr
    sent = body_of(pki_server.requests_to("PUT", "/api/v1/users/{userId}")[1])
    # The status goes back as the server listed it.
    assert sent == {"expectedVersion": 5, "displayName": "Alice B", "email": "ab@example.org",
                    "status": "DISABLED"}


@pytest.mark.parametrize("args, message", [
    (["alice"], "Provide at least one of --display-name, --email, or --status"),
    (["alice", "--email", ""], "email must not be blank"),
    (["alice", "--status", "locked"], "status must be active or disabled"),
    (["admin", "--display-name", "Root"], "The configured bootstrap administrator is protected from mutation"),
    (["admin"], "The configured bootstrap administrator is protected from mutation"),
])
def test_update_refusals_come_after_the_lookup_and_send_no_change(admin, pki_server, secrets, args, message):
    pki_server.state.add_user("alice")
    result = run(admin, secrets, "update", *args)
    assert result.returncode == 1
    assert error_line(result).startswith(generic("User update failed"))
    assert calls(pki_server) == [USERS]
    assert message in log_text(admin)


def test_role_assigns_a_built_in_role_and_refuses_others_after_the_lookup(admin, pki_server, secrets):
    alice = pki_server.state.add_user("alice")
    result = run(admin, secrets, "role", "alice", "--role", "ADMIN")
    assert result.returncode == 0, result.stderr
    assert body_of(pki_server.requests_to("PUT", "/api/v1/users/{userId}/role")[0]) == {"roleCode": "role_admin"}
    assert alice.role_codes == ["role_admin"]
    assert result.stdout.endswith("User role assigned\n" + user_block(alice, role="Administrator"))

    pki_server.clear_requests()
    for args in (["alice", "--role", "auditor"], ["admin", "--role", "viewer"]):
        refused = run(admin, secrets, "role", *args)
        assert refused.returncode == 1
        assert error_line(refused).startswith(generic("User role assignment failed"))
    assert calls(pki_server) == [USERS, USERS]
    assert "role must be one of the built-in roles: " in log_text(admin)
    assert alice.role_codes == ["role_admin"]


def test_reset_password_issues_a_new_credential_shown_once(admin, pki_server, secrets):
    bob = pki_server.state.add_user("bob", "Bob-Passw0rd-Long")
    secrets.add("Bob-Passw0rd-Long")
    result = run(admin, secrets, "reset-password", bob.id, "--confirm", bob.id)
    assert result.returncode == 0, result.stderr
    assert [r.target for r in pki_server.requests][-1] == "/api/v1/users/bob/credentials/reset"
    assert bob.password_change_required
    assert result.stdout.count(bob.password) == 1
    assert "User password reset\n" in result.stdout and row("Credential", bob.password) in result.stdout
    assert bob.password not in log_text(admin)


def test_reset_password_of_the_protected_administrator_is_sent(admin, pki_server, secrets):
    # The client does not guard this account here; the test server refuses it.
    result = run(admin, secrets, "reset-password", ADMIN_USERNAME, "--confirm", ADMIN_USERNAME)
    assert calls(pki_server) == [USERS, ("POST", "/api/v1/users/admin/credentials/reset")]
    assert result.returncode == 1


def test_disable_enable_and_delete_show_the_account_as_found(admin, pki_server, secrets):
    alice = pki_server.state.add_user("alice", display_name="Alice", email="alice@example.org")
    found = row("Username", "alice") + row("ID", alice.id)

    disabled = run(admin, secrets, "disable", "alice", "--confirm", "alice")
    assert disabled.returncode == 0, disabled.stderr
    assert disabled.stdout.endswith("User account disabled\n" + found)
    assert alice.status == "DISABLED"
    sent = body_of(pki_server.requests_to("PUT", "/api/v1/users/{userId}")[0])
    assert sent == {"expectedVersion": 0, "displayName": "Alice", "email": "alice@example.org",
                    "status": "DISABLED"}

    enabled = run(admin, secrets, "enable", alice.id, "--confirm", alice.id)
    assert enabled.returncode == 0, enabled.stderr
    assert enabled.stdout.endswith("User account enabled\n" + found)
    assert alice.status == "ACTIVE" and alice.version == 2

    deleted = run(admin, secrets, "delete", "alice", "--confirm", "alice", "--reason", "  left the team  ")
    assert deleted.returncode == 0, deleted.stderr
    assert deleted.stdout.endswith("User account deleted\n" + found)
    request = pki_server.requests_to("DELETE", "/api/v1/users/{userId}")[0]
    assert request.path == f"/api/v1/users/{alice.id}"
    assert body_of(request) == {"expectedVersion": 2, "reason": "left the team"}
    assert pki_server.state.user("alice") is None


@pytest.mark.parametrize("command, args, word", [
    ("update", ["--display-name", "Renamed"], "update"),
    ("disable", ["--confirm", "alice"], "disable"),
    ("enable", ["--confirm", "alice"], "enable"),
    ("delete", ["--confirm", "alice", "--reason", "cleanup"], "delete"),
])
def test_a_stale_version_warns_and_changes_nothing(admin, pki_server, secrets, command, args, word):
    alice = pki_server.state.add_user("alice", display_name="Alice")
    alice.version = 3

    def stale(accounts):
        for account in accounts:
            account["version"] -= 1
        return accounts

    pki_server.script("GET", "/api/v1/users", Answer(transform=stale), times=1)
    before = log_text(admin)
    result = run(admin, secrets, command, "alice", *args)
    change = pki_server.requests[-1]
    assert change.method in ("PUT", "DELETE") and change.answer.status == 409
    assert result.stdout.endswith(CHANGED.format(word) + "\n"
                                  + row("Correlation ID", change.header("X-Keldrow-Correlation-Id")))
    assert result.stderr == ""
    assert result.returncode == 1
    # The session service notes the refusal it passes on; the command itself logs nothing.
    added = log_text(admin)[len(before):].splitlines()
    assert [line for line in added if "session flow operation failed without refresh retry" not in line] == []
    assert (alice.version, alice.status, alice.display_name) == (3, "ACTIVE", "Alice")
    assert pki_server.state.user("alice") is alice


def test_a_conflict_on_the_lookup_is_the_same_warning(admin, pki_server, secrets):
    pki_server.state.add_user("alice")
    pki_server.script("GET", "/api/v1/users", status=409, body={"code": "VERSION_CONFLICT", "message": "busy"})
    result = run(admin, secrets, "disable", "alice", "--confirm", "alice")
    assert CHANGED.format("disable") in result.stdout
    assert calls(pki_server) == [USERS]


def test_a_conflict_in_create_goes_to_the_failure_sink(admin, pki_server, secrets):
    result = run(admin, secrets, "create", "--username", "ADMIN", "--display-name", "x", "--email", "x@y.z")
    assert result.returncode == 1
    assert error_line(result).startswith(
        "The server rejected the operation because the user account changed or conflicts with current account "
        "state; no user account change was confirmed. [correlationId=")
    assert "reason=CONFLICT" in log_text(admin)


def test_a_viewer_is_refused_by_the_server(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    pki_server.state.add_user("vic", "Vic-Passw0rd-Long")
    secrets.add("Vic-Passw0rd-Long")
    sign_in(keldrow, secrets, username="vic", password="Vic-Passw0rd-Long")
    pki_server.clear_requests()
    result = run(keldrow, secrets, "list")
    refused = pki_server.requests[0]
    assert refused.answer.status == 403
    correlation = refused.header("X-Keldrow-Correlation-Id")
    assert error_line(result) == ("You are authenticated, but you are not authorized to perform this operation. "
                                  f"[correlationId={correlation}]")
    assert result.stdout.endswith("\nNext: Review the user command inputs and current permissions before retrying.\n")
    assert result.returncode == 1
    assert (f"cli operation rejected: action=User listing failed reason=BACKEND_REJECTED "
            f"correlationId={correlation}") in log_text(keldrow)


# --- refused before any request ------------------------------------------------

@pytest.mark.parametrize("args, title, message", [
    (["create", "--username", "eve", "--display-name", "Eve", "--email", "eve@example"], "User creation failed",
     "email must be a valid email address"),
    (["create", "--username", "eve", "--display-name", "Eve", "--email", "e@x.y", "--role", "auditor"],
     "User creation failed", "role must be one of the built-in roles: "),
    (["create", "--username", " ", "--display-name", "Eve", "--email", "e@x.y"], "User creation failed",
     "username must not be blank"),
    (["delete", "alice", "--confirm", "alice", "--reason", "x" * 301], "User delete failed",
     "reason must be 300 characters or fewer"),
    (["delete", "alice", "--confirm", "Alice", "--reason", "cleanup"], "User delete failed",
     "--confirm must exactly match the user identifier; no operation was attempted"),
    (["disable", "alice", "--confirm", "alice "], "User disable failed", "--confirm must exactly match"),
    (["enable", "alice", "--confirm", "ALICE"], "User enable failed", "--confirm must exactly match"),
    (["reset-password", "alice", "--confirm", "bob"], "User password reset failed", "--confirm must exactly match"),
])
def test_bad_input_is_refused_before_any_request(admin, pki_server, secrets, args, title, message):
    result = run(admin, secrets, *args)
    assert result.returncode == 1
    assert error_line(result).startswith(generic(title))
    assert message not in result.stderr + result.stdout
    assert message in log_text(admin)
    assert pki_server.requests == []


def stored_files(keldrow) -> dict:
    return {p: p.read_bytes() for p in keldrow.cli_home.rglob("*") if p.is_file() and p.name != "cli.log"}


@pytest.mark.parametrize("args, stored", [
    # A confirmation is checked before the base URL is resolved ...
    (["delete", "alice", "--confirm", "alicE", "--reason", "x"], False),
    (["disable", "alice", "--confirm", "alicE"], False),
    # ... the fields of a new account only after it.
    (["create", "--username", "eve", "--display-name", "Eve", "--email", "eve"], True),
])
def test_which_refusals_come_before_the_base_url_is_stored(admin, pki_server, secrets, args, stored):
    before = stored_files(admin)
    result = run(admin, secrets, *args, "--base-url", "https://elsewhere.example:8443")
    assert result.returncode == 1
    assert (stored_files(admin) != before) is stored
    assert pki_server.requests == []


@pytest.mark.parametrize("command", [["disable"], ["enable"], ["delete", "--reason", "cleanup"]])
def test_the_protected_administrator_is_refused_after_the_lookup(admin, pki_server, secrets, command):
    result = run(admin, secrets, command[0], ADMIN_USERNAME, "--confirm", ADMIN_USERNAME, *command[1:])
    assert result.returncode == 1
    assert calls(pki_server) == [USERS]
    assert "The configured bootstrap administrator is protected from mutation" in log_text(admin)
    assert pki_server.state.admin.status == "ACTIVE"
