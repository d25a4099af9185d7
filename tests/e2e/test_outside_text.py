"""Text from outside never steers the terminal: values a server answers, a
certificate holds or an archive names reach the console as one clean line each
(control characters folded into one space, trimmed), whatever command prints
them; what is stored keeps the value as it came."""

import datetime
import json
import os
import re
import shutil
import uuid

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from conftest import keldrow_binary
from output_rows import rows
from pkiserver import Answer
from pkiserver.leaves import zip_archive
from terminal import PtySession
from test_cert_commands import GENERATE, bash_words, cli, existing_directory  # noqa: F401  (`cli`: signed in)
from test_signin import ACCEPT_PROMPT, Secrets, sign_in
from test_trust_stores import sandbox  # noqa: F401  (a Debian trust store of its own)

# C0 and C1 controls and DEL, the characters a terminal acts on, but for the
# line feed, and the invisible format characters that reorder or hide what is
# read. A run's output is read as text, which turns every carriage return
# into a line end (the spinner's too): a forged line break shows as a line too
# many, which the tests look for.
CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200b\u200e\u200f\u2028-\u202e\u2060-\u2064"
                     "\u2066-\u206f\ufeff]")
PASSPHRASE = "outside-text passphrase"


def row(label, value):
    return f"  {label + ':':<24} {value}\n"


def assert_no_control(result):
    """Nothing but line ends of the program's own lines reaches either stream."""
    for name, text in (("stdout", result.stdout), ("stderr", result.stderr)):
        found = CONTROL.search(text)
        assert found is None, f"{name} holds {found.group()!r}: {text!r}"


@pytest.fixture
def secrets(keldrow, pki_server):
    watched = Secrets(keldrow, pki_server)
    yield watched
    watched.assert_none_leaked()


def test_a_hostile_audience_at_the_sign_in_question_is_shown_as_it_is(keldrow, pki_server, secrets):
    # ESC [8D moves the cursor back over "evil-aud": a raw audience would read as "keldrow-cli".
    hostile = "evil-aud\x1b[8Dkeldrow-cli"
    pki_server.state.tokens.audience = hostile
    keldrow.use_server(pki_server)
    result = sign_in(keldrow, secrets, answer="n\n")
    assert result.returncode == 1, result.stderr
    assert row("Audience", "evil-aud [8Dkeldrow-cli") in result.stdout
    assert result.stdout.endswith(ACCEPT_PROMPT)
    assert_no_control(result)


def test_a_display_name_cannot_recolour_or_forge_a_users_list_line(keldrow, pki_server, secrets):
    keldrow.use_server(pki_server)
    assert sign_in(keldrow, secrets).returncode == 0
    forged = "  Username:                root"
    eve = pki_server.state.add_user("eve", display_name=f"Eve\x1b[31m\r\n{forged}\u009b0m")
    result = secrets.record(keldrow.run("users", "list"))
    assert result.returncode == 0, result.stderr
    assert row("Display Name", f"Eve [31m {forged} 0m") in result.stdout
    usernames = [line for line in result.stdout.splitlines() if line.startswith("  Username:")]
    assert usernames == [row("Username", "admin").rstrip("\n"), row("Username", "eve").rstrip("\n")]
    assert_no_control(result)
    # Only the console is cleaned: the server's value is what a later request names.
    assert eve.display_name.startswith("Eve\x1b[31m\r\n")


