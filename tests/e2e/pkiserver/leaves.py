"""Leaf certificates issued under a scope's active intermediate, and their
revocation."""

from __future__ import annotations

import datetime
import ipaddress
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from . import certs
from .world import Refusal, conflict, instant, new_id, now

if TYPE_CHECKING:
    from .accounts import User
    from .cas import Family

@dataclass
class Leaf:
    name: str
    common_name: str
    sans: list[tuple[str, str]]
    certified: certs.CertifiedKey
    intermediate_id: str
    environment: str
    id: str = field(default_factory=new_id)
    issuance_id: str = field(default_factory=new_id)
    status: str = "ACTIVE"
    created_at: datetime.datetime = field(default_factory=now)
    version: int = 0
    revoked_at: datetime.datetime | None = None
    revoke_reason: str | None = None

    def summary_record(self) -> dict:
        c = self.certified
        return {
            "id": self.id, "issuanceId": self.issuance_id, "environment": self.environment, "name": self.name,
            "intermediateId": self.intermediate_id, "subjectDn": c.subject_dn,
            "sans": [{"type": t, "value": v} for t, v in self.sans], "keyAlgorithm": c.algorithm,
            "serialNumber": certs.serial_text(c.certificate), "fingerprintSha256": c.fingerprint,
            "notBefore": instant(c.not_before), "notAfter": instant(c.not_after), "status": self.status,
            "createdAt": instant(self.created_at), "version": self.version, "revokedAt": instant(self.revoked_at),
            "revokeReason": self.revoke_reason,
        }


class Leaves:
    """The leaf part of the state (issued leaves live in their family)."""

    def issue_leaf(self, team: str = "default", environment: str = "default", *, name: str = "Test leaf",
                   common_name: str = "localhost", sans=(("DNS", "localhost"),), algorithm: str = "ecdsa-p256",
                   days: int = 90, actor: User | None = None) -> Leaf:
        family = self.family(team, environment)
        if family is None or not family.leaf_issuance_ready:
            raise Refusal(409, "LEAF_ISSUANCE_NOT_READY", "Leaf issuance is not ready for this scope.")
        intermediate = family.active_intermediate
        for kind, value in sans:
            if kind == "IP":
                try:
                    ipaddress.ip_address(value)
                except ValueError:
                    raise Refusal(400, "VALIDATION_FAILED", f"Invalid IP subject alternative name: {value}")
        issued = certs.leaf_certificate(intermediate.certified, common_name, sans, algorithm=algorithm, days=days)
        leaf = Leaf(name=name, common_name=common_name, sans=[tuple(s) for s in sans], certified=issued,
                    intermediate_id=intermediate.id, environment=environment)
        family.leaves.append(leaf)
        self.add_audit_event("LEAF_CERTIFICATE_ISSUED", team, environment, "LEAF_ISSUANCE", leaf.issuance_id, name,
                             actor_user_id=actor.id if actor else None)
        return leaf

    def leaves(self, team: str, environment: str) -> list[Leaf]:
        return [leaf for family in self.all_families(team, environment) for leaf in family.leaves]

    def find_leaf(self, issuance_id: str) -> tuple[Family, Leaf]:
        for history in self.families.values():
            for family in history:
                for leaf in family.leaves:
                    if leaf.issuance_id == issuance_id:
                        return family, leaf
        raise Refusal(404, "LEAF_NOT_FOUND", "No such leaf issuance.")

    def revoke_leaf(self, issuance_id: str, expected_version, reason, *, actor: User | None = None,
                    correlation_id: str | None = None) -> Leaf:
        family, leaf = self.find_leaf(issuance_id)
        if leaf.status == "REVOKED":
            raise Refusal(409, "LEAF_ALREADY_REVOKED", "The leaf certificate is already revoked.")
        if expected_version != leaf.version:
            raise conflict()
        self._revoke_leaf(leaf, reason, now())
        self.add_audit_event("LEAF_CERTIFICATE_REVOKED", family.team, family.environment, "LEAF_ISSUANCE",
                             leaf.issuance_id, leaf.name, actor_user_id=actor.id if actor else None,
                             reason_code="OPERATOR_REQUESTED", correlation_id=correlation_id, reason=reason)
        return leaf

    @staticmethod
    def _revoke_leaf(leaf: Leaf, reason, moment) -> None:
        if leaf.status != "REVOKED":
            leaf.status, leaf.revoked_at, leaf.revoke_reason = "REVOKED", moment, reason
            leaf.version += 1
