"""How far a request got decides what its failure and an interrupt say. Answers
cut at every byte of the status line, heads that break the rules of HTTP
before and after the issuance id line, two ids that differ, a redirect, and
each request that changes the server's state broken off or stalled before its
answer, then interrupted: once the request was written no failure says
"Could not connect", and the run says what the server may have done and how
to find out."""

import re
import signal
import time
import uuid

import pytest

from conftest import keldrow_binary
from pkiserver import Answer
from terminal import PtySession
from test_ca_ceremony import environment_of
from test_cert_commands import GENERATE, ISSUANCE_HEADER, UNIDENTIFIED, cli  # noqa: F401 - the fixture

STATUS_LINE = b"HTTP/1.1 201 Created\r\n"
MAY_HAVE_ISSUED = ("No whole answer arrived from the backend after the request was sent, so the server may have issued "
                   "a leaf certificate.")
LIST_FIRST = ("Next: Run `keldrow cert list` to see whether it did before you run `keldrow cert generate` "
              "again.")
WRONG = ("Could not connect", "keldrow ping")


def leaf_count(cli) -> int:
    return len(cli.server.state.leaves("default", "default"))


def generate_failing(cli, tmp_path, answer: Answer, name: str):
    before = leaf_count(cli)
    cli.server.script(*GENERATE, answer, times=1)
    out = tmp_path / name
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1, result.stdout + result.stderr
    assert leaf_count(cli) == before + 1
    assert not out.exists() or list(out.iterdir()) == []
    return result


def assert_not_unreachable(result):
    for wrong in WRONG:
        assert wrong not in result.stdout + result.stderr, (wrong, result.stdout + result.stderr)


def test_a_cut_before_the_status_line_is_whole_says_the_server_may_have_issued_a_leaf(cli, tmp_path):
    assert cli.server.scheme == "https"
    for offset in range(len(STATUS_LINE)):
        # Over TLS: a FIN, a reset, a close_notify, a record no key decrypts.
        for how in ("close", "reset") + (("notify", "garbage") if offset in (0, 9, len(STATUS_LINE) - 1) else ()):
            result = generate_failing(cli, tmp_path, Answer(head_cut_at=offset, cut_how=how), f"out-{offset}-{how}")
            assert MAY_HAVE_ISSUED in result.stderr, (offset, how, result.stderr)
            assert LIST_FIRST in result.stdout, (offset, how, result.stdout)
            assert_not_unreachable(result)
    # The status line whole: a success that names no leaf.
    result = generate_failing(cli, tmp_path, Answer(head_cut_at=len(STATUS_LINE)), "out-whole")
    assert UNIDENTIFIED in result.stderr, result.stderr
    assert_not_unreachable(result)
    # What the hint says shows every leaf issued meanwhile.
    listed = cli.run("cert", "list")
    for leaf in cli.server.state.leaves("default", "default"):
        assert leaf.issuance_id in listed.stdout


def after_id_line(line: bytes):
    def transform(head: bytes) -> bytes:
        at = head.lower().index(ISSUANCE_HEADER.lower().encode())
        end = head.index(b"\r\n", at) + 2
        return head[:end] + line + head[end:]
    return transform


def before_id_line(line: bytes):
    def transform(head: bytes) -> bytes:
        end = head.index(b"\r\n") + 2
        return head[:end] + line + head[end:]
    return transform


NAMED = "but its artifacts were not saved"
UNREADABLE = "The backend's answer could not be read, so the server may have issued a leaf certificate."
HEADS = {
    "an escape in a value after the id line": (Answer(headers={"X-Note": "a\x1b[2Jb"}), NAMED),
    "a line that is no header after the id line": (Answer(head_transform=after_id_line(b"Bad Header Line\r\n")),
                                                   NAMED),
    "a blank before the colon after the id line": (Answer(head_transform=after_id_line(b"X-Note : v\r\n")), NAMED),
    "a header line of 9 KB after the id line": (Answer(head_transform=after_id_line(b"X-Pad: " + b"a" * 9000 + b"\r\n")),
                                                NAMED),
    "a folded line after the id line": (Answer(head_transform=after_id_line(b" folded\r\n")), NAMED),
    "a line that is no header before the id line": (Answer(head_transform=before_id_line(b"Bad Header Line\r\n")),
                                                    UNIDENTIFIED),
    "bare line feeds": (Answer(head_transform=lambda head: head.replace(b"\r\n", b"\n")), UNREADABLE),
    # Each line reads, the head does not: a length that is no number.
    "a length that is no number": (Answer(head_transform=lambda head: re.sub(rb"(?i)content-length: \d+",
                                                                            b"Content-Length: many", head)), NAMED),
}


