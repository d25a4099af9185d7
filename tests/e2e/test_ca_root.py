"""Local root CA custody end to end: `ca root create`, `import`, `show` and
`remove` of the real binary, with openssl as the judge of what lands on disk and
the store's tree compared before and after every refused operation."""

import datetime
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import time
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from conftest import keldrow_binary
from shell_words import bash_words
from terminal import PtySession

PASSPHRASE = "correct horse battery"
DEFAULT_ORIGIN = "https://localhost:15080"
TOKEN = re.compile(r"clearca/[A-Za-z0-9_-]{24}")


@pytest.fixture(autouse=True)
def audited_secrets(keldrow):
    """The CA passphrase is a secret; a removal token only the console may show."""
    keldrow.secret(PASSPHRASE)
    yield
    # Kept beside the CA with the default permissions, as the CA's files are.
    keldrow.printed_by_design(*{token for text in keldrow.outputs for token in TOKEN.findall(text or "")},
                              private_file=False)


def origin_key(origin=DEFAULT_ORIGIN):
    return hashlib.sha256(origin.encode()).hexdigest()


def ca_home(keldrow) -> Path:
    return keldrow.cli_home / "ca"


def scope_dir(keldrow, team="default", environment="default", base=None) -> Path:
    return (base or ca_home(keldrow)) / origin_key() / team / environment


def tree(root: Path) -> dict:
    """Every entry under the root: files with their bytes, links with their
    targets, directories as such."""
    if not root.exists():
        return {}
    out = {}
    for path in sorted(root.rglob("*")):
        rel = str(path.relative_to(root))
        if path.is_symlink():
            out[rel] = ("link", os.readlink(path))
        elif path.is_dir():
            out[rel] = ("dir",)
        else:
            out[rel] = ("file", path.read_bytes())
    return out


def openssl(*args, check=True, input=None):
    return subprocess.run(["openssl", *args], capture_output=True, text=True, check=check, input=input)


def log_text(keldrow) -> str:
    log = keldrow.cli_home / "log" / "cli.log"
    return log.read_text() if log.exists() else ""


def create(keldrow, name="corp-root", *extra, passphrase=PASSPHRASE):
    args = ["ca", "root", "create", "--name", name]
    if passphrase is not None:
        args += ["--passphrase", passphrase]
    return keldrow.run(*args, *extra)


def rows(stdout: str) -> dict:
    out = {}
    for line in stdout.splitlines():
        match = re.match(r"^  (\S.*?):\s+(.*)$", line)
        if match:
            out[match.group(1)] = match.group(2)
    return out


def assert_refused(result, action):
    """Refused through the failure sink: the action's line on standard error,
    and the run ends with status 1."""
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith(action), result.stderr


def test_groups_alone_print_their_usage(keldrow):
    result = keldrow.run("ca")
    assert (result.returncode, result.stdout.strip()) == (
        0, "Use: keldrow ca status | keldrow ca root ... | keldrow ca intermediate ...")
    result = keldrow.run("ca", "root")
    assert (result.returncode, result.stdout.strip()) == (
        0, "Use: keldrow ca root list|download|setup|create|import|show|remove|retire|revoke")


