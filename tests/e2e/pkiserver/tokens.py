"""Ed25519-signed access tokens (JWS "EdDSA"), as the server issues them, the
helpers the tests use to make deliberately bad ones, and the device
authorization grant that hands tokens to a polling client."""

from __future__ import annotations

import base64
import datetime
import json
import secrets
import time
import uuid
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

from .world import ADMIN_USERNAME

if TYPE_CHECKING:
    from .accounts import Session

ALGORITHM = "EdDSA"
DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code"
CLIENT_ID = "keldrow-cli"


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


# --- device authorization grant ---------------------------------------------

@dataclass
class DeviceFlowSettings:
    """How device authorizations behave. `outcomes` is consumed one per poll
    (across authorizations): "authorization_pending", "slow_down",
    "access_denied", "expired_token", "device_flow_superseded", any other OAuth
    error code, or "approve". When it is empty a poll approves as `approve_as`
    if `auto_approve` is set, else it answers "authorization_pending"."""

    outcomes: list[str] = field(default_factory=list)
    approve_as: str = ADMIN_USERNAME
    auto_approve: bool = True
    interval: int = 1
    expires_in: int = 600


@dataclass
class DeviceAuthorization:
    device_code: str
    user_code: str
    client_id: str
    scope: str
    expires_at: float
    interval: int
    verification_uri: str
    outcomes: list[str] = field(default_factory=list)
    approved_as: str | None = None
    final_error: str | None = None
    completed: bool = False

    def start_record(self, expires_in: int) -> dict:
        return {
            "deviceCode": self.device_code, "userCode": self.user_code, "verificationUri": self.verification_uri,
            "verificationUriComplete": f"{self.verification_uri}?user_code={self.user_code}",
            "expiresIn": expires_in, "interval": self.interval,
        }


class DeviceGrants:
    """The device authorization part of the state (`self.device`,
    `self.device_authorizations`; approval signs in through `self.sign_in`)."""

    def start_device_authorization(self, client_id: str, scope: str, base_url: str) -> DeviceAuthorization:
        letters = "BCDFGHJKLMNPQRSTVWXZ"
        user_code = "".join(secrets.choice(letters) for _ in range(8))
        authorization = DeviceAuthorization(
            device_code=secrets.token_urlsafe(32), user_code=f"{user_code[:4]}-{user_code[4:]}",
            client_id=client_id, scope=scope,
            expires_at=datetime.datetime.now(datetime.timezone.utc).timestamp() + self.device.expires_in,
            interval=self.device.interval, verification_uri=f"{base_url}/device",
        )
        self.device_authorizations[authorization.device_code] = authorization
        return authorization

    def approve_device(self, user_code: str | None = None, username: str = ADMIN_USERNAME) -> None:
        """Approves a device authorization (the latest one when no code is given),
        as the user would in the browser."""
        for authorization in reversed(list(self.device_authorizations.values())):
            if user_code is None or authorization.user_code == user_code:
                authorization.approved_as = username
                return
        raise KeyError(user_code)

    def poll_device(self, device_code: str, client_id: str) -> Session | str:
        """A session when tokens are granted, else the OAuth error code."""
        authorization = self.device_authorizations.get(device_code)
        if authorization is None or authorization.completed:
            return "invalid_grant"
        if client_id != authorization.client_id:
            return "invalid_client"
        if authorization.final_error:
            return authorization.final_error
        if datetime.datetime.now(datetime.timezone.utc).timestamp() >= authorization.expires_at:
            return "expired_token"
        if authorization.approved_as:
            outcome = "approve"
        elif authorization.outcomes:
            outcome = authorization.outcomes.pop(0)
        elif self.device.outcomes:
            outcome = self.device.outcomes.pop(0)
        else:
            outcome = "approve" if self.device.auto_approve else "authorization_pending"
        if outcome == "approve":
            authorization.completed = True
            return self.sign_in(authorization.approved_as or self.device.approve_as)
        if outcome in ("access_denied", "expired_token", "device_flow_superseded"):
            authorization.final_error = outcome
        return outcome