@pytest.mark.parametrize("case", sorted(HEADS))
def test_a_head_the_parser_refuses_is_a_bad_answer_that_keeps_the_lines_before(cli, tmp_path, case):
    answer, said = HEADS[case]
    result = generate_failing(cli, tmp_path, answer, "out")
    if said == NAMED:
        leaf = cli.server.state.leaves("default", "default")[-1]
        assert f"The server issued leaf certificate {leaf.issuance_id}, {NAMED}" in result.stderr, result.stderr
        assert f"keldrow cert artifact --issuance-id {leaf.issuance_id}" in result.stdout, result.stdout
    else:
        assert said in result.stderr, result.stderr
        assert "Next: Run `keldrow cert list`" in result.stdout, result.stdout
    assert "\x1b" not in result.stdout + result.stderr
    assert_not_unreachable(result)


def test_a_listing_answered_with_an_unreadable_head_is_a_bad_answer(cli):
    cli.server.script("GET", "/api/v1/cert/leaves", Answer(status=400, headers={"X-Note": "a\x1b[2Jb"}))
    result = cli.run("cert", "list")
    assert result.returncode == 1
    assert "The backend's answer could not be read" in result.stderr, result.stderr
    assert "Could not connect" not in result.stderr
    assert "\x1b" not in result.stdout + result.stderr


def test_two_issuance_ids_that_differ_name_no_leaf(cli, tmp_path):
    other = str(uuid.uuid4())
    for case, transform in {"another first": before_id_line(f"{ISSUANCE_HEADER}: {other}\r\n".encode()),
                            "another after": after_id_line(f"{ISSUANCE_HEADER}: {other}\r\n".encode())}.items():
        result = generate_failing(cli, tmp_path, Answer(head_transform=transform), case.replace(" ", "-"))
        assert UNIDENTIFIED in result.stderr, (case, result.stderr)
        assert other not in result.stdout + result.stderr
        leaf = cli.server.state.leaves("default", "default")[-1]
        assert leaf.issuance_id not in result.stdout + result.stderr


def test_a_redirect_with_an_id_and_an_archive_is_no_issuance(cli, tmp_path):
    out = tmp_path / "out"
    cli.server.script(*GENERATE, Answer(status=302), times=1)
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1, result.stdout + result.stderr
    assert "Leaf artifacts downloaded" not in result.stdout
    assert not out.exists() or list(out.iterdir()) == []


# --- every request that changes the server's state ----------------------------------

INTERMEDIATE_CHECK = "Run `keldrow ca intermediate status` to see whether it did."


def confirmed(identifier: str) -> list[str]:
    return [identifier, "--confirm", identifier]