@pytest.mark.parametrize(
    "algo, key_text, signature",
    [
        (None, "ASN1 OID: prime256v1", "ecdsa-with-SHA256"),
        ("ecdsa-p384", "ASN1 OID: secp384r1", "ecdsa-with-SHA384"),
        ("RSA-3072", "Public-Key: (3072 bit)", "sha256WithRSAEncryption"),
        ("rsa-4096", "Public-Key: (4096 bit)", "sha256WithRSAEncryption"),
    ],
)
def test_create_makes_a_root_that_openssl_accepts(keldrow, algo, key_text, signature):
    result = create(keldrow, " Team-Root ", *(["--algo", algo] if algo else []))
    assert result.returncode == 0, result.stderr
    shown = rows(result.stdout)
    code = (algo or "ecdsa-p256").lower()
    assert shown["Name"] == "team-root"
    assert shown["Algorithm"] == code
    assert shown["Provenance"] == "Local Created"
    assert shown["Passphrase"] == "Protected; never displayed"
    assert bash_words(shown["Command"]) == ["keldrow", "ca", "root", "show", "--name", "team-root"]
    assert PASSPHRASE not in result.stdout + result.stderr + log_text(keldrow)

    directory = scope_dir(keldrow) / "team-root"
    cert = directory / "root-ca-cert.pem"
    key = directory / "root-ca-key-encrypted.pem"
    assert shown["Certificate"] == str(cert)
    assert shown["Private Key"] == str(key)
    text = openssl("x509", "-in", str(cert), "-noout", "-text").stdout
    assert "Subject: CN = team-root" in text and "Issuer: CN = team-root" in text
    assert key_text in text and f"Signature Algorithm: {signature}" in text
    assert "X509v3 Basic Constraints: critical\n                CA:TRUE\n" in text
    assert "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign\n" in text
    assert "Subject Key Identifier" not in text and "Authority Key Identifier" not in text
    assert openssl("verify", "-CAfile", str(cert), str(cert)).stdout.strip() == f"{cert}: OK"

    fingerprint = openssl("x509", "-in", str(cert), "-noout", "-fingerprint", "-sha256").stdout
    human = fingerprint.strip().split("=", 1)[1]
    assert shown["Fingerprint (Human)"] == human
    assert shown["Fingerprint (Machine)"] == human.replace(":", "").lower()

    assert key.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    assert openssl("pkey", "-in", str(key), "-passin", "pass:wrong pass", "-noout", check=False).returncode != 0
    stored_public = openssl("pkey", "-in", str(key), "-passin", f"pass:{PASSPHRASE}", "-pubout").stdout
    assert stored_public == openssl("x509", "-in", str(cert), "-noout", "-pubkey").stdout

    # Ten calendar years from now, starting a minute ago. (The identity
    # extension's long OID arc is beyond Python's parser, so openssl reads the dates.)
    dates = dict(line.split("=", 1) for line in openssl(
        "x509", "-in", str(cert), "-noout", "-startdate", "-enddate").stdout.splitlines())
    parse = lambda text: datetime.datetime.strptime(text, "%b %d %H:%M:%S %Y %Z").replace(
        tzinfo=datetime.timezone.utc)
    not_before, not_after = parse(dates["notBefore"]), parse(dates["notAfter"])
    now = datetime.datetime.now(datetime.timezone.utc)
    assert datetime.timedelta(seconds=50) < now - not_before < datetime.timedelta(seconds=90)
    assert not_after.year == now.year + 10 and (not_after.month, not_after.day) == (now.month, now.day)


def expected_catalog(records) -> str:
    """The catalog's exact layout, written out by hand."""

    def lit(value):
        return "null" if value is None else json.dumps(value, ensure_ascii=False)

    parts = []
    for r in records:
        lines = [
            f'    "id" : {lit(r["id"])}',
            f'    "name" : {lit(r["name"])}',
            f'    "origin" : {lit(r["origin"])}',
            '    "scope" : {\n'
            f'      "team" : {lit(r["scope"]["team"])},\n'
            f'      "environment" : {lit(r["scope"]["environment"])}\n'
            "    }",
        ] + [f'    "{k}" : {lit(r[k])}' for k in (
            "algorithm", "certificatePath", "privateKeyPath", "subjectDn", "fingerprintSha256",
            "createdAtUtc", "passphraseVerifier", "provenance")]
        parts.append("{\n" + ",\n".join(lines) + "\n  }")
    if not parts:
        return '{\n  "certificateAuthorities" : [ ]\n}'
    return '{\n  "certificateAuthorities" : [ ' + ", ".join(parts) + " ]\n}"


def test_catalog_byte_for_byte(keldrow):
    for name in ("zulu-root", "alpha-root"):
        assert create(keldrow, name).returncode == 0
    catalog = scope_dir(keldrow) / "catalog.json"
    text = catalog.read_text(encoding="utf-8")
    records = json.loads(text)["certificateAuthorities"]
    assert [r["name"] for r in records] == ["alpha-root", "zulu-root"]
    assert text == expected_catalog(records)
    assert not text.endswith("\n")
    for r in records:
        cert = Path(r["certificatePath"])
        assert r["origin"] == DEFAULT_ORIGIN
        assert r["scope"] == {"team": "default", "environment": "default"}
        assert r["subjectDn"] == f"CN={r['name']}"
        der = subprocess.run(["openssl", "x509", "-in", str(cert), "-outform", "DER"], capture_output=True,
                             check=True).stdout
        assert r["fingerprintSha256"] == hashlib.sha256(der).hexdigest()
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", r["id"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z", r["createdAtUtc"])
        assert re.fullmatch(r"pbkdf2-sha256\$210000\$[A-Za-z0-9+/]{22}==\$[A-Za-z0-9+/]{43}=",
                            r["passphraseVerifier"])
        assert r["provenance"] == "LOCAL_CREATED"
    # Default permissions, as the umask of this test run gives them.
    mask = os.umask(0)
    os.umask(mask)
    assert catalog.stat().st_mode & 0o777 == 0o666 & ~mask

    remove = keldrow.run("ca", "root", "remove", "--name", "ALPHA-ROOT")
    token = TOKEN.search(remove.stderr).group(0)
    assert keldrow.run("ca", "root", "remove", "--name", "alpha-root", "--confirm", token).returncode == 0
    text = catalog.read_text(encoding="utf-8")
    assert text == expected_catalog(json.loads(text)["certificateAuthorities"])
    assert [r["name"] for r in json.loads(text)["certificateAuthorities"]] == ["zulu-root"]


