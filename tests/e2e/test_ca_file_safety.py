"""What the CA commands of the real binary leave on disk and what they take in:
private material owner-only and public material at the modes the umask gives,
under two umasks; a CSR output that never takes the place of another file; a
catalog that keeps every record when sixteen runs create roots at once; and
backups and key files that cannot make a run read without end."""

import hashlib
import json
import os
import re
import stat
import struct
import shutil
import subprocess
import tempfile
import uuid
import warnings
import zlib
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    from cryptography.hazmat.primitives.ciphers.modes import CFB

from conftest import _file_states, keldrow_binary
from output_rows import rows
from test_ca_ceremony import BACKUP, Ceremony, log_text, on_console
from test_ca_server_root import sign_in
from test_root_ca_backup import payload_of, s2k_key

PASSPHRASE = "correct horse battery"
BACKUP_PASSPHRASE = "K7mPq2xZr9TbWc4NdHs6YfJe"
OWNER_ONLY = 0o600


def mode(path: Path) -> int:
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.fixture(params=[0o022, 0o077], ids=["umask022", "umask077"])
def umask(request):
    """The umask of the test and of every run it starts."""
    previous = os.umask(request.param)
    yield request.param
    os.umask(previous)


def default_file(mask: int) -> int:
    return 0o666 & ~mask


def default_directory(mask: int) -> int:
    return 0o777 & ~mask


def create_root(keldrow, name, *extra):
    return keldrow.run("ca", "root", "create", "--name", name, "--passphrase", PASSPHRASE, *extra)


def scope_directory(keldrow) -> Path:
    [scope] = (keldrow.cli_home / "ca").glob("*/default/default")
    return scope