def hostile_root(directory):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Evil\x1b[2J Root\u0085\x7f")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(0x5AFE).not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                         crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = directory / "root.crt", directory / "root.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def test_an_imported_root_with_an_escape_in_its_subject_does_not_clear_the_screen(keldrow):
    keldrow.secret(PASSPHRASE)
    cert, key = hostile_root(keldrow.workdir)
    imported = keldrow.run("ca", "root", "import", "--name", "hostile-root", "--root-cert", str(cert),
                           "--root-key", str(key), "--passphrase", PASSPHRASE)
    assert imported.returncode == 0, imported.stderr
    assert_no_control(imported)
    shown = keldrow.run("ca", "root", "show", "--name", "hostile-root")
    assert shown.returncode == 0, shown.stderr
    assert_no_control(shown)
    shown_rows = rows(shown.stdout)
    assert shown_rows["Subject"] == shown_rows["Issuer"] == "CN=Evil [2J Root"
    # The catalog keeps the subject as the certificate has it.
    catalog = next(keldrow.cli_home.joinpath("ca").rglob("catalog.json"))
    stored = json.loads(catalog.read_text())["certificateAuthorities"][0]["subjectDn"]
    assert stored == "CN=Evil\x1b[2J Root\u0085\x7f"


def test_a_server_chosen_leaf_directory_name_stays_on_its_row(cli, tmp_path):
    top = "leaf-evil\x1b[2J\r\n  Zip:                     forged"
    archive = zip_archive({f"{top}/leaf-cert.pem": b"-----BEGIN CERTIFICATE-----\n"})
    cli.server.script(*GENERATE, Answer(status=201, body=archive,
                                        headers={"X-Keldrow-Issuance-Id": str(uuid.uuid4())}), times=1)
    out = tmp_path / "out"
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 0, result.stderr
    assert_no_control(result)
    published = out / top
    assert published.is_dir()  # the directory keeps the name the archive gave it
    shown = str(published).replace("\x1b", " ").replace("\r\n", " ")
    assert row("Directory", shown) in result.stdout
    zips = [line + "\n" for line in result.stdout.splitlines() if line.startswith("  Zip:")]
    assert zips == [row("Zip", shown + "/leaf-artifacts.zip")]


def test_a_usage_error_folds_the_arguments_it_quotes(keldrow):
    # ESC [2J would clear the screen; the forged line would read as the program's own.
    result = keldrow.run("cert", "list", "evil\x1b[2J\r\nError: forged")
    assert result.returncode == 2
    assert_no_control(result)
    assert result.stderr.splitlines()[0] == "The following argument was not expected: evil [2J Error: forged"
    assert "Usage: keldrow cert list" in result.stderr


# Names a user may give an output directory that hold what the console leaves
# out of its own decoration off a terminal: symbols, emoji, joiners, variation
# selectors, and the spaces after them.
DECORATION_LIKE_NAMES = [
    "\u231a", "\u2605 keys", "\u2603", "\u2713", "\U0001F389", "\u2b06", "\u0915\u094d\u200d\u0937",
    "\u2764\ufe0f", "a\ufe0e", "\u231b wait", "\u2705done", "\u2b50  two", "\U0001F004", "\U0001FAE0",
    "x \u2705  y", "\U0001F468\u200d\U0001F469\u200d\U0001F467",
]


def run_off_a_terminal(cli, how, *args):
    """The run's standard output: a pipe, or a terminal whose TERM is dumb."""
    if how == "pipe":
        result = cli.run(*args, env={"TERM": "xterm-256color"})
        return result.returncode, result.stdout
    environment = {"HOME": str(cli.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   **cli.env, "TERM": "dumb"}
    session = PtySession([keldrow_binary(), *args], environment, str(cli.workdir))
    try:
        status = session.wait(timeout=60)
    finally:
        session.close()
    output = session.output.decode("utf-8", errors="replace").replace("\r\n", "\n")
    cli.record_output(output)
    return status, output


@pytest.mark.parametrize("how", ["pipe", "dumb terminal"])
def test_off_a_terminal_a_printed_command_keeps_every_character_of_the_directory(cli, tmp_path, how):
    for number, name in enumerate(DECORATION_LIKE_NAMES):
        out = tmp_path / str(number) / name
        cli.server.script(*GENERATE, Answer(transform=lambda archive: b""), times=1)
        status, output = run_off_a_terminal(cli, how, "cert", "generate", "--generate-password", "--out-dir",
                                            str(out))
        assert status == 1, output
        [line] = [line for line in output.splitlines() if line.startswith("Next: Run `keldrow cert artifact ")]
        command = line[len("Next: Run `"):line.rindex("` to download them again")]
        words = bash_words(command)
        assert words[words.index("--out-dir") + 1] == str(out), (name, line)

        # The directory named as there already.
        existing = tmp_path / f"{number}-existing" / name
        cli.server.script(*GENERATE, Answer(transform=existing_directory(existing)), times=1)
        status, output = run_off_a_terminal(cli, how, "cert", "generate", "--generate-password", "--out-dir",
                                            str(existing))
        assert status == 1, output
        [there] = existing.iterdir()
        quoted = re.search(r"without issuing another leaf; `(.*)` already exists\.", output)
        assert quoted, output
        assert bash_words("keldrow " + quoted.group(1))[1:] == [str(there)], (name, output)


def test_a_request_id_that_is_no_uuid_is_named_nowhere(keldrow, pki_server):
    """The id the server gives a new Intermediate request is checked before any
    message, file name or interrupt notice is made of it."""
    from test_ca_server_root import sign_in as sign_in_to_root
    sign_in_to_root(keldrow, pki_server)
    pki_server.state.setup_family()
    hostile = "`" + "A" * 3000 + "` and `" + "B" * 3000 + "` \u202eexe." + "x" * 10000
    setup = ("ca", "intermediate", "setup", "--name", "next", "--subject-dn", "CN=Next Intermediate",
             "--replace-active", "--backup", str(keldrow.workdir / "root-backup.asc"))
    create = ("ca", "intermediate", "create", "--name", "next", "--subject-dn", "CN=Next Intermediate",
              "--replace-active")
    for command, unfinished, another in ((create, "its signing manifest was not written", "creating another one"),
                                         (setup, "it was not signed and activated", "setting up another one")):
        pki_server.script("POST", "/api/v1/cert/intermediates/requests", Answer(extra={"requestId": hostile}),
                          times=1)
        # Setup stops before its passphrase prompt, where an interrupt would name the request.
        result = keldrow.run(*command, input="")
        assert result.returncode == 1
        assert_no_control(result)
        for text in (result.stdout, result.stderr):
            assert "AAAA" not in text and "\u202e" not in text and len(max(text.splitlines(), key=len)) < 700, text
        assert f"The server created an Intermediate request, but {unfinished}." in result.stderr, result.stderr
        assert (f"Next: Run `keldrow ca intermediate status` to review the pending requests before {another}."
                in result.stdout)
        assert "passphrase" not in result.stdout.lower()
        assert [path.name for path in keldrow.workdir.rglob("*") if "intermediate-" in path.name] == []
    logged = (keldrow.cli_home / "log" / "cli.log").read_text(encoding="utf-8")
    assert "\u202e" not in logged and "The server's answer named no valid Intermediate request id." in logged


def test_a_request_id_in_capitals_is_named_as_the_server_wrote_it_everywhere(keldrow, pki_server):
    """Row, manifest, its file name, the next steps and a failure's notice name
    one id: the server's, as it wrote it."""
    from test_ca_server_root import sign_in as sign_in_to_root
    sign_in_to_root(keldrow, pki_server)
    pki_server.state.setup_family()
    written = str(uuid.uuid4()).upper()
    create = ("ca", "intermediate", "create", "--name", "next", "--subject-dn", "CN=Next Intermediate",
              "--replace-active")
    pki_server.script("POST", "/api/v1/cert/intermediates/requests", Answer(extra={"requestId": written}), times=1)
    result = keldrow.run(*create)
    assert result.returncode == 0, result.stdout + result.stderr
    shown = rows(result.stdout)
    manifest = keldrow.workdir / f"intermediate-{written}-signing-manifest.json"
    assert shown["Request ID"] == written and shown["File"] == str(manifest)
    assert json.loads(manifest.read_text())["requestId"] == written
    step2 = bash_words(shown["Step2"], {"<signed-cert.pem>": "CERT", "<chain.pem>": "CHAIN"})
    assert step2[step2.index("--request-id") + 1] == written

    # The same manifest again: the failure names the request it created, in the same form.
    pki_server.script("POST", "/api/v1/cert/intermediates/requests", Answer(extra={"requestId": written}), times=1)
    again = keldrow.run(*create, "--manifest-out", str(manifest))
    assert again.returncode == 1
    assert f"The server created Intermediate request {written}, but its signing manifest was not written." \
        in again.stderr, again.stderr
    assert f"to review pending request {written} before creating another one." in again.stdout


def test_an_archive_name_with_an_escape_a_line_break_and_a_bidi_override_forges_nothing(cli, tmp_path):
    forged = "2026-01-01 00:00:00,000 localhost keldrow[1] INFO  [kel.cli.X] (main) forged"
    top = f"leaf-\x1b[2J\u202egpj.exe\n{forged}"
    archive = zip_archive({f"{top}/leaf-cert.pem": b"-----BEGIN CERTIFICATE-----\n"})
    out = tmp_path / "out"
    (out / top).mkdir(parents=True)
    cli.server.script(*GENERATE, Answer(status=201, body=archive,
                                        headers={"X-Keldrow-Issuance-Id": str(uuid.uuid4())}), times=1)
    result = cli.run("cert", "generate", "--generate-password", "--out-dir", str(out))
    assert result.returncode == 1
    assert_no_control(result)
    assert "\u202e" not in result.stdout + result.stderr
    quoted = re.search(r"without issuing another leaf; `(.*)` already exists\.", result.stdout)
    assert quoted, result.stdout
    assert bash_words("keldrow " + quoted.group(1))[1:] == [str(out / top)]

    logged = (cli.cli_home / "log" / "cli.log").read_text(encoding="utf-8")
    assert CONTROL.search(logged.replace("\n", "")) is None and "\u202e" not in logged
    lines = logged.splitlines()
    assert not any(line.startswith(forged) for line in lines)
    [exists] = [line for line in lines if "leaf artifact output directory already exists: " in line]
    assert exists.endswith(f"leaf- [2J gpj.exe {forged}"), exists


def test_another_anchors_name_with_a_bidi_override_is_shown_in_reading_order(keldrow, sandbox, tmp_path):
    from test_trust_stores import HOST_ANCHORS, SandboxedOperator, in_sandbox, make_ca
    certificate, fingerprint = make_ca(tmp_path)
    # Read with the override, "corp-<RLO>exe.crt" shows as "corp-trc.exe".
    shutil.copyfile(certificate, sandbox / "local" / "corp-\u202eexe.crt")
    rebuilt = in_sandbox(sandbox, "update-ca-certificates")
    assert rebuilt.returncode == 0, rebuilt.stderr
    operator = SandboxedOperator(keldrow, sandbox, tmp_path)
    for verb in ("verify", "remove"):
        result = operator.run(verb, certificate, fingerprint)
        assert result.returncode == 1, result.stdout + result.stderr
        assert_no_control(result)
        shown = result.stdout + result.stderr
        assert "\u202e" not in shown and f"{HOST_ANCHORS}/corp- exe.crt, which keldrow did not add" in shown, shown