# command, method, path, what the server may have done, how to find out (the
# Next line as printed)
CHANGES = {
    "cert generate": (lambda cli, tmp_path: ["cert", "generate", "--generate-password", "--out-dir", str(tmp_path / "o")],
                      "POST", "/api/v1/cert/leaves/generate", "issued a leaf certificate",
                      "Run `keldrow cert list` to see whether it did before you run `keldrow cert generate` again."),
    "cert revoke": (lambda cli, tmp_path: ["cert", "revoke", "--issuance-id", leaf_of(cli), "--confirm", leaf_of(cli)],
                    "POST", "/api/v1/cert/leaves/{issuanceId}/revoke", "revoked leaf certificate {leaf}",
                    "Run `keldrow cert list` to see whether it did."),
    "ca root retire": (lambda cli, tmp_path: ["ca", "root", "retire", "--root-id", root_of(cli), "--confirm",
                                              root_of(cli)],
                       "POST", "/api/v1/cert/application-ca/root/retire", "retired the Root {root}",
                       "Run `keldrow ca root list` to see whether it did."),
    "ca root revoke": (lambda cli, tmp_path: ["ca", "root", "revoke", "--root-id", root_of(cli), "--confirm",
                                              root_of(cli)],
                       "POST", "/api/v1/cert/application-ca/root/revoke", "revoked the Root {root}",
                       "Run `keldrow ca root list` to see whether it did."),
    "users create": (lambda cli, tmp_path: ["users", "create", "--username", "carol", "--display-name", "Carol",
                                            "--email", "carol@example.org"],
                     "POST", "/api/v1/users", "created the user account carol",
                     "Run `keldrow users list` to see whether it did; a one-time credential it issued is lost, and "
                     "`keldrow users reset-password carol --confirm carol` issues a new one."),
    "users delete": (lambda cli, tmp_path: ["users", "delete", *confirmed("bob"), "--reason", "left"],
                     "DELETE", "/api/v1/users/{userId}", "deleted the user account bob",
                     "Run `keldrow users list` to see whether it did."),
    "auth logout": (lambda cli, tmp_path: ["auth", "logout"], "POST", "/api/v1/auth/logout", "carried out the sign-out",
                    "To be sure it did, sign in again and run `keldrow auth logout-all`."),
    "auth logout-all": (lambda cli, tmp_path: ["auth", "logout-all"], "POST", "/api/v1/auth/logout-all",
                        "carried out the sign-out",
                        "To be sure it did, sign in again and run `keldrow auth logout-all`."),
    "ca intermediate create": (lambda cli, tmp_path: ["ca", "intermediate", "create", "--name", "int-2",
                                                       "--subject-dn", "CN=int-2", "--replace-active"],
                                "POST", "/api/v1/cert/intermediates/requests", "created an Intermediate request",
                                INTERMEDIATE_CHECK),
    "ca intermediate retire": (lambda cli, tmp_path: ["ca", "intermediate", "retire", "--intermediate-id",
                                                      intermediate_of(cli), "--confirm", intermediate_of(cli)],
                               "POST", "/api/v1/cert/intermediates/{intermediateId}/retire",
                               "retired the Intermediate {intermediate}", INTERMEDIATE_CHECK),
    "ca intermediate revoke": (lambda cli, tmp_path: ["ca", "intermediate", "revoke", "--intermediate-id",
                                                      intermediate_of(cli), "--confirm", intermediate_of(cli)],
                               "POST", "/api/v1/cert/intermediates/{intermediateId}/revoke",
                               "revoked the Intermediate {intermediate}", INTERMEDIATE_CHECK),
    "users update": (lambda cli, tmp_path: ["users", "update", "bob", "--display-name", "Bobby"],
                     "PUT", "/api/v1/users/{userId}", "updated the user account bob",
                     "Run `keldrow users list` to see whether it did."),
    "users role": (lambda cli, tmp_path: ["users", "role", "bob", "--role", "viewer"],
                   "PUT", "/api/v1/users/{userId}/role", "assigned the role to bob",
                   "Run `keldrow users list` to see whether it did."),
    "users disable": (lambda cli, tmp_path: ["users", "disable", *confirmed("bob")],
                      "PUT", "/api/v1/users/{userId}", "changed the status of the user account bob",
                      "Run `keldrow users list` to see whether it did."),
    "users reset-password": (lambda cli, tmp_path: ["users", "reset-password", *confirmed("bob")],
                             "POST", "/api/v1/users/{username}/credentials/reset", "reset the password of bob",
                             "Run `keldrow users list` to see whether it did; a one-time credential it issued is "
                             "lost, and `keldrow users reset-password bob --confirm bob` issues a new one."),
}


def intermediate_of(cli) -> str:
    return cli.server.state.family("default", "default").intermediates[0].id


def leaf_of(cli) -> str:
    return cli.server.state.leaves("default", "default")[0].issuance_id


def root_of(cli) -> str:
    return cli.server.state.family("default", "default").root.id


@pytest.fixture
def changing(cli):
    cli.server.state.add_user("bob", "Bob-Passw0rd-Long")
    cli.secret("Bob-Passw0rd-Long")
    assert cli.run("cert", "generate", "--output-profile", "PEM_ONLY", "--out-dir",
                   str(cli.workdir / "first")).returncode == 0
    for key in (cli.workdir / "first").rglob("leaf-key.pem"):
        cli.secret(key.read_text())
    return cli


def worded(cli, text: str) -> str:
    return (text.replace("{leaf}", leaf_of(cli)).replace("{root}", root_of(cli))
            .replace("{intermediate}", intermediate_of(cli)))


