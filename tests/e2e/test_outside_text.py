"""Text from outside never steers the terminal: values a server answers, a
certificate holds or an archive names reach the console as one clean line each
(control characters folded into one space, trimmed), whatever command prints
them; what is stored keeps the value as it came."""

import datetime
import json
import re
import uuid

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from output_rows import rows
from pkiserver import Answer
from pkiserver.leaves import zip_archive
from test_cert_commands import GENERATE, cli  # noqa: F401  (`cli`: signed in, ready to issue leaves)
from test_signin import ACCEPT_PROMPT, Secrets, sign_in

# C0 and C1 controls and DEL, the characters a terminal acts on, but for the
# line feed. A run's output is read as text, which turns every carriage return
# into a line end (the spinner's too): a forged line break shows as a line too
# many, which the tests look for.
CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")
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
