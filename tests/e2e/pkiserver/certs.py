"""Certificate material for the end-to-end tests.

Keys of the four catalogue algorithms, CA hierarchies, TLS server certificates
(the good one and the deliberately bad ones of the trust tests), CSRs, PKCS#12
key stores and the leaf artifact archive, all made with python3-cryptography.
"""

from __future__ import annotations

import datetime
import hashlib
import io
import ipaddress
import json
import re
import subprocess
import zipfile
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Sequence

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ALGORITHMS = ("ecdsa-p256", "ecdsa-p384", "rsa-3072", "rsa-4096")
LOOPBACK_HOSTS = ("localhost", "127.0.0.1", "::1")


def utc_now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def generate_key(algorithm: str = "ecdsa-p256"):
    if algorithm == "ecdsa-p256":
        return ec.generate_private_key(ec.SECP256R1())
    if algorithm == "ecdsa-p384":
        return ec.generate_private_key(ec.SECP384R1())
    if algorithm == "rsa-3072":
        return rsa.generate_private_key(public_exponent=65537, key_size=3072)
    if algorithm == "rsa-4096":
        return rsa.generate_private_key(public_exponent=65537, key_size=4096)
    raise ValueError(f"unknown key algorithm {algorithm!r}")


def key_algorithm(key) -> str:
    """The catalogue code of a private or public key."""
    public = key.public_key() if hasattr(key, "public_key") else key
    if isinstance(public, ec.EllipticCurvePublicKey):
        return {"secp256r1": "ecdsa-p256", "secp384r1": "ecdsa-p384"}.get(public.curve.name, public.curve.name)
    if isinstance(public, rsa.RSAPublicKey):
        return f"rsa-{public.key_size}"
    raise ValueError("unsupported key type")


def _signature_hash(key):
    if isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.key_size >= 384:
        return hashes.SHA384()
    return hashes.SHA256()


def parse_name(text: str | x509.Name) -> x509.Name:
    """A distinguished name from RFC 4514 text ("CN=Web CA,O=Team"), or a bare
    common name when the text holds no attribute type."""
    if isinstance(text, x509.Name):
        return text
    if re.match(r"^\s*[A-Za-z][A-Za-z0-9.]*\s*=", text):
        return x509.Name.from_rfc4514_string(text.strip())
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def _general_name(host: str) -> x509.GeneralName:
    try:
        return x509.IPAddress(ipaddress.ip_address(host))
    except ValueError:
        return x509.DNSName(host)


def identity_extension(oid: str) -> x509.UnrecognizedExtension:
    """The product identity extension: a UTF8String "Keldrow" under the given OID."""
    return x509.UnrecognizedExtension(x509.ObjectIdentifier(oid), b"\x0c\x07Keldrow")


def certificate_pem(cert: x509.Certificate) -> str:
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def private_key_pem(key) -> str:
    """Unencrypted PKCS#8 ("BEGIN PRIVATE KEY")."""
    return key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
    ).decode("ascii")


def public_key_pem(key) -> str:
    public = key.public_key() if hasattr(key, "public_key") else key
    return public.public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode("ascii")


def fingerprint_sha256(cert: x509.Certificate) -> str:
    """64 lower-case hex digits over the DER encoding."""
    return hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def tls_pin(cert: x509.Certificate) -> str:
    """The fingerprint in the upper-case form of a TLS pin."""
    return fingerprint_sha256(cert).upper()


def serial_text(cert: x509.Certificate) -> str:
    return format(cert.serial_number, "x")


