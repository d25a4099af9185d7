"""The small in-memory world behind the default answers: users and their
sessions, device authorizations, and per scope the CA family with its root,
intermediates, pending requests and leaves, plus the audit trail.

Tests set it up through the methods here; the route handlers call the same
methods. Every `*_record` method gives a wire record with exactly the record's
members, in the record's order."""

from __future__ import annotations

import threading

from .accounts import BUILT_IN_ROLE_CODES, PERMISSIONS, Accounts, Session, User
from .cas import CertificateAuthorities, Family, Intermediate, IntermediateRequest, RootCa
from .leaves import Leaf, Leaves
from .tokens import CLIENT_ID, DEVICE_GRANT_TYPE, DeviceAuthorization, DeviceFlowSettings, DeviceGrants, TokenSigner
from .world import (ADMIN_PASSWORD, ADMIN_USERNAME, REVOCATION_EVENTS, SCOPE_PATTERN, Audit, AuditEvent, Refusal,
                    conflict, instant, new_id, normalize_scope, now, scope_record)

# The domains' names, as the route handlers and tests import them from here.
__all__ = [
    "ADMIN_PASSWORD", "ADMIN_USERNAME", "BUILT_IN_ROLE_CODES", "CLIENT_ID", "DEVICE_GRANT_TYPE", "PERMISSIONS",
    "REVOCATION_EVENTS", "SCOPE_PATTERN", "AuditEvent", "DeviceAuthorization", "DeviceFlowSettings", "Family",
    "Intermediate", "IntermediateRequest", "Leaf", "PkiState", "Refusal", "RootCa", "Session", "TokenSigner", "User",
    "conflict", "instant", "new_id", "normalize_scope", "now", "scope_record",
]


class PkiState(Accounts, DeviceGrants, CertificateAuthorities, Leaves, Audit):
    """Everything the default answers read and change. Handlers run under `lock`;
    tests may change the state between requests without it."""

    def __init__(self, issuer: str = "https://keldrow.test", audience: str | list[str] = "keldrow-api"):
        self.lock = threading.RLock()
        self.tokens = TokenSigner(issuer, audience)
        self.access_token_lifetime = 900
        self.refresh_token_lifetime = 3600
        self.one_time_credential_lifetime = 86400
        self.ping_message = "pong"
        self.users: dict[str, User] = {}
        self.sessions: list[Session] = []
        self.device = DeviceFlowSettings()
        self.device_authorizations: dict[str, DeviceAuthorization] = {}
        self.families: dict[tuple[str, str], list[Family]] = {}
        self.audit: list[AuditEvent] = []
        self.root_algorithm = "ecdsa-p256"
        self.identity_oid: str | None = None  # stamps server-made CA certificates when set
        self.admin = self.add_user(ADMIN_USERNAME, ADMIN_PASSWORD, roles=["role_admin"], protected=True,
                                   display_name="Bootstrap Administrator", email="admin@keldrow.test")

