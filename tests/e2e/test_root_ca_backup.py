"""The Root CA backup against gpg as the independent OpenPGP peer: gpg opens
what we seal and shows the packets and parameters we promise, and our decoder
opens what `gpg --symmetric` makes and refuses what it must."""

import hashlib
import json
import os
import re
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

OPENSSL = os.environ.get("KELDROW_OPENSSL", "/usr/bin/openssl")
GPG = "/usr/bin/gpg"
PASSPHRASE = "K7mPq2xZr9TbWc4NdHs6YfJe"
NOW = 1800000000
S2K = ["--s2k-mode", "3", "--s2k-digest-algo", "SHA1", "--s2k-count", "65536", "--cipher-algo", "AES256"]


# What the encoder and decoder printed during the running test: the secrets
# audit below searches it for the backup passphrase.
probe_outputs = []


@pytest.fixture(autouse=True)
def passphrase_audit():
    probe_outputs.clear()
    yield
    assert not [text for text in probe_outputs if PASSPHRASE in text], "the backup passphrase reached the console"


def probe(*args):
    result = subprocess.run([os.environ["KELDROW_BACKUP_PROBE"], *map(str, args)], capture_output=True, text=True,
                            timeout=60)
    probe_outputs.extend([result.stdout, result.stderr])
    assert result.stderr == "", result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def material(tmp_path_factory):
    """A real root and intermediate from openssl, as the server would hand them over."""
    directory = tmp_path_factory.mktemp("material")
    pems = {}
    for name in ("root", "intermediate"):
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "30", "-subj", f"/CN=Backup test {name}", "-keyout", str(directory / f"{name}.key"),
                        "-out", str(directory / f"{name}.pem")], check=True, capture_output=True)
        fingerprint = subprocess.run([OPENSSL, "x509", "-in", str(directory / f"{name}.pem"), "-noout",
                                      "-fingerprint", "-sha256"], check=True, capture_output=True, text=True)
        pems[name] = ((directory / f"{name}.pem").read_text(), (directory / f"{name}.key").read_text(),
                      fingerprint.stdout.split("=", 1)[1].strip().replace(":", "").lower())
    return {
        "scope": {"team": "blue", "environment": "prod"},
        "rootCertificatePem": pems["root"][0],
        "intermediateCertificatePem": pems["intermediate"][0],
        "rootPrivateKeyPem": pems["root"][1],
        "rootFingerprintSha256": pems["root"][2],
        "intermediateFingerprintSha256": pems["intermediate"][2],
        "rootNotAfter": "2047-01-15T08:30:00Z",
        "intermediateNotAfter": "2032-01-15T08:30:00.250Z",
    }


def payload_of(material, **changes):
    payload = {
        "format": "KELDROW_APPLICATION_CA_BACKUP",
        "exportedAt": "2027-01-15T08:00:00Z",
        "origin": "https://pki.example.test:443",
        "scope": material["scope"],
        "rootCertificatePem": material["rootCertificatePem"],
        "intermediateCertificatePem": material["intermediateCertificatePem"],
        "rootPrivateKeyPem": material["rootPrivateKeyPem"],
        "rootFingerprintSha256": material["rootFingerprintSha256"],
        "intermediateFingerprintSha256": material["intermediateFingerprintSha256"],
        "rootNotAfter": material["rootNotAfter"],
        "intermediateNotAfter": material["intermediateNotAfter"],
    }
    payload.update(changes)
    return payload


class Gpg:
    def __init__(self, home: Path):
        self.home = home
        home.mkdir(mode=0o700)

    def run(self, *args, input=None, check=True):
        return subprocess.run([GPG, "--homedir", str(self.home), "--batch", "--no-tty", "--pinentry-mode",
                               "loopback", *args], input=input, capture_output=True, check=check, timeout=60)

    def symmetric(self, plaintext: bytes, out: Path, *extra, passphrase=PASSPHRASE):
        self.run("--passphrase", passphrase, "--symmetric", *S2K, *extra, "--output", str(out), input=plaintext)
        return out

    def decrypt(self, path: Path, passphrase=PASSPHRASE, check=True):
        return self.run("--passphrase", passphrase, "--decrypt", str(path), check=check)


@pytest.fixture
def gpg(tmp_path):
    return Gpg(tmp_path / "gnupg")


@pytest.fixture
def backup(tmp_path, material):
    """Seals the material through the encoder and returns the armoured file."""
    def seal(setup=None, name="backup.asc"):
        setup_file = tmp_path / "setup.json"
        setup_file.write_text(json.dumps(setup or material))
        out = tmp_path / name
        assert probe("encrypt", setup_file, "blue", "prod", "https://PKI.example.test", passphrase_file(tmp_path),
                     out, "--now", NOW)["written"] > 0
        return out
    return seal


