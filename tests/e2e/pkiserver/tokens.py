"""Ed25519-signed access tokens (JWS "EdDSA"), as the server issues them, and
the helpers the tests use to make deliberately bad ones."""

from __future__ import annotations

import base64
import json
import time
import uuid

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ALGORITHM = "EdDSA"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _segment(value) -> str:
    return b64url(json.dumps(value, separators=(",", ":")).encode("utf-8"))


def decode_unverified(token: str) -> tuple[dict, dict]:
    """The header and claims of a token, without checking anything."""
    header, payload, _ = token.split(".")
    return json.loads(b64url_decode(header)), json.loads(b64url_decode(payload))


class TokenSigner:
    """Mints and checks the server's access tokens."""

    def __init__(self, issuer: str, audience: str | list[str], key: Ed25519PrivateKey | None = None):
        self.issuer = issuer
        self.audience = audience
        self.key = key or Ed25519PrivateKey.generate()

    @property
    def public_key_pem(self) -> str:
        return self.key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
        ).decode("ascii")

    @property
    def audience_text(self) -> str:
        """The audience as the verifier-key answer names it (comma-separated)."""
        return self.audience if isinstance(self.audience, str) else ",".join(self.audience)

    def mint(self, subject: str | None, *, lifetime: int = 900, issued_at: int | None = None,
             not_before: int | None = None, claims: dict | None = None, header: dict | None = None,
             key: Ed25519PrivateKey | None = None, **overrides) -> str:
        """A signed token. `overrides` replace standard claims (iss="...", aud=[...]);
        a value of None drops the claim. `key` signs with another key."""
        now = int(time.time()) if issued_at is None else issued_at
        body = {"iss": self.issuer, "sub": subject, "aud": self.audience, "iat": now, "exp": now + lifetime,
                "jti": str(uuid.uuid4())}
        if not_before is not None:
            body["nbf"] = not_before
        body.update(claims or {})
        body.update(overrides)
        body = {k: v for k, v in body.items() if v is not None}
        head = {"alg": ALGORITHM, "typ": "JWT"}
        head.update(header or {})
        signing_input = f"{_segment(head)}.{_segment(body)}"
        signature = (key or self.key).sign(signing_input.encode("ascii"))
        return f"{signing_input}.{b64url(signature)}"

    def verify(self, token: str) -> dict | None:
        """The claims of a token this signer made and that has not expired, else None."""
        try:
            header_text, payload_text, signature_text = token.split(".")
            header = json.loads(b64url_decode(header_text))
            if header.get("alg") != ALGORITHM:
                return None
            self.key.public_key().verify(b64url_decode(signature_text),
                                         f"{header_text}.{payload_text}".encode("ascii"))
            claims = json.loads(b64url_decode(payload_text))
        except (ValueError, InvalidSignature, UnicodeError):
            return None
        if not isinstance(claims, dict) or claims.get("exp", 0) <= time.time():
            return None
        return claims