def test_create_prompts_twice_on_a_console_with_echo_off(keldrow):
    env = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
           "TERM": "xterm"}
    session = PtySession([keldrow_binary(), "ca", "root", "create", "--name", "Prompted-Root"], env,
                         keldrow.workdir)
    try:
        session.read_until(b"Enter CA passphrase (min 8 chars): ")
        assert not session.echo_enabled()
        session.send(PASSPHRASE.encode() + b"\n")
        session.read_until(b"Re-enter CA passphrase: ")
        session.send(PASSPHRASE.encode() + b"\n")
        assert session.wait(60) == 0
        output = session.output.decode()
        assert "Local offline Root CA created" in output and "prompted-root" in output
        assert PASSPHRASE not in output
    finally:
        session.close()
    key = scope_dir(keldrow) / "prompted-root" / "root-ca-key-encrypted.pem"
    openssl("pkey", "-in", str(key), "-passin", f"pass:{PASSPHRASE}", "-noout")

    mismatch = PtySession([keldrow_binary(), "ca", "root", "create", "--name", "other-root"], env,
                          keldrow.workdir)
    try:
        mismatch.read_until(b"Enter CA passphrase (min 8 chars): ")
        mismatch.send(b"first passphrase\n")
        mismatch.read_until(b"Re-enter CA passphrase: ")
        mismatch.send(b"second passphrase\n")
        assert mismatch.wait(30) == 1
        assert "Secret confirmation does not match" in mismatch.output.decode()
    finally:
        mismatch.close()
    assert not (scope_dir(keldrow) / "other-root").exists()


def test_create_without_a_console_or_passphrase_is_refused(keldrow):
    result = create(keldrow, "corp-root", passphrase="   ")
    assert_refused(result, "Secure password input is unavailable.")
    assert tree(ca_home(keldrow)) == {}


@pytest.mark.parametrize(
    "args, logged",
    [
        (["--name", "ab"], "CA name must match [a-z0-9._-]{3,64}"),
        (["--name", "a/b/c"], "CA name must match [a-z0-9._-]{3,64}"),
        (["--name", "-corp-root"], "CA name must be a safe storage path segment"),
        (["--name", "corp-root", "--passphrase", "seven77"],
         "Passphrase is required and must be at least 8 characters"),
        (["--name", "corp-root", "--algo", "rsa-2048"], "Unsupported certificate key algorithm: rsa-2048"),
        (["--name", "corp-root", "--storage-implementation", "vault"],
         "Unsupported CA storage implementation: vault"),
        (["--name", "corp-root", "--storage-param", "x="],
         "Invalid --storage-param value. Expected key=value: x="),
        (["--name", "Existing-Root"], "A local CA with this name already exists: existing-root"),
    ],
)
def test_create_refusals_change_nothing(keldrow, args, logged):
    assert create(keldrow, "existing-root").returncode == 0
    before = tree(ca_home(keldrow))
    result = keldrow.run("ca", "root", "create", *args, *([] if "--passphrase" in args else
                                                          ["--passphrase", PASSPHRASE]))
    assert_refused(result, "CA create failed could not be completed safely.")
    assert tree(ca_home(keldrow)) == before
    assert logged in log_text(keldrow)


def test_storage_location_and_scope_overrides(keldrow):
    elsewhere = keldrow.workdir / "vault"
    result = create(keldrow, "corp-root", "--storage-location", "vault", "--team-code", " Team-A ",
                    "--environment", "Prod")
    assert result.returncode == 0, result.stderr
    assert (scope_dir(keldrow, "team-a", "prod", base=elsewhere) / "corp-root" / "root-ca-cert.pem").is_file()
    assert not ca_home(keldrow).exists()
    stored = json.loads((keldrow.cli_home / "config.json").read_text())
    assert stored["connections"][DEFAULT_ORIGIN]["teamCode"] == "Team-A"
    # The stored scope is used by the next run without the options.
    shown = keldrow.run("ca", "root", "show", "--name", "corp-root", "--storage-location", str(elsewhere))
    assert rows(shown.stdout)["Name"] == "corp-root", shown.stderr