def openssl_root(directory: Path):
    """A root CA certificate and its plain key, "src.crt" and "src.key", made by openssl."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "30", "-subj", "/CN=Imported", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign", "-keyout", str(directory / "src.key"), "-out",
                    str(directory / "src.crt")], check=True, capture_output=True)


# --- modes ----------------------------------------------------------------------

def test_local_ca_keys_are_owner_only_and_the_rest_keeps_the_default_modes(keldrow, umask):
    keldrow.secret(PASSPHRASE)
    assert create_root(keldrow, "corp-root").returncode == 0
    work = keldrow.workdir
    openssl_root(work)
    result = keldrow.run("ca", "root", "import", "--name", "imported-root", "--root-cert", "src.crt",
                         "--root-key", "src.key", "--passphrase", PASSPHRASE)
    assert result.returncode == 0, result.stderr

    scope = scope_directory(keldrow)
    for name in ("corp-root", "imported-root"):
        assert mode(scope / name / "root-ca-key-encrypted.pem") == OWNER_ONLY, name
        assert mode(scope / name / "root-ca-cert.pem") == default_file(umask), name
        assert mode(scope / name) == default_directory(umask), name
    assert mode(scope / "catalog.json") == default_file(umask)
    assert mode(scope / ".catalog.lock") == default_file(umask)
    directory = scope
    while directory != keldrow.cli_home:
        assert mode(directory) == default_directory(umask), directory
        directory = directory.parent


def test_ceremony_signing_downloads_and_leaves_give_each_file_the_mode_of_what_it_holds(keldrow, pki_server,
                                                                                         tmp_path, umask):
    sign_in(keldrow, pki_server)
    vault = tmp_path / "vault"
    ceremony = Ceremony(keldrow, vault)
    assert mode(ceremony.passphrase_file) == OWNER_ONLY
    passphrase = ceremony.passphrase_file.read_bytes()[:-2].decode("ascii")
    status, output = ceremony.answer("COPIED")
    assert status == 0, output
    assert mode(vault / BACKUP) == OWNER_ONLY

    out = keldrow.workdir / "request"
    result = keldrow.run("ca", "intermediate", "create", "--name", "int-dev", "--subject-dn", "CN=keldrow-int-dev",
                         "--replace-active", "--csr-out", str(out / "int-dev.csr.pem"), "--manifest-out",
                         str(out / "manifest.json"))
    assert result.returncode == 0, result.stdout + result.stderr
    request_id = rows(result.stdout)["Request ID"]
    status, output = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(vault / BACKUP),
                                "--manifest", str(out / "manifest.json"), secret=passphrase)
    assert status == 0, output + log_text(keldrow)
    public = ["int-dev.csr.pem", "manifest.json", f"intermediate-{request_id}.crt.pem",
              f"intermediate-{request_id}.chain.pem"]
    assert sorted(p.name for p in out.iterdir()) == sorted(public)
    for name in public:
        assert mode(out / name) == default_file(umask), name
    assert mode(out) == default_directory(umask)

    # The downloads of public certificates stay owner-only, as they always were.
    downloads = keldrow.workdir / "downloads"
    result = keldrow.run("ca", "root", "download", "certificate", "--out-dir", str(downloads))
    assert result.returncode == 0, result.stderr
    assert mode(downloads / "application-root-ca.pem") == OWNER_ONLY

    leaves = keldrow.workdir / "leaves"
    result = keldrow.run("cert", "generate", "--generate-password", "--name", "Web front", "--san", "DNS=localhost",
                         "--out-dir", str(leaves))
    assert result.returncode == 0, result.stdout + result.stderr
    [leaf] = leaves.iterdir()
    keldrow.secret((leaf / "localhost.p12.password").read_text(), (leaf / "leaf-key.pem").read_text())
    for private in ("leaf-key.pem", "localhost.p12", "localhost.p12.password", "leaf-artifacts.zip"):
        assert mode(leaf / private) == OWNER_ONLY, private


# --- --csr-out ------------------------------------------------------------------

@pytest.fixture
def ceremony_done(keldrow, pki_server, tmp_path):
    sign_in(keldrow, pki_server)
    ceremony = Ceremony(keldrow, tmp_path / "vault")
    passphrase = ceremony.passphrase_file.read_bytes()[:-2].decode("ascii")
    status, output = ceremony.answer("COPIED")
    assert status == 0, output
    pki_server.clear_requests()
    return tmp_path / "vault" / BACKUP, passphrase


def snapshot(path: Path):
    status = path.stat()
    return path.read_bytes(), status.st_mtime_ns, status.st_ino


REFUSED = "Refusing to replace an existing file that is not a certificate request: "


def test_a_csr_output_naming_the_backup_is_refused_before_the_server_is_asked(keldrow, pki_server,
                                                                               ceremony_done):
    backup, _ = ceremony_done
    before = snapshot(backup)
    manifest = keldrow.workdir / "signing-manifest.json"
    manifest.write_text("{}\n")
    runs = [
        ("create", ["ca", "intermediate", "create", "--name", "int-dev", "--subject-dn", "CN=keldrow-int-dev",
                    "--replace-active", "--csr-out", str(backup)], backup),
        ("setup", ["ca", "intermediate", "setup", "--name", "int-dev", "--subject-dn", "CN=keldrow-int-dev",
                   "--replace-active", "--backup", str(backup), "--csr-out", str(backup)], backup),
        ("create over a manifest", ["ca", "intermediate", "create", "--name", "int-dev", "--subject-dn",
                                    "CN=keldrow-int-dev", "--csr-out", str(manifest)], manifest),
    ]
    for name, args, target in runs:
        result = keldrow.run(*args, input="")
        assert result.returncode == 1, name
        assert REFUSED + str(target) in result.stderr, (name, result.stderr)
        assert "Next: Name a new file, or an earlier CSR, with --csr-out." in result.stdout, name
        assert pki_server.requests == [], name
    assert snapshot(backup) == before
    assert manifest.read_text() == "{}\n"


def test_an_earlier_csr_is_replaced_with_the_new_request(keldrow, pki_server, ceremony_done):
    csr = keldrow.workdir / "int-dev.csr.pem"
    contents = []
    for _ in range(2):
        result = keldrow.run("ca", "intermediate", "create", "--name", "int-dev", "--subject-dn",
                             "CN=keldrow-int-dev", "--replace-active", "--csr-out", str(csr))
        assert result.returncode == 0, result.stdout + result.stderr
        manifest = json.loads(Path(rows(result.stdout.split("Signing manifest")[1])["File"]).read_text())
        assert csr.read_text() == manifest["csrPem"]
        contents.append(csr.read_text())
    assert contents[0] != contents[1]
    assert contents[1].startswith("-----BEGIN CERTIFICATE REQUEST-----")


# --- the catalog under concurrent runs --------------------------------------------

def run_at_once(keldrow, argument_lists, meanwhile=None):
    """Starts every run before waiting for any; returns (status, stdout, stderr).
    `meanwhile`, when given, is called over and over while any run is still at
    work (their output is small enough to wait in the pipes). What they print
    and write goes to the secrets audit as for `Keldrow.run`."""
    before = _file_states(keldrow.home.parent)
    environment = {"HOME": str(keldrow.home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   **keldrow.env}
    processes = [subprocess.Popen([keldrow_binary(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, text=True, env=environment, cwd=keldrow.workdir)
                 for args in argument_lists]
    while meanwhile and any(process.poll() is None for process in processes):
        meanwhile()
    results = []
    for process in processes:
        stdout, stderr = process.communicate(timeout=120)
        keldrow.record_output(stdout)
        keldrow.record_output(stderr)
        results.append((process.returncode, stdout, stderr))
    after = _file_states(keldrow.home.parent)
    changed = {path for path, state in after.items() if before.get(path) != state}
    keldrow.made_directories |= {path for path in changed if after[path][0] == "directory"}
    keldrow.written |= changed - keldrow.made_directories
    return results


def test_sixteen_parallel_creates_in_one_scope_keep_sixteen_records(keldrow):
    keldrow.secret(PASSPHRASE)
    assert create_root(keldrow, "first-root").returncode == 0
    names = [f"root-{n:02d}" for n in range(16)]
    results = run_at_once(keldrow, [["ca", "root", "create", "--name", name, "--passphrase", PASSPHRASE]
                                    for name in names])
    assert [status for status, _, _ in results] == [0] * 16, results
    scope = scope_directory(keldrow)
    records = json.loads((scope / "catalog.json").read_text())["certificateAuthorities"]
    assert sorted(r["name"] for r in records) == sorted(["first-root", *names])
    assert len({r["id"] for r in records}) == 17
    for name in names:
        shown = rows(keldrow.run("ca", "root", "show", "--name", name, "--passphrase", PASSPHRASE).stdout)
        assert shown["Key Matches Certificate"] == "true", name
    # Each can be removed again, which needs its record.
    [token] = set(re.findall(r"clearca/[A-Za-z0-9_-]{24}", keldrow.run("ca", "root", "remove", "--name",
                                                                      "root-07").stderr))
    keldrow.printed_by_design(token, private_file=False)
    removed = keldrow.run("ca", "root", "remove", "--name", "root-07", "--confirm", token)
    assert removed.returncode == 0, removed.stderr
    records = json.loads((scope / "catalog.json").read_text())["certificateAuthorities"]
    assert len(records) == 16 and "root-07" not in {r["name"] for r in records}


def test_parallel_creates_of_one_name_leave_one_root_whose_key_matches(keldrow):
    keldrow.secret(PASSPHRASE)
    results = run_at_once(keldrow, [["ca", "root", "create", "--name", "same-root", "--passphrase", PASSPHRASE]
                                    for _ in range(8)])
    assert sorted(status for status, _, _ in results) == [0] + [1] * 7, results
    records = json.loads((scope_directory(keldrow) / "catalog.json").read_text())["certificateAuthorities"]
    assert [r["name"] for r in records] == ["same-root"]
    shown = rows(keldrow.run("ca", "root", "show", "--name", "same-root", "--passphrase", PASSPHRASE).stdout)
    assert shown["Key Matches Certificate"] == "true"
    assert "A local CA with this name already exists: same-root" in log_text(keldrow)


# --- bounded backups --------------------------------------------------------------

def packet(tag: int, body: bytes) -> bytes:
    """A new-format packet with a five-octet length."""
    return bytes([0xC0 | tag, 0xFF]) + struct.pack(">I", len(body)) + body


def literal(data: bytes) -> bytes:
    name = b"keldrow-application-ca-backup.json"
    return packet(11, b"b" + bytes([len(name)]) + name + struct.pack(">I", 0) + data)


def compressed(inner: bytes) -> bytes:
    return packet(8, bytes([2]) + zlib.compress(inner, 9))


def sealed(inner: bytes, passphrase: str = BACKUP_PASSPHRASE) -> bytes:
    """A password-encrypted message as the backup encoder lays it out: one
    session key packet whose derived key is the session key, and the protected
    data with its modification detection code, around any content we choose."""
    salt = os.urandom(8)
    key = s2k_key(passphrase.encode(), salt, 65536)
    prefix = os.urandom(16)
    plaintext = prefix + prefix[-2:] + inner + b"\xd3\x14"
    plaintext += hashlib.sha1(plaintext).digest()
    encryptor = Cipher(algorithms.AES(key), CFB(bytes(16))).encryptor()
    protected = encryptor.update(plaintext) + encryptor.finalize()
    return packet(3, bytes([4, 9, 3, 2]) + salt + bytes([0x60])) + packet(18, b"\x01" + protected)


def nested(inner: bytes, layers: int) -> bytes:
    for _ in range(layers):
        inner = compressed(inner)
    return inner


@pytest.fixture
def material():
    """A root and its key as the server hands them over (only their shape is read here)."""
    return {"scope": {"team": "blue", "environment": "prod"},
            "rootCertificatePem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
            "intermediateCertificatePem": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
            "rootPrivateKeyPem": "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n",
            "rootFingerprintSha256": "a" * 64, "intermediateFingerprintSha256": "b" * 64,
            "rootNotAfter": "2047-01-15T08:30:00Z", "intermediateNotAfter": "2032-01-15T08:30:00Z"}


def test_a_backup_bomb_and_a_deeply_nested_backup_are_decryption_failures(keldrow, tmp_path, material):
    keldrow.secret(BACKUP_PASSPHRASE)
    payload = json.dumps(payload_of(material, origin="https://localhost:15080")).encode()
    # 64 MiB of blanks inside the JSON: about 64 KiB on disk.
    bomb = payload[:-1] + b" " * (64 << 20) + b"}"
    backups = {
        "bomb.gpg": sealed(compressed(literal(bomb))),
        "nested.gpg": sealed(nested(literal(payload), 31)),
    }
    assert len(backups["bomb.gpg"]) < 256 * 1024
    manifest = tmp_path / "manifest.json"
    manifest.write_text(json.dumps({"format": "KELDROW_INTERMEDIATE_SIGNING_MANIFEST", "formatVersion": 1,
                                    "requestId": str(uuid.uuid4()),
                                    "csrPem": "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n"
                                              "-----END CERTIFICATE REQUEST-----\n"}))
    for name, message in backups.items():
        path = tmp_path / name
        path.write_bytes(message)
        status, output = on_console(keldrow, "ca", "intermediate", "sign", "--backup", str(path), "--manifest",
                                    str(manifest), secret=BACKUP_PASSPHRASE)
        assert status == 1, (name, output)
        assert "Intermediate signing failed could not be completed safely." in output, name
        log = log_text(keldrow).split("cli operation failed")[-1]
        assert "Unable to decrypt Root CA backup" in log, (name, log)
        assert "integrity verification failed" not in log, (name, log)
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("intermediate-")) == [], name
    assert "exceeds 1048576 bytes" in log_text(keldrow)


def test_two_compression_layers_still_decrypt_and_the_library_limit_is_a_decryption_failure(tmp_path, material):
    payload = payload_of(material)
    passphrase_file = tmp_path / "passphrase.txt"
    passphrase_file.write_text(BACKUP_PASSPHRASE + "\n")
    for layers, expected in [(0, None), (2, None), (30, None), (31, "Unable to decrypt Root CA backup")]:
        path = tmp_path / f"layers-{layers}.gpg"
        path.write_bytes(sealed(nested(literal(json.dumps(payload).encode()), layers)))
        result = subprocess.run([os.environ["KELDROW_BACKUP_PROBE"], "decrypt", str(path), str(passphrase_file)],
                                capture_output=True, text=True, timeout=60)
        answer = json.loads(result.stdout)
        if expected is None:
            assert answer["payload"]["rootPrivateKeyPem"] == material["rootPrivateKeyPem"], (layers, answer)
        else:
            assert answer["message"] == expected, (layers, answer)


# --- bounded key and certificate inputs ---------------------------------------------

def test_key_and_certificate_inputs_must_be_regular_files_of_bounded_size(keldrow):
    keldrow.secret(PASSPHRASE)
    work = keldrow.workdir
    openssl_root(work)
    (work / "huge.key").write_bytes((work / "src.key").read_bytes() + b"\n" * (1 << 20))
    (work / "huge.crt").write_bytes((work / "src.crt").read_bytes() + b"\n" * (1 << 20))
    os.mkfifo(work / "pipe")
    assert create_root(keldrow, "existing-root").returncode == 0
    store = keldrow.cli_home / "ca"
    before = {p: p.read_bytes() for p in store.rglob("*") if p.is_file()}
    cases = [
        ("src.crt", "/dev/zero", "Unable to read private key: /dev/zero"),
        ("src.crt", str(work / "pipe"), f"Unable to read private key: {work / 'pipe'}"),
        ("src.crt", str(work / "huge.key"), f"Unable to read private key: {work / 'huge.key'}"),
        ("/dev/zero", "src.key", "Unable to read certificate: /dev/zero"),
        (str(work / "huge.crt"), "src.key", f"Unable to read certificate: {work / 'huge.crt'}"),
    ]
    for certificate, key, logged in cases:
        result = keldrow.run("ca", "root", "import", "--name", "imported-root", "--root-cert", certificate,
                             "--root-key", key, "--passphrase", PASSPHRASE, timeout=30)
        assert result.returncode == 1, (certificate, key)
        assert result.stderr.startswith("CA import failed could not be completed safely."), result.stderr
        assert logged in log_text(keldrow), logged
        assert {p: p.read_bytes() for p in store.rglob("*") if p.is_file()} == before
    result = keldrow.run("ca", "root", "import", "--name", "imported-root", "--root-cert", "src.crt", "--root-key",
                         "src.key", "--passphrase", PASSPHRASE)
    assert result.returncode == 0, result.stderr

    # The certificates that activation uploads are read the same way.
    result = keldrow.run("ca", "intermediate", "activate", "--name", "int-dev", "--intermediate-cert", "/dev/zero",
                         "--chain", "src.crt", timeout=30)
    assert result.returncode == 1
    assert "Intermediate activate failed could not be completed safely." in result.stderr
    assert "not a regular file: Invalid argument [/dev/zero]" in log_text(keldrow)


def run_as_nobody(keldrow, home: Path, *args):
    """A run by an unprivileged user, for whom a mode 000 file is unreadable
    (the suite runs as root), in a copy of the home that becomes that user's
    (the test's own directory is root's alone)."""
    nobody = 65534
    shutil.copytree(keldrow.home, home, symlinks=True)
    home.parent.chmod(0o755)
    for path in [home, *home.rglob("*")]:
        os.lchown(path, nobody, nobody)
    environment = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   **keldrow.env}
    return subprocess.run(["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups", keldrow_binary(),
                           *args], capture_output=True, text=True, env=environment, cwd=home, timeout=60)


@pytest.mark.parametrize("kind", ["named pipe", "link to /dev/zero", "2 GB sparse file", "directory", "mode 000"])
def test_list_of_an_unreadable_catalog_logs_its_cause_and_path(keldrow, kind):
    keldrow.secret(PASSPHRASE)
    assert create_root(keldrow, "root-one").returncode == 0
    catalog = scope_directory(keldrow) / "catalog.json"
    if kind == "mode 000":
        catalog.chmod(0)
    else:
        catalog.unlink()
        {"named pipe": lambda: os.mkfifo(catalog),
         "link to /dev/zero": lambda: catalog.symlink_to("/dev/zero"),
         "2 GB sparse file": lambda: open(catalog, "wb").truncate(2 << 30),
         "directory": catalog.mkdir}[kind]()
    args = ["ca", "root", "list", "--base-url", "https://127.0.0.1:1"]
    log = keldrow.cli_home / "log" / "cli.log"
    try:
        if kind == "mode 000":
            with tempfile.TemporaryDirectory() as other:
                home = Path(other) / "home"
                result = run_as_nobody(keldrow, home, *args)
                log_text_of_run = (home / log.relative_to(keldrow.home)).read_text()
                catalog = home / catalog.relative_to(keldrow.home)
        else:
            result = keldrow.run(*args)
            log_text_of_run = log.read_text()
    finally:
        # The secrets audit reads the files the runs wrote, this path among them.
        if kind != "mode 000":
            catalog.rmdir() if kind == "directory" else catalog.unlink()
    assert result.returncode == 0, result.stderr
    assert "Local Root custody could not be read; server Root remains authoritative." in result.stdout
    line = log_text_of_run.index(
        "WARN  [kel.cli.com.ca.roo.CaRootListCommand] (main) local Root custody could not be read\n")
    trace = log_text_of_run[line:].split("\n20", 1)[0]
    assert str(catalog) in trace, trace
    # Without a session the server's Root is not confirmed either; why is logged too.
    assert re.search(r"WARN  \[\S+CaRootListCommand\] \(main\) server Root authority could not be confirmed\n"
                     r".*No stored session found", log_text_of_run), log_text_of_run