@dataclass
class CertifiedKey:
    """A certificate, its private key and the issuers above it (nearest first)."""

    certificate: x509.Certificate
    key: object
    chain: list[x509.Certificate] = field(default_factory=list)

    @property
    def cert_pem(self) -> str:
        return certificate_pem(self.certificate)

    @property
    def key_pem(self) -> str:
        return private_key_pem(self.key)

    @property
    def chain_pem(self) -> str:
        """The certificate followed by its issuers."""
        return "".join(certificate_pem(c) for c in [self.certificate, *self.chain])

    @property
    def fingerprint(self) -> str:
        return fingerprint_sha256(self.certificate)

    @property
    def pin(self) -> str:
        return tls_pin(self.certificate)

    @property
    def subject_dn(self) -> str:
        return self.certificate.subject.rfc4514_string()

    @property
    def not_before(self) -> datetime.datetime:
        return self.certificate.not_valid_before.replace(tzinfo=datetime.timezone.utc)

    @property
    def not_after(self) -> datetime.datetime:
        return self.certificate.not_valid_after.replace(tzinfo=datetime.timezone.utc)

    @property
    def algorithm(self) -> str:
        return key_algorithm(self.key)

    def write(self, directory: Path, stem: str) -> tuple[Path, Path]:
        """Writes "<stem>.pem" (certificate and chain) and "<stem>-key.pem"."""
        directory.mkdir(parents=True, exist_ok=True)
        cert_path = directory / f"{stem}.pem"
        key_path = directory / f"{stem}-key.pem"
        cert_path.write_text(self.chain_pem)
        key_path.write_text(self.key_pem)
        return cert_path, key_path


def make_certificate(
    subject: str | x509.Name,
    *,
    issuer: CertifiedKey | None = None,
    key=None,
    public_key=None,
    algorithm: str = "ecdsa-p256",
    ca: bool = False,
    path_length: int | None = None,
    hosts: Sequence[str] = (),
    server_auth: bool = False,
    not_before: datetime.datetime | None = None,
    not_after: datetime.datetime | None = None,
    days: int = 365,
    identity_oid: str | None = None,
) -> CertifiedKey:
    """One certificate. Without an issuer it is self-signed. `public_key` certifies
    a key the caller does not hold (a CSR's); the result then has no private key."""
    if key is None and public_key is None:
        key = generate_key(algorithm)
    subject_public = public_key if public_key is not None else key.public_key()
    name = parse_name(subject)
    not_before = not_before or utc_now() - datetime.timedelta(minutes=5)
    not_after = not_after or not_before + datetime.timedelta(days=days)
    signer_key = issuer.key if issuer else key
    issuer_name = issuer.certificate.subject if issuer else name
    builder = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(issuer_name)
        .public_key(subject_public)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=path_length if ca else None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(subject_public), critical=False)
    )
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.certificate.public_key()), critical=False
        )
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=True, crl_sign=True, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
    else:
        builder = builder.add_extension(
            x509.KeyUsage(
                digital_signature=True, content_commitment=False,
                key_encipherment=isinstance(subject_public, rsa.RSAPublicKey), data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False,
            ),
            critical=True,
        )
    if hosts:
        builder = builder.add_extension(
            x509.SubjectAlternativeName([_general_name(h) for h in hosts]), critical=False
        )
    if server_auth:
        builder = builder.add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
    if identity_oid:
        builder = builder.add_extension(identity_extension(identity_oid), critical=False)
    cert = builder.sign(signer_key, _signature_hash(signer_key))
    chain = [issuer.certificate, *issuer.chain] if issuer else []
    return CertifiedKey(cert, key, chain)


def root_ca(common_name: str = "Keldrow Test Root CA", *, algorithm: str = "ecdsa-p256", days: int = 3650,
            identity_oid: str | None = None, **kwargs) -> CertifiedKey:
    return make_certificate(common_name, algorithm=algorithm, ca=True, days=days, identity_oid=identity_oid, **kwargs)


def intermediate_ca(issuer: CertifiedKey, common_name: str = "Keldrow Test Intermediate CA", *,
                    algorithm: str = "ecdsa-p256", days: int = 1825, identity_oid: str | None = None,
                    **kwargs) -> CertifiedKey:
    return make_certificate(common_name, issuer=issuer, algorithm=algorithm, ca=True, path_length=0, days=days,
                            identity_oid=identity_oid, **kwargs)


def server_certificate(issuer: CertifiedKey | None, hosts: Sequence[str] = LOOPBACK_HOSTS, *,
                       common_name: str | None = None, **kwargs) -> CertifiedKey:
    """A TLS server certificate; self-signed when `issuer` is None."""
    return make_certificate(common_name or hosts[0], issuer=issuer, hosts=hosts, server_auth=True, **kwargs)