def passphrase_file(directory: Path, passphrase=PASSPHRASE) -> Path:
    path = directory / "passphrase.txt"
    path.write_text(passphrase + "\n")
    return path


def decrypt(tmp_path, path, passphrase=PASSPHRASE):
    return probe("decrypt", path, passphrase_file(tmp_path, passphrase))


def test_gpg_opens_our_backup_and_sees_the_promised_packets(gpg, backup, material):
    path = backup()
    text = path.read_text()
    lines = text.split("\n")
    assert lines[0] == "-----BEGIN PGP MESSAGE-----"
    assert re.fullmatch(r"Version: librnp \d+\.\d+\.\d+.*", lines[1])
    assert lines[2] == ""
    assert "\r" not in text and text.endswith("-----END PGP MESSAGE-----\n")
    assert all(len(line) <= 64 for line in lines[3:-2])
    assert re.fullmatch(r"=[A-Za-z0-9+/]{4}", lines[-3])

    opened = gpg.decrypt(path)
    payload = json.loads(opened.stdout)
    assert opened.stdout == json.dumps(payload, separators=(",", ":"), ensure_ascii=False).encode()
    assert list(payload) == ["format", "exportedAt", "origin", "scope", "rootCertificatePem",
                             "intermediateCertificatePem", "rootPrivateKeyPem", "rootFingerprintSha256",
                             "intermediateFingerprintSha256", "rootNotAfter", "intermediateNotAfter"]
    assert payload["format"] == "KELDROW_APPLICATION_CA_BACKUP"
    assert payload["exportedAt"] == "2027-01-15T08:00:00Z"
    assert payload["origin"] == "https://pki.example.test:443"
    assert payload["scope"] == {"team": "blue", "environment": "prod"}
    assert payload["rootPrivateKeyPem"] == material["rootPrivateKeyPem"]
    assert payload["intermediateNotAfter"] == "2032-01-15T08:30:00.250Z"

    listing = gpg.run("--passphrase", PASSPHRASE, "--list-packets", str(path)).stdout.decode()
    packets = re.findall(r"^# off=\d+ ctb=\w+ tag=(\d+)", listing, re.M)
    assert packets == ["3", "18", "8", "11"]
    assert "symkey enc packet: version 4, cipher 9, aead 0,s2k 3, hash 2" in listing
    assert "count 65536 (96)" in listing
    assert "mdc_method: 2" in listing
    assert "compressed packet: algo=2" in listing
    assert f'mode b (62), created {NOW}, name="keldrow-application-ca-backup.json"' in listing
    assert f"raw data: {len(opened.stdout)} bytes" in listing


def test_large_backup_goes_out_in_partial_chunks_that_gpg_reads(gpg, backup, material, tmp_path):
    noise = hashlib.shake_256(b"noise").hexdigest(9000)
    setup = dict(material, rootCertificatePem="-----BEGIN CERTIFICATE-----\n" + noise + "\n-----END CERTIFICATE-----\n")
    path = backup(setup)
    listing = gpg.run("--passphrase", PASSPHRASE, "--list-packets", str(path)).stdout.decode()
    assert re.search(r"tag=18 hlen=2 plen=0 partial", listing), listing
    assert json.loads(gpg.decrypt(path).stdout)["rootCertificatePem"] == setup["rootCertificatePem"]
    assert decrypt(tmp_path, path)["payload"]["rootCertificatePem"] == setup["rootCertificatePem"]


def test_our_decoder_reads_back_what_we_sealed(backup, tmp_path, material):
    opened = decrypt(tmp_path, backup())["payload"]
    assert opened == payload_of(material, exportedAt="2027-01-15T08:00:00Z")


@pytest.mark.parametrize("armor", [True, False], ids=["armoured", "binary"])
@pytest.mark.parametrize("compression", ["zlib", "zip", "none"])
def test_messages_from_gpg_symmetric_decrypt(gpg, tmp_path, material, armor, compression):
    payload = payload_of(material)
    plaintext = json.dumps(payload).encode()
    path = gpg.symmetric(plaintext, tmp_path / "gpg-backup", "--compress-algo", compression, *(["--armor"] * armor))
    assert decrypt(tmp_path, path)["payload"] == payload