def test_show_with_and_without_the_passphrase(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    cert = scope_dir(keldrow) / "corp-root" / "root-ca-cert.pem"
    plain = keldrow.run("ca", "root", "show", "--name", "CORP-ROOT")
    assert plain.returncode == 0, plain.stderr
    shown = rows(plain.stdout)
    assert shown["Key Match Checked"] == "false"
    assert shown["Key Matches Certificate"] == "n/a (provide --passphrase to verify)"
    assert shown["Private Key Status"] == "present; contents hidden"
    assert shown["Passphrase Verifier Format"] == "pbkdf2-sha256"
    assert shown["Subject"] == shown["Issuer"] == "CN=corp-root"
    assert shown["Cert Public Key Algorithm"] == "EC"
    assert shown["Cert Signature Algorithm"] == "SHA256withECDSA"
    assert shown["Provenance"] == "Local Created"
    serial = openssl("x509", "-in", str(cert), "-noout", "-serial").stdout.strip().split("=")[1].lower()
    assert shown["Serial Hex"].lstrip("0") == serial.lstrip("0")
    assert len(shown["Serial Hex"]) % 2 == 0 and int(shown["Serial Hex"][:2], 16) < 0x80
    assert plain.stdout.index("Root Inventory:") < plain.stdout.index("Policy:")

    empty = keldrow.run("ca", "root", "show", "--name", "corp-root", "--passphrase", "")
    assert rows(empty.stdout)["Key Match Checked"] == "false"

    checked = keldrow.run("ca", "root", "show", "--name", "corp-root", "--passphrase", PASSPHRASE)
    assert (rows(checked.stdout)["Key Match Checked"], rows(checked.stdout)["Key Matches Certificate"]) == (
        "true", "true")

    wrong = keldrow.run("ca", "root", "show", "--name", "corp-root", "--passphrase", "not the one")
    assert_refused(wrong, "CA show failed could not be completed safely.")
    assert "not the one" not in log_text(keldrow)


def test_the_commands_a_root_command_names_reach_the_same_store(keldrow, tmp_path):
    # A store the shell would split and expand, and a scope of its own.
    store = tmp_path / "it's my store $HOME"
    given = ["--team-code", "team-a", "--environment", "dev", "--storage-location", str(store)]
    created = create(keldrow, "corp-root", *given)
    assert created.returncode == 0, created.stdout + created.stderr
    show = bash_words(rows(created.stdout)["Command"])
    assert show == ["keldrow", "ca", "root", "show", *given, "--name", "corp-root"]
    shown = keldrow.run(*show[1:])
    assert shown.returncode == 0, shown.stdout + shown.stderr
    assert rows(shown.stdout)["Name"] == "corp-root"

    # What a missing Root's rows name, run as printed, creates it in that store.
    missing = keldrow.run("ca", "root", "show", "--name", "other-root", *given)
    assert missing.returncode == 1
    command = rows(missing.stdout)["Create"].replace("'<passphrase>'", shlex.quote(PASSPHRASE))
    made = keldrow.run(*bash_words(command)[1:])
    assert made.returncode == 0, made.stdout + made.stderr
    assert (scope_dir(keldrow, "team-a", "dev", base=store) / "other-root").is_dir()


def test_show_of_missing_material(keldrow):
    # Nothing to show is a failure: `show --name x && next-step` stops.
    result = keldrow.run("ca", "root", "show", "--name", "Nobody-Here")
    assert result.returncode == 1 and result.stderr == ""
    assert "No local root CA found for name: Nobody-Here" in result.stdout
    assert ("keldrow ca root create --name Nobody-Here --algo ecdsa-p256 --passphrase '<passphrase>'"
            in result.stdout)
    assert ("keldrow ca root import --name Nobody-Here --root-cert <path> --root-key <path> "
            "--passphrase '<passphrase>'") in result.stdout

    assert create(keldrow, "corp-root").returncode == 0
    directory = scope_dir(keldrow) / "corp-root"
    (directory / "root-ca-key-encrypted.pem").unlink()
    shown = keldrow.run("ca", "root", "show", "--name", "corp-root", "--passphrase", PASSPHRASE)
    assert rows(shown.stdout)["Private Key Status"] == "missing"
    assert rows(shown.stdout)["Key Match Checked"] == "false"

    (directory / "root-ca-cert.pem").unlink()
    gone = keldrow.run("ca", "root", "show", "--name", "corp-root")
    assert gone.returncode == 1 and gone.stderr == ""
    assert "Local root CA metadata exists but certificate material is missing or unreadable." in gone.stdout
    assert "keldrow ca root remove --name corp-root --confirm <token>" in gone.stdout


# --- import -----------------------------------------------------------------


def name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def write_root(directory: Path, stem, key=None, *, ca=True, key_usage=True, days=(-1, 365), issuer_key=None,
               serial=0x00C0FFEE):
    """A root certificate built with cryptography, for the cases openssl req
    cannot make (expired, not a CA, no key usage, signed by another key)."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder().subject_name(name(stem)).issuer_name(name(stem))
               .public_key(key.public_key()).serial_number(serial)
               .not_valid_before(now + datetime.timedelta(days=days[0]))
               .not_valid_after(now + datetime.timedelta(days=days[1]))
               .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if key_usage:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=False, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True, crl_sign=True,
                          encipher_only=False, decipher_only=False), critical=True)
    cert = builder.sign(issuer_key or key, hashes.SHA256())
    cert_path = directory / f"{stem}.crt"
    key_path = directory / f"{stem}.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def openssl_root(directory: Path, stem, key_args, subject="/CN=Imported Root/O=Example"):
    key = directory / f"{stem}.plain.key"
    cert = directory / f"{stem}.crt"
    openssl("genpkey", *key_args, "-out", str(key))
    openssl("req", "-x509", "-new", "-key", str(key), "-subj", subject, "-days", "30", "-set_serial", "0x8F01",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-out", str(cert))
    return cert, key


def import_root(keldrow, cert, key, name="imported-root", passphrase=PASSPHRASE):
    args = ["ca", "root", "import", "--name", name, "--root-cert", str(cert), "--root-key", str(key)]
    if passphrase is not None:
        args += ["--passphrase", passphrase]
    return keldrow.run(*args)


@pytest.mark.parametrize(
    "key_args, form, algorithm",
    [
        (["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "plain", "ecdsa-p256"),
        (["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"], "pkcs8-encrypted", "ecdsa-p384"),
        (["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:3072"], "traditional-encrypted", "rsa-3072"),
        (["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "traditional", "ecdsa-p256"),
    ],
)
def test_import_roots_made_by_openssl(keldrow, key_args, form, algorithm):
    work = keldrow.workdir
    cert, plain_key = openssl_root(work, "src", key_args)
    key = work / "src.key"
    if form == "plain":
        key = plain_key
    elif form == "pkcs8-encrypted":
        openssl("pkcs8", "-topk8", "-in", str(plain_key), "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256",
                "-passout", f"pass:{PASSPHRASE}", "-out", str(key))
    elif form == "traditional-encrypted":
        openssl("rsa", "-in", str(plain_key), "-traditional", "-aes256", "-passout", f"pass:{PASSPHRASE}",
                "-out", str(key))
        assert "Proc-Type: 4,ENCRYPTED" in key.read_text()
    else:
        openssl("ec", "-in", str(plain_key), "-out", str(key))
        assert key.read_text().startswith("-----BEGIN EC PRIVATE KEY-----")

    result = keldrow.run("ca", "root", "import", "--name", "Imported-Root", "--root-cert", "src.crt",
                         "--root-key", str(key.relative_to(work)), "--passphrase", PASSPHRASE)
    assert result.returncode == 0, result.stderr
    shown = rows(result.stdout)
    assert "Local offline Root CA imported\n" in result.stdout
    assert (shown["Name"], shown["Algorithm"], shown["Provenance"]) == ("imported-root", algorithm,
                                                                        "Local Imported")
    stored_dir = scope_dir(keldrow) / "imported-root"
    # The certificate unchanged; the key re-encrypted in the store's own form.
    assert (stored_dir / "root-ca-cert.pem").read_bytes() == cert.read_bytes()
    stored_key = stored_dir / "root-ca-key-encrypted.pem"
    assert stored_key.read_text().startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----\n")
    parsed = openssl("asn1parse", "-in", str(stored_key)).stdout
    assert "PBES2" in parsed and "aes-256-cbc" in parsed and "hmacWithSHA256" not in parsed
    assert (openssl("pkey", "-in", str(stored_key), "-passin", f"pass:{PASSPHRASE}", "-pubout").stdout ==
            openssl("pkey", "-in", str(plain_key), "-pubout").stdout)

    record = json.loads((scope_dir(keldrow) / "catalog.json").read_text())["certificateAuthorities"][0]
    assert record["provenance"] == "LOCAL_IMPORTED"
    assert record["subjectDn"] == "O=Example,CN=Imported Root"
    assert f"sourceCert={cert}" in log_text(keldrow)

    details = rows(keldrow.run("ca", "root", "show", "--name", "imported-root", "--passphrase",
                               PASSPHRASE).stdout)
    assert details["Serial Hex"] == "008f01"
    assert details["Key Matches Certificate"] == "true"


@pytest.fixture
def refused_import(keldrow):
    """Runs an import that must be refused and checks that the store did not
    change and that the log holds the reason."""
    assert create(keldrow, "existing-root").returncode == 0

    def check(cert, key, logged, name="imported-root", passphrase=PASSPHRASE):
        before = tree(ca_home(keldrow))
        result = import_root(keldrow, cert, key, name=name, passphrase=passphrase)
        assert_refused(result, "CA import failed could not be completed safely.")
        assert tree(ca_home(keldrow)) == before
        assert logged in log_text(keldrow)

    return check


def test_import_refusals(keldrow, refused_import):
    work = keldrow.workdir
    other_key = ec.generate_private_key(ec.SECP256R1())
    cases = [
        (write_root(work, "expired", days=(-30, -1)), "Provided root certificate is not a valid self-signed CA"),
        (write_root(work, "future", days=(2, 30)), "Provided root certificate is not a valid self-signed CA"),
        (write_root(work, "foreign", issuer_key=other_key), "Provided root certificate is not a valid self-signed CA"),
        (write_root(work, "leaf", ca=False), "Provided certificate is not a CA certificate"),
        (write_root(work, "nousage", key_usage=False), "Provided CA certificate does not allow certificate signing"),
    ]
    for (cert, key), logged in cases:
        refused_import(cert, key, logged)

    good_cert, good_key = write_root(work, "good")
    _, other = write_root(work, "other")
    refused_import(good_cert, other, "Provided private key does not match the provided root certificate")
    rsa2048 = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    cert, key = write_root(work, "rsa2048", key=rsa2048)
    refused_import(cert, key, "Unable to compare private key and certificate")
    refused_import(good_cert, good_key, "A local CA with this name already exists: existing-root",
                   name="Existing-Root")
    refused_import(work / "missing.crt", good_key, "Unable to read certificate: ")
    refused_import(good_cert, good_cert, "Unable to read private key: ")

    encrypted = work / "encrypted.key"
    openssl("pkcs8", "-topk8", "-in", str(good_key), "-v2", "aes-256-cbc", "-passout", "pass:a different one",
            "-out", str(encrypted))
    refused_import(good_cert, encrypted, "Unable to read private key: ")
    assert "a different one" not in log_text(keldrow)


# --- links and damaged files ------------------------------------------------


def assert_link_refused(result, link: Path, name: str):
    """A link at a CA's directory or file: the refusal names it and the remove
    that takes it away."""
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith(f"Local CA storage path contains a symbolic link: {link} "), result.stderr
    assert (f"Next: take the link away with `keldrow ca root remove --name {name}`; what it names stays "
            "untouched.") in result.stdout, result.stdout


def test_a_link_anywhere_inside_the_store_is_refused(keldrow, tmp_path):
    assert create(keldrow, "corp-root").returncode == 0
    scope = scope_dir(keldrow)
    outside = tmp_path / "outside"
    outside.mkdir()

    # The key file made a link to a copy outside the store.
    key = scope / "corp-root" / "root-ca-key-encrypted.pem"
    (outside / "key.pem").write_bytes(key.read_bytes())
    key.unlink()
    key.symlink_to(outside / "key.pem")
    before = tree(ca_home(keldrow))
    outside_before = tree(outside)
    for passphrase in ([], ["--passphrase", PASSPHRASE]):
        result = keldrow.run("ca", "root", "show", "--name", "corp-root", *passphrase)
        assert_link_refused(result, key, "corp-root")
        assert tree(ca_home(keldrow)) == before
    assert f"Local CA storage path contains a symbolic link: {key}" in log_text(keldrow)
    # The removal takes the link away, never what it names.
    token = TOKEN.search(remove(keldrow).stderr).group(0)
    assert "Local root CA removed" in remove(keldrow, "corp-root", "--confirm", token).stdout
    assert not (scope / "corp-root").exists() and tree(outside) == outside_before

    # The environment directory made a link.
    real = tmp_path / "real-env"
    scope.rename(real)
    scope.symlink_to(real)
    before = tree(ca_home(keldrow))
    result = create(keldrow, "third-root")
    assert_refused(result, "CA create failed")
    assert tree(ca_home(keldrow)) == before and not (real / "third-root").exists()
    assert f"Local CA storage path contains a symbolic link: {scope}" in log_text(keldrow)


@pytest.mark.parametrize("linked", ["corp-root", "corp-root/root-ca-cert.pem", "corp-root/root-ca-key-encrypted.pem"])
def test_a_ca_whose_file_is_a_dangling_link_is_removed_and_made_again(keldrow, tmp_path, linked):
    assert create(keldrow, "corp-root").returncode == 0
    scope = scope_dir(keldrow)
    link = scope / linked
    shutil.rmtree(link) if link.is_dir() else link.unlink()
    link.symlink_to(tmp_path / "nowhere")
    assert_link_refused(keldrow.run("ca", "root", "show", "--name", "corp-root"), link, "corp-root")
    token = TOKEN.search(remove(keldrow).stderr).group(0)
    done = remove(keldrow, "corp-root", "--confirm", token)
    assert "Local root CA removed" in done.stdout, done.stderr
    assert not os.path.lexists(scope / "corp-root") and not os.path.lexists(tmp_path / "nowhere")
    assert keldrow.run("ca", "root", "list").stdout.count("corp-root") == 0
    assert create(keldrow, "corp-root").returncode == 0
    shown = keldrow.run("ca", "root", "show", "--name", "corp-root", "--passphrase", PASSPHRASE)
    assert rows(shown.stdout)["Key Matches Certificate"] == "true", shown.stdout + shown.stderr


def test_a_link_where_a_new_ca_would_go_is_named_and_removed(keldrow, tmp_path):
    assert create(keldrow, "corp-root").returncode == 0
    link = scope_dir(keldrow) / "new-root"
    link.symlink_to(tmp_path / "nowhere")
    assert_link_refused(create(keldrow, "new-root"), link, "new-root")
    token = TOKEN.search(remove(keldrow, "new-root").stderr).group(0)
    assert "Local root CA removed" in remove(keldrow, "new-root", "--confirm", token).stdout
    assert not os.path.lexists(link) and not os.path.lexists(tmp_path / "nowhere")
    assert create(keldrow, "new-root").returncode == 0


def test_catalog_refusals(keldrow, tmp_path):
    assert create(keldrow, "corp-root").returncode == 0
    catalog = scope_dir(keldrow) / "catalog.json"
    for damaged in ("{", "", '{"certificateAuthorities":[{"name":"corp-root"}]}'):
        catalog.write_text(damaged)
        before = tree(ca_home(keldrow))
        result = create(keldrow, "second-root")
        assert_refused(result, "CA create failed")
        assert tree(ca_home(keldrow)) == before
        assert f"Unable to read CA catalog: {catalog}" in log_text(keldrow)

    target = tmp_path / "elsewhere.json"
    target.write_text('{"certificateAuthorities":[]}')
    catalog.unlink()
    catalog.symlink_to(target)
    before = tree(ca_home(keldrow))
    assert_refused(create(keldrow, "second-root"), "CA create failed")
    assert tree(ca_home(keldrow)) == before
    assert target.read_text() == '{"certificateAuthorities":[]}'
    assert f"Local CA catalog must not be a symbolic link: {catalog}" in log_text(keldrow)


def test_a_record_copied_to_another_team_is_refused(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    other = scope_dir(keldrow, "team-b")
    other.mkdir(parents=True)
    (other / "catalog.json").write_text((scope_dir(keldrow) / "catalog.json").read_text())
    result = keldrow.run("ca", "root", "show", "--name", "corp-root", "--team-code", "team-b")
    assert_refused(result, "CA show failed")
    assert "Local CA catalog record scope does not match the requested scope" in log_text(keldrow)


# --- remove -----------------------------------------------------------------


def remove(keldrow, name="corp-root", *extra):
    return keldrow.run("ca", "root", "remove", "--name", name, *extra)


def token_file(keldrow, name="corp-root", base=None):
    return (base or ca_home(keldrow)) / ".clear-challenges" / origin_key() / "default" / "default" / f"{name}.token"


def test_remove_takes_a_token_then_removes(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    first = remove(keldrow, " Corp-Root ")
    assert first.returncode == 1
    assert first.stdout.startswith("Danger zone: removing local root material\n\nRemove Root\n")
    # The row shows the name as given, trimmed as every printed value is.
    assert "  Name:                    Corp-Root\n" in first.stdout
    line = first.stderr.strip()
    tokens = TOKEN.findall(line)
    assert len(tokens) == 2 and tokens[0] == tokens[1]
    token = tokens[0]
    assert re.fullmatch(
        r"Confirmation required for destructive root removal\. One-time token \(valid ~2 minutes\): "
        + re.escape(token) + r" Re-run with: --confirm " + re.escape(token) + r" \[correlationId=[0-9a-f-]{36}\]",
        line), line
    content = token_file(keldrow).read_text()
    issued, expiry = content.split("\n")[:2]
    assert content == f"{token}\n{expiry}\n" and issued == token
    assert abs(int(expiry) - (time.time() + 120)) < 10

    # Upper case does not match; the file stays and a new token replaces it.
    wrong = remove(keldrow, "corp-root", "--confirm", token.upper())
    newer = TOKEN.search(wrong.stderr).group(0)
    assert newer != token and (scope_dir(keldrow) / "corp-root").is_dir()
    assert token_file(keldrow).read_text().startswith(newer + "\n")
    assert TOKEN.search(remove(keldrow, "corp-root", "--confirm", token).stderr)  # the earlier one is void
    newest = token_file(keldrow).read_text().split("\n")[0]

    done = remove(keldrow, "corp-root", "--confirm", f"  {newest}\r\n")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert "Local root CA removed" in done.stdout
    assert not (scope_dir(keldrow) / "corp-root").exists()
    assert not token_file(keldrow).exists()
    assert json.loads((scope_dir(keldrow) / "catalog.json").read_text()) == {"certificateAuthorities": []}

    again = remove(keldrow, "corp-root", "--confirm", newest)
    assert again.returncode == 1 and again.stderr.startswith("No local root CA found for name: corp-root ")
    assert not TOKEN.search(again.stdout + again.stderr)


def test_an_expired_token_is_replaced(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    token = TOKEN.search(remove(keldrow).stderr).group(0)
    path = token_file(keldrow)
    # Two minutes and one second later, as far as the file is concerned.
    path.write_text(f"{token}\n{int(time.time()) - 1}\n")
    result = remove(keldrow, "corp-root", "--confirm", token)
    fresh = TOKEN.search(result.stderr).group(0)
    assert fresh != token and path.read_text().startswith(fresh + "\n")
    assert (scope_dir(keldrow) / "corp-root").is_dir()


def test_remove_refusals(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    store_before = tree(ca_home(keldrow))

    vault = remove(keldrow, "corp-root", "--storage-implementation", "vault")
    assert_refused(vault, "CA root remove failed could not be completed safely.")
    assert "Unsupported CA storage implementation: vault" in log_text(keldrow)
    separator = remove(keldrow, "../corp-root")
    assert_refused(separator, "CA root remove failed could not be completed safely.")
    assert tree(ca_home(keldrow)) == store_before

    token = TOKEN.search(remove(keldrow).stderr).group(0)
    token_file(keldrow).write_text(f"{token}\nsoon\n")
    damaged = remove(keldrow, "corp-root", "--confirm", token)
    assert_refused(damaged, "CA root remove failed could not be completed safely.")
    assert "Unable to validate clear confirmation token" in log_text(keldrow)
    assert token_file(keldrow).read_text() == f"{token}\nsoon\n"
    # Without --confirm the damaged file is simply replaced.
    assert TOKEN.search(remove(keldrow).stderr)
    assert (scope_dir(keldrow) / "corp-root").is_dir()


def test_remove_of_an_unknown_name_is_refused_before_any_token(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    store_before = tree(ca_home(keldrow))
    for extra in ((), ("--confirm", "clearca/AAAAAAAAAAAAAAAAAAAAAAAA")):
        result = remove(keldrow, " Ghost-Root ", *extra)
        assert result.returncode == 1, result.stderr
        assert result.stderr.startswith("No local root CA found for name: Ghost-Root [correlationId="), \
            result.stderr
        assert not TOKEN.search(result.stdout + result.stderr)
        assert "Danger zone" not in result.stdout
        assert "Next: keldrow ca root list" in result.stdout
        assert tree(ca_home(keldrow)) == store_before
    assert not token_file(keldrow, "ghost-root").exists()


def test_remove_with_a_storage_location(keldrow):
    elsewhere = keldrow.workdir / "vault"
    assert create(keldrow, "corp-root", "--storage-location", str(elsewhere)).returncode == 0
    first = remove(keldrow, "corp-root", "--storage-location", str(elsewhere))
    token = TOKEN.search(first.stderr).group(0)
    assert token_file(keldrow, base=elsewhere).is_file() and not ca_home(keldrow).exists()
    done = remove(keldrow, "corp-root", "--storage-location", str(elsewhere), "--confirm", token)
    assert "Local root CA removed" in done.stdout, done.stderr
    assert not (scope_dir(keldrow, base=elsewhere) / "corp-root").exists()


def test_a_confirmation_of_blanks_and_controls_counts_as_none(keldrow):
    assert create(keldrow, "corp-root").returncode == 0
    token = TOKEN.search(remove(keldrow).stderr).group(0)
    # A damaged file shows whether the confirmation was examined at all: had it
    # been, the run would fail on the file instead of issuing a new token.
    token_file(keldrow).write_text(f"{token}\nsoon\n")
    result = remove(keldrow, "corp-root", "--confirm", " \x01\t\x7f ")
    fresh = TOKEN.search(result.stderr).group(0)
    assert fresh != token and token_file(keldrow).read_text().startswith(fresh + "\n")
    assert "Unable to validate" not in log_text(keldrow)