def leaf_certificate(issuer: CertifiedKey, common_name: str, sans: Iterable[tuple[str, str]], *,
                     algorithm: str = "ecdsa-p256", days: int = 90) -> CertifiedKey:
    """A leaf with DNS and IP names, given as (type, value) pairs."""
    return make_certificate(common_name, issuer=issuer, algorithm=algorithm, days=days,
                            hosts=[value for _, value in sans], server_auth=True)


def make_csr(key, subject: str | x509.Name) -> x509.CertificateSigningRequest:
    return x509.CertificateSigningRequestBuilder().subject_name(parse_name(subject)).sign(key, _signature_hash(key))


def csr_pem(csr: x509.CertificateSigningRequest) -> str:
    return csr.public_bytes(serialization.Encoding.PEM).decode("ascii")


def sign_csr(issuer: CertifiedKey, csr: x509.CertificateSigningRequest | str, *, ca: bool = True,
             days: int = 1825, identity_oid: str | None = None) -> CertifiedKey:
    """Signs a CSR as the offline root does; the result carries no private key."""
    if isinstance(csr, str):
        csr = x509.load_pem_x509_csr(csr.encode("ascii"))
    return make_certificate(csr.subject, issuer=issuer, public_key=csr.public_key(), ca=ca,
                            path_length=0 if ca else None, days=days, identity_oid=identity_oid)