def test_one_password_among_public_key_recipients_is_accepted(gpg, tmp_path, material):
    gpg.run("--passphrase", "", "--quick-gen-key", "backup-peer@example.test", "ed25519", "default", "never")
    fingerprint = re.search(r"^fpr:+(\w+):", gpg.run("--with-colons", "--list-keys").stdout.decode(), re.M)[1]
    gpg.run("--passphrase", "", "--quick-add-key", fingerprint, "cv25519", "encr", "never")
    payload = payload_of(material)
    path = gpg.symmetric(json.dumps(payload).encode(), tmp_path / "mixed.gpg", "--encrypt", "--recipient",
                         "backup-peer@example.test", "--trust-model", "always")
    listing = gpg.run("--list-packets", "--passphrase", PASSPHRASE, str(path), check=False).stdout.decode()
    assert re.findall(r"tag=(\d+)", listing)[:2] == ["1", "3"] or re.findall(r"tag=(\d+)", listing)[:2] == ["3", "1"]
    assert decrypt(tmp_path, path)["payload"] == payload
    only_key = tmp_path / "key-only.gpg"
    gpg.run("--encrypt", "--recipient", "backup-peer@example.test", "--trust-model", "always", "--output",
            str(only_key), input=json.dumps(payload).encode())
    assert decrypt(tmp_path, only_key)["message"] == "Root CA backup does not contain a password-encrypted message"