@pytest.mark.parametrize("command", sorted(CHANGES))
def test_a_change_broken_off_before_its_answer_says_what_the_server_may_have_done(changing, tmp_path, command):
    arguments, method, path, may_have, check = CHANGES[command]
    argv = arguments(changing, tmp_path)
    changing.server.script(method, path, Answer(head_cut_at=0), times=1)
    result = changing.run(*argv)
    assert result.returncode == 1, result.stdout + result.stderr
    assert changing.server.requests_to(method, path), "no request"
    if command == "auth logout-all":
        # logout-all keeps each session it could not see revoked, and names it with what its server may have done.
        assert (f"Not revoked, so kept stored: {changing.server.base_url} (team default, environment default), "
                f"although no whole answer arrived from the backend after the request was sent, so the server "
                f"may have carried out the sign-out.") in result.stderr, result.stderr
        assert "Next: Run 'keldrow auth logout-all' again once those servers answer." in result.stdout, result.stdout
    else:
        assert (f"No whole answer arrived from the backend after the request was sent, so the server may have "
                f"{worded(changing, may_have)}.") in result.stderr, result.stderr
        assert f"Next: {check}" in result.stdout, result.stdout
    assert_not_unreachable(result)


@pytest.mark.parametrize("command", sorted(CHANGES))
def test_a_change_interrupted_while_its_answer_stalls_says_what_the_server_may_have_done(changing, tmp_path, command):
    arguments, method, path, may_have, check = CHANGES[command]
    argv = arguments(changing, tmp_path)
    changing.server.script(method, path, Answer(head_cut_at=0, cut_how="stall"), times=1)
    session = PtySession([keldrow_binary(), *argv], environment_of(changing), str(changing.workdir))
    try:
        session.wait_until(changing.server.stalled.is_set, "stalled answer")
        session.interrupt(signal.SIGINT)
        assert session.wait(timeout=30) == -signal.SIGINT
    finally:
        session.close()
    output = session.output.decode().replace("\r\n", "\n")
    assert (f"keldrow: ATTENTION: interrupted. Its request had been sent, so the server may have "
            f"{worded(changing, may_have)}. {check}") in output, output


GENERATE_STALLS = {
    "before the status line": (Answer(head_cut_at=0, cut_how="stall"), False),
    "after a 201 status line": (Answer(head_cut_at=len(STATUS_LINE), cut_how="stall"), False),
    "after a header line before the id line": (Answer(head_cut_after="Server", cut_how="stall"), False),
    "after the id line": (Answer(head_cut_after=ISSUANCE_HEADER, cut_how="stall"), True),
}


@pytest.mark.parametrize("signum", [pytest.param(signal.SIGINT, id="SIGINT"),
                                    pytest.param(signal.SIGTERM, id="SIGTERM")])
@pytest.mark.parametrize("stall", sorted(GENERATE_STALLS))
def test_an_issuance_interrupted_before_its_id_line_says_how_to_find_the_leaf_and_after_it_names_it(cli, tmp_path,
                                                                                                   stall, signum):
    answer, named = GENERATE_STALLS[stall]
    reading = 0.0
    if named:
        started = time.monotonic()
        first = cli.run("cert", "generate", "--output-profile", "PEM_ONLY", "--out-dir", str(tmp_path / "first"))
        assert first.returncode == 0, first.stderr
        reading = max(0.2, time.monotonic() - started)
        for key in (tmp_path / "first").rglob("leaf-key.pem"):
            cli.secret(key.read_text())
    out = tmp_path / "out"
    cli.server.script(*GENERATE, answer, times=1)
    session = PtySession([keldrow_binary(), "cert", "generate", "--generate-password", "--out-dir", str(out)],
                         environment_of(cli), str(cli.workdir))
    try:
        session.wait_until(cli.server.stalled.is_set, "stalled answer")
        if named:
            # The run names the leaf as soon as it has read the id line: far
            # sooner than a whole issuance takes.
            time.sleep(reading)
        session.interrupt(signum)
        assert session.wait(timeout=30) == -signum
    finally:
        session.close()
    output = session.output.decode().replace("\r\n", "\n")
    may_have = ("keldrow: ATTENTION: interrupted. Its request had been sent, so the server may have issued a leaf "
                "certificate. Run `keldrow cert list` to see whether it did before you run `keldrow cert generate` "
                "again.")
    leaf = cli.server.state.leaves("default", "default")[-1]
    assert not out.exists() or list(out.iterdir()) == []
    if not named:
        assert may_have in output, output
        assert leaf.issuance_id in cli.run("cert", "list").stdout
        return
    # The named notice replaces the one that could not name it.
    assert may_have not in output, output
    assert (f"keldrow: ATTENTION: interrupted. The server issued leaf certificate {leaf.issuance_id}, but its "
            "artifacts were not saved.") in output, output