def load_certificates(pem: str | bytes) -> list[x509.Certificate]:
    data = pem.encode("ascii") if isinstance(pem, str) else pem
    blocks = re.findall(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----", data, re.S)
    return [x509.load_pem_x509_certificate(block) for block in blocks]


def is_signed_by(cert: x509.Certificate, issuer: x509.Certificate) -> bool:
    """True when `issuer` names and signed `cert`."""
    if cert.issuer != issuer.subject:
        return False
    public = issuer.public_key()
    try:
        if isinstance(public, ec.EllipticCurvePublicKey):
            public.verify(cert.signature, cert.tbs_certificate_bytes, ec.ECDSA(cert.signature_hash_algorithm))
        elif isinstance(public, rsa.RSAPublicKey):
            public.verify(cert.signature, cert.tbs_certificate_bytes, padding.PKCS1v15(),
                          cert.signature_hash_algorithm)
        else:
            return False
    except InvalidSignature:
        return False
    return True


def same_public_key(a, b) -> bool:
    fmt = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return a.public_bytes(*fmt) == b.public_bytes(*fmt)


def pkcs12_bytes(leaf: CertifiedKey, password: str, friendly_name: str = "localhost") -> bytes:
    if not all(isinstance(c, x509.Certificate) for c in leaf.chain):
        return _openssl_pkcs12(leaf, password, friendly_name)
    return pkcs12.serialize_key_and_certificates(
        friendly_name.encode("utf-8"), leaf.key, leaf.certificate, leaf.chain or None,
        serialization.BestAvailableEncryption(password.encode("utf-8")),
    )


def _openssl_pkcs12(leaf: CertifiedKey, password: str, friendly_name: str) -> bytes:
    """The key store made by openssl, for a chain with certificates kept as text."""
    import tempfile
    with tempfile.TemporaryDirectory(prefix="keldrow-p12-") as directory:
        cert_path, key_path = CertifiedKey(leaf.certificate, leaf.key).write(Path(directory), "leaf")
        chain_path = Path(directory) / "chain.pem"
        chain_path.write_bytes(b"".join(c.public_bytes(serialization.Encoding.PEM) for c in leaf.chain))
        out = Path(directory) / "leaf.p12"
        subprocess.run([OPENSSL, "pkcs12", "-export", "-inkey", str(key_path), "-in", str(cert_path), "-certfile",
                        str(chain_path), "-name", friendly_name, "-passout", "stdin", "-out", str(out)],
                       input=password.encode("utf-8") + b"\n", capture_output=True, check=True, timeout=60)
        return out.read_bytes()


def _slug(text: str) -> str:
    slug = re.sub(r"[^a-z0-9]+", "-", (text or "").lower()).strip("-")[:40].strip("-")
    return slug or "certificate"


def leaf_artifact_archive(issuance_id: str, name: str, leaf: CertifiedKey, output_profile: str = "BOTH",
                          pkcs12_password: str | None = None) -> bytes:
    """The ZIP archive of a leaf: one top-level directory "leaf-<name>-<issuanceId>"
    with the PEM files (BOTH, PEM_ONLY), "localhost.p12" (BOTH, PKCS12_ONLY) and
    "manifest.json"."""
    top = f"leaf-{_slug(name)}-{issuance_id}/"
    files: dict[str, bytes] = {}
    if output_profile in ("BOTH", "PEM_ONLY"):
        files["leaf-cert.pem"] = leaf.cert_pem.encode("ascii")
        files["leaf-chain.pem"] = leaf.chain_pem.encode("ascii")
        files["leaf-key.pem"] = leaf.key_pem.encode("ascii")
    if output_profile in ("BOTH", "PKCS12_ONLY"):
        files["localhost.p12"] = pkcs12_bytes(leaf, pkcs12_password or "")
    manifest = {
        "issuanceId": issuance_id,
        "name": name,
        "subjectDn": leaf.subject_dn,
        "fingerprintSha256": leaf.fingerprint,
        "outputProfile": output_profile,
        "files": sorted(files),
    }
    files["manifest.json"] = json.dumps(manifest, indent=2).encode("utf-8")
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for member, data in files.items():
            archive.writestr(top + member, data)
    return buffer.getvalue()


def write_pem(path: Path, *items) -> Path:
    """Writes certificates, certified keys or PEM texts, in order, to one file."""
    parts = []
    for item in items:
        if isinstance(item, CertifiedKey):
            parts.append(item.cert_pem)
        elif isinstance(item, x509.Certificate):
            parts.append(certificate_pem(item))
        else:
            parts.append(str(item))
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("".join(parts))
    return path


def hashed_certificate_directory(directory: Path, *certificates: x509.Certificate) -> Path:
    """A directory in OpenSSL's hashed form ("<subject hash>.0"), for SSL_CERT_DIR."""
    directory.mkdir(parents=True, exist_ok=True)
    for cert in certificates:
        pem = certificate_pem(cert)
        subject_hash = subprocess.run(
            ["openssl", "x509", "-noout", "-subject_hash"], input=pem, capture_output=True, text=True, check=True
        ).stdout.strip()
        index = 0
        while (directory / f"{subject_hash}.{index}").exists():
            index += 1
        (directory / f"{subject_hash}.{index}").write_text(pem)
    return directory


class TestPki:
    """The TLS material of one test session: a test CA and the server identities
    of the trust tests, written under one directory.

    - `valid`: issued by the test CA for localhost, 127.0.0.1 and ::1;
    - `self_signed`: the same names, self-signed;
    - `expired`: issued by the test CA, validity ended yesterday;
    - `wrong_name`: issued by the test CA for "wrong.example" only;
    - `other_leaf_first`: another CA-issued certificate followed by `valid` in
      the presented chain.
    """

    __test__ = False  # not a pytest test class

    def __init__(self, directory: Path):
        self.directory = directory
        directory.mkdir(parents=True, exist_ok=True)
        self.ca = root_ca("Keldrow Test CA")
        self.other_ca = root_ca("Keldrow Other Test CA")
        now = utc_now()
        self.valid = server_certificate(self.ca)
        self.self_signed = server_certificate(None)
        self.expired = server_certificate(
            self.ca, not_before=now - datetime.timedelta(days=30), not_after=now - datetime.timedelta(days=1)
        )
        self.wrong_name = server_certificate(self.ca, ("wrong.example",))
        other = server_certificate(self.ca)
        self.other_leaf_first = CertifiedKey(other.certificate, other.key,
                                             [self.valid.certificate, self.ca.certificate])
        self.ca_pem_path = write_pem(directory / "test-ca.pem", self.ca)
        self.other_ca_pem_path = write_pem(directory / "other-ca.pem", self.other_ca)
        self._cert_dir: Path | None = None

    def identity(self, name: str) -> CertifiedKey:
        return getattr(self, name)

    @property
    def ca_cert_dir(self) -> Path:
        """A hashed directory holding the test CA, made on first use."""
        if self._cert_dir is None:
            self._cert_dir = hashed_certificate_directory(self.directory / "ca-dir", self.ca.certificate)
        return self._cert_dir


# Certificates that this Python's cryptography cannot parse (the product identity
# extension's OID has a 128-bit arc) are kept as PEM text and read with openssl.

OPENSSL = "/usr/bin/openssl"


def _openssl(args: list[str], data: bytes) -> str:
    return subprocess.run([OPENSSL, *args], input=data, capture_output=True, check=True, timeout=60).stdout.decode()


@dataclass
class OpaqueCertificate:
    """What the records need of a certificate kept as text."""

    pem: bytes
    serial_number: int
    subject_rfc2253: str
    not_before: datetime.datetime
    not_after: datetime.datetime
    public_key_der: bytes

    @classmethod
    def read(cls, pem: bytes) -> "OpaqueCertificate":
        """Fails with ValueError when openssl cannot read it."""
        try:
            serial = _openssl(["x509", "-noout", "-serial"], pem).strip().split("=", 1)[1]
            subject = _openssl(["x509", "-noout", "-subject", "-nameopt", "RFC2253"], pem).strip()
            dates = _openssl(["x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601"], pem)
            spki = subprocess.run([OPENSSL, "x509", "-noout", "-pubkey"], input=pem, capture_output=True, check=True,
                                  timeout=60).stdout
        except (subprocess.CalledProcessError, IndexError) as failure:
            raise ValueError("not a certificate openssl can read") from failure
        start, end = [line.split("=", 1)[1].strip() for line in dates.splitlines()]
        public = serialization.load_pem_public_key(spki)
        return cls(pem, int(serial, 16), subject.split("=", 1)[1] if subject.startswith("subject=") else subject,
                   datetime.datetime.fromisoformat(start.replace("Z", "+00:00")),
                   datetime.datetime.fromisoformat(end.replace("Z", "+00:00")),
                   public.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))

    # What make_certificate and certificate_pem need of an issuer, so that a
    # signed intermediate imported as text can issue leaves.
    @property
    def subject(self) -> x509.Name:
        return x509.Name.from_rfc4514_string(self.subject_rfc2253)

    def public_key(self):
        return serialization.load_der_public_key(self.public_key_der)

    def public_bytes(self, encoding: serialization.Encoding) -> bytes:
        if encoding == serialization.Encoding.PEM:
            return self.pem
        import base64
        return base64.b64decode(b"".join(self.pem.split(b"-----")[2].split()))

    def signed_by(self, issuer: x509.Certificate) -> bool:
        import tempfile
        with tempfile.NamedTemporaryFile("wb", suffix=".pem") as anchor:
            anchor.write(issuer.public_bytes(serialization.Encoding.PEM))
            anchor.flush()
            result = subprocess.run([OPENSSL, "verify", "-CAfile", anchor.name], input=self.pem,
                                    capture_output=True, timeout=60)
        return result.returncode == 0


@dataclass
class OpaqueCertifiedKey:
    """A CertifiedKey whose certificate is an OpaqueCertificate."""

    certificate: OpaqueCertificate
    key: object
    chain: list[x509.Certificate] = field(default_factory=list)

    @property
    def cert_pem(self) -> str:
        return self.certificate.pem.decode("ascii")

    @property
    def chain_pem(self) -> str:
        return self.cert_pem + "".join(certificate_pem(c) for c in self.chain)

    @property
    def fingerprint(self) -> str:
        body = b"".join(self.certificate.pem.split(b"-----")[2].split())
        import base64
        return hashlib.sha256(base64.b64decode(body)).hexdigest()

    @property
    def subject_dn(self) -> str:
        return self.certificate.subject_rfc2253

    @property
    def not_before(self) -> datetime.datetime:
        return self.certificate.not_before

    @property
    def not_after(self) -> datetime.datetime:
        return self.certificate.not_after