def s2k_key(passphrase: bytes, salt: bytes, count: int) -> bytes:
    """The iterated and salted S2K with SHA-1 for a 32-byte key."""
    data = salt + passphrase
    stream = (data * (count // len(data) + 1))[:max(count, len(data))]
    return (hashlib.sha1(stream).digest() + hashlib.sha1(b"\0" + stream).digest())[:32]


def with_second_password(message: bytes, passphrase: bytes, other: bytes) -> bytes:
    """Adds a second password packet that carries the first one's session key
    encrypted under another passphrase, as a sender with two passwords would."""
    assert message[0] in (0x8c, 0xc3)
    length = message[1]
    first = message[2:2 + length]
    assert first[:4] == bytes([4, 9, 3, 2]) and len(first) == 13
    session_key = s2k_key(passphrase, first[4:12], 65536)
    salt = bytes(range(8))
    encryptor = Cipher(algorithms.AES(s2k_key(other, salt, 65536)), modes.CFB(bytes(16))).encryptor()
    encrypted = encryptor.update(bytes([9]) + session_key) + encryptor.finalize()
    body = bytes([4, 9, 3, 2]) + salt + bytes([0x60]) + encrypted
    # First, since a reader cannot tell a wrong passphrase for a packet without
    # an encrypted session key until it decrypts the data.
    return bytes([0xc3, len(body)]) + body + message


def refusal(tmp_path, path, passphrase=PASSPHRASE):
    result = decrypt(tmp_path, path, passphrase)
    assert "payload" not in result, result
    assert result["failure"].endswith("ArgumentError"), result
    return result["message"]


def test_refusals_give_their_own_messages(gpg, tmp_path, material, backup):
    plaintext = json.dumps(payload_of(material)).encode()
    binary = gpg.symmetric(plaintext, tmp_path / "binary.gpg")

    two = tmp_path / "two-passwords.gpg"
    two.write_bytes(with_second_password(binary.read_bytes(), PASSPHRASE.encode(), b"another passphrase"))
    assert json.loads(gpg.decrypt(two, passphrase="another passphrase").stdout) == payload_of(material)
    assert refusal(tmp_path, two) == "Root CA backup contains multiple password-encrypted messages"

    no_mdc = gpg.symmetric(plaintext, tmp_path / "no-mdc.gpg", "--rfc2440")
    assert " tag=9 " in gpg.run("--list-packets", "--passphrase", PASSPHRASE, str(no_mdc), check=False).stdout.decode()
    assert refusal(tmp_path, no_mdc) == "Root CA backup integrity verification failed"

    ours = backup()
    text = ours.read_text()
    lines = text.split("\n")
    # A flipped bit in the middle of the protected data, armour checksum
    # recomputed so that only the integrity code can notice.
    raw = bytearray(gpg.run("--dearmor", input=text.encode()).stdout)
    raw[len(raw) // 2] ^= 0x10
    flipped = tmp_path / "flipped.gpg"
    flipped.write_bytes(bytes(raw))
    assert gpg.decrypt(flipped, check=False).returncode != 0
    assert refusal(tmp_path, flipped) == "Root CA backup integrity verification failed"

    assert refusal(tmp_path, ours, "K7mPq2xZr9TbWc4NdHs6YfJf") == "Unable to decrypt Root CA backup"

    other_format = gpg.symmetric(json.dumps(payload_of(material, format="KELDROW_BACKUP")).encode(),
                                 tmp_path / "other-format.gpg")
    assert refusal(tmp_path, other_format) == "Unsupported Root CA backup format"
    not_json = gpg.symmetric(b"format=KELDROW_APPLICATION_CA_BACKUP\n", tmp_path / "not-json.gpg")
    assert refusal(tmp_path, not_json) == "Unable to decrypt Root CA backup"

    empty = tmp_path / "empty.asc"
    empty.write_bytes(b"")
    assert refusal(tmp_path, empty) == "Root CA backup is not an encrypted OpenPGP message"
    for name, content in [("payload.json", plaintext), ("pem.asc", material["rootCertificatePem"].encode())]:
        foreign = tmp_path / name
        foreign.write_bytes(content)
        assert refusal(tmp_path, foreign) == "Root CA backup is not an encrypted OpenPGP message", name
    stored = tmp_path / "stored.gpg"
    gpg.run("--store", "--output", str(stored), input=plaintext)
    assert refusal(tmp_path, stored) == "Root CA backup is not an encrypted OpenPGP message"

    assert refusal(tmp_path, tmp_path / "missing.asc") == "Encrypted Root CA backup is not readable"
    assert refusal(tmp_path, tmp_path) == "Encrypted Root CA backup is not readable"
    assert refusal(tmp_path, ours, "") == "Root CA backup passphrase is required"


def test_signed_content_is_not_literal_data(gpg, tmp_path, material):
    gpg.run("--passphrase", "", "--quick-gen-key", "backup-signer@example.test", "ed25519", "sign", "never")
    plaintext = json.dumps(payload_of(material)).encode()
    path = tmp_path / "signed.gpg"
    gpg.run("--passphrase", PASSPHRASE, "--symmetric", "--sign", *S2K, "--output", str(path), input=plaintext)
    assert refusal(tmp_path, path) == "Root CA backup payload is not OpenPGP literal data"


def test_library_diagnostics_do_not_reach_the_console(tmp_path, backup):
    path = backup()
    result = subprocess.run([os.environ["KELDROW_BACKUP_PROBE"], "decrypt", str(path),
                             str(passphrase_file(tmp_path, "wrong"))], capture_output=True, text=True, timeout=60)
    assert result.stderr == ""
    assert json.loads(result.stdout)["message"] == "Unable to decrypt Root CA backup"


def test_missing_library_is_reported_with_what_to_install(tmp_path, backup, material):
    """Hides librnp from the probe in a mount namespace of its own."""
    libraries = [path.resolve() for path in Path("/usr/lib").glob("*/librnp.so.0")]
    if not libraries or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no librnp to hide, or no mount namespace for this user")
    path = backup()
    setup_file = tmp_path / "setup.json"
    setup_file.write_text(json.dumps(material))
    hide = " && ".join(f"mount --bind /dev/null {library}" for library in libraries)
    probe_binary = os.environ["KELDROW_BACKUP_PROBE"]
    for args in (["decrypt", path, passphrase_file(tmp_path)],
                 ["encrypt", setup_file, "blue", "prod", "https://pki.example.test", passphrase_file(tmp_path),
                  tmp_path / "new.asc"]):
        result = subprocess.run(["unshare", "-m", "sh", "-c", hide + ' && exec "$0" "$@"', probe_binary,
                                 *map(str, args)], capture_output=True, text=True, timeout=60)
        assert result.stderr == ""
        failure = json.loads(result.stdout)
        assert failure["failure"].endswith("::CliUserMessageException")
        assert failure["message"] == ("The OpenPGP library librnp is not available, so no Root CA backup can be "
                                      "written or read.")
        assert failure["nextAction"] == ("Install librnp (on Debian and Ubuntu the package librnp0), then run the "
                                         "command again.")
    assert not (tmp_path / "new.asc").exists()


def test_commands_start_without_the_openpgp_library(tmp_path):
    """Only writing or reading a backup loads librnp and its crypto stack."""
    binary = os.path.abspath(os.environ["KELDROW_BIN"])
    linked = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True).stdout
    assert "librnp" not in linked and "botan" not in linked, linked
    home = tmp_path / "home"
    home.mkdir()
    run = subprocess.run([binary, "version"], capture_output=True, text=True, timeout=60, cwd=tmp_path,
                         env={"HOME": str(home), "PATH": "/usr/bin:/bin", "LD_DEBUG": "libs"})
    assert run.returncode == 0
    assert "librnp" not in run.stderr and "botan" not in run.stderr
    assert "calling init" in run.stderr  # the loader did report what it loaded
