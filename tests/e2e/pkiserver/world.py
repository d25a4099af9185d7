"""The shared core of the test server's world: refusals, time stamps, ids,
scopes and the audit trail that every domain writes to."""

from __future__ import annotations

import datetime
import re
import uuid
from dataclasses import dataclass, field

from . import certs

ADMIN_USERNAME = "admin"
ADMIN_PASSWORD = "Admin-Passw0rd-For-Tests"
REVOCATION_EVENTS = ("ROOT_CERTIFICATE_REVOKED", "INTERMEDIATE_CERTIFICATE_REVOKED", "LEAF_CERTIFICATE_REVOKED")
SCOPE_PATTERN = re.compile(r"[a-z0-9][a-z0-9._-]{0,62}[a-z0-9]")


class Refusal(Exception):
    """A refusal answered with the body {"code", "message"}."""

    def __init__(self, status: int, code: str, message: str):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def conflict(message: str = "The resource was changed since it was read.") -> Refusal:
    return Refusal(409, "VERSION_CONFLICT", message)


def now() -> datetime.datetime:
    return certs.utc_now()


def instant(moment: datetime.datetime | None) -> str | None:
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ") if moment else None


def new_id() -> str:
    return str(uuid.uuid4())


def normalize_scope(team: str | None, environment: str | None) -> tuple[str, str]:
    """Blank becomes "default"; values are trimmed, lower-cased and checked."""
    result = []
    for label, value in (("team", team), ("environment", environment)):
        text = (value or "").strip().lower() or "default"
        if ".." in text or not SCOPE_PATTERN.fullmatch(text):
            raise Refusal(400, "INVALID_SCOPE", f"{label} must match [a-z0-9][a-z0-9._-]{{0,62}}[a-z0-9]")
        result.append(text)
    return result[0], result[1]


def scope_record(team: str, environment: str) -> dict:
    return {"team": team, "environment": environment}



@dataclass
class AuditEvent:
    event_type: str
    team: str
    environment: str
    resource_type: str
    resource_id: str | None = None
    resource_key: str | None = None
    result: str = "SUCCESS"
    actor_user_id: str | None = None
    reason_code: str | None = None
    correlation_id: str | None = None
    reason: str | None = None
    id: str = field(default_factory=new_id)
    occurred_at: datetime.datetime = field(default_factory=now)

    def record(self) -> dict:
        return {
            "eventId": self.id, "occurredAt": instant(self.occurred_at), "teamCode": self.team,
            "environment": self.environment, "actorUserId": self.actor_user_id, "eventType": self.event_type,
            "result": self.result, "resourceType": self.resource_type, "resourceId": self.resource_id,
            "resourceKey": self.resource_key, "reasonCode": self.reason_code,
            "correlationId": self.correlation_id, "reason": self.reason,
        }



class Audit:
    """The audit trail part of the state (`self.audit`)."""

    def add_audit_event(self, event_type: str, team: str = "default", environment: str = "default",
                        resource_type: str = "LEAF_ISSUANCE", resource_id: str | None = None,
                        resource_key: str | None = None, **fields) -> AuditEvent:
        event = AuditEvent(event_type=event_type, team=team, environment=environment, resource_type=resource_type,
                           resource_id=resource_id, resource_key=resource_key, **fields)
        self.audit.append(event)
        return event

    def revocation_events(self, team: str, environment: str, limit: int) -> list[AuditEvent]:
        events = [e for e in self.audit
                  if e.team == team and e.environment == environment and e.event_type in REVOCATION_EVENTS]
        return list(reversed(events))[:limit]

