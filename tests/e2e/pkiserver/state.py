"""The small in-memory world behind the default answers: users and their
sessions, device authorizations, and per scope the CA family with its root,
intermediates, pending requests and leaves, plus the audit trail.

Tests set it up through the methods here; the route handlers call the same
methods. Every `*_record` method gives a wire record with exactly the record's
members, in the record's order."""

from __future__ import annotations

import datetime
import ipaddress
import re
import secrets
import threading
import uuid
from dataclasses import dataclass, field

from . import certs
from .tokens import TokenSigner

ADMIN_USERNAME = "admin"
ADMIN_PASSWORD = "Admin-Passw0rd-For-Tests"
DEVICE_GRANT_TYPE = "urn:ietf:params:oauth:grant-type:device_code"
CLIENT_ID = "keldrow-cli"

PERMISSIONS = {
    "role_admin": ["USER_READ", "USER_CREATE", "USER_WRITE", "CA_READ", "CA_ADMIN", "CERT_READ", "CERT_ISSUE",
                   "CERT_REVOKE", "AUDIT_READ"],
    "role_operator": ["USER_READ", "USER_CREATE", "CA_READ", "CERT_READ", "CERT_ISSUE", "AUDIT_READ"],
    "role_viewer": ["CA_READ", "CERT_READ", "AUDIT_READ"],
}
BUILT_IN_ROLE_CODES = tuple(PERMISSIONS)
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


# --- users and sessions -------------------------------------------------------

@dataclass
class User:
    username: str
    password: str | None
    role_codes: list[str]
    display_name: str
    email: str
    status: str = "ACTIVE"
    protected: bool = False
    password_change_required: bool = False
    id: str = field(default_factory=new_id)
    version: int = 0
    created_at: datetime.datetime = field(default_factory=now)
    updated_at: datetime.datetime = field(default_factory=now)
    credential_state: str = "ACTIVE"
    credential_issued_at: datetime.datetime | None = None
    credential_expires_at: datetime.datetime | None = None
    last_password_updated_at: datetime.datetime | None = field(default_factory=now)

    @property
    def permissions(self) -> list[str]:
        granted = []
        for code in self.role_codes:
            granted += [p for p in PERMISSIONS.get(code, []) if p not in granted]
        return granted

    def touch(self) -> None:
        self.version += 1
        self.updated_at = now()

    def account_record(self) -> dict:
        return {
            "id": self.id, "version": self.version, "username": self.username, "displayName": self.display_name,
            "email": self.email, "status": self.status, "createdAt": instant(self.created_at),
            "updatedAt": instant(self.updated_at), "roleCodes": list(self.role_codes),
            "protectedAccount": self.protected, "createdBy": None, "updatedBy": None,
        }

    def current_user_record(self) -> dict:
        return {
            "id": self.id, "username": self.username, "displayName": self.display_name, "email": self.email,
            "status": self.status, "roleCodes": list(self.role_codes), "permissions": self.permissions,
            "protectedAccount": self.protected,
        }

    def credential_expired(self) -> bool:
        return bool(self.credential_expires_at and now() >= self.credential_expires_at)

    def one_time_credential_record(self, credential: str) -> dict:
        return {
            "userId": self.id, "username": self.username, "credentialState": self.credential_state,
            "oneTimeCredential": credential, "credentialIssuedAt": instant(self.credential_issued_at),
            "credentialExpiresAt": instant(self.credential_expires_at),
            "passwordChangeRequired": self.password_change_required,
        }

    def credential_state_record(self) -> dict:
        expired = self.credential_expired()
        seconds_left = None
        if self.credential_expires_at and not expired:
            seconds_left = int((self.credential_expires_at - now()).total_seconds())
        if self.credential_state == "ONE_TIME_ISSUED":
            action = "Reset the credential; the one-time credential has expired." if expired else \
                "Share the one-time credential through an approved secure channel."
        else:
            action = "No action required."
        return {
            "userId": self.id, "username": self.username, "credentialState": self.credential_state,
            "credentialIssuedAt": instant(self.credential_issued_at),
            "credentialExpiresAt": instant(self.credential_expires_at), "expired": expired,
            "expiresInSeconds": seconds_left, "lastPasswordUpdatedAt": instant(self.last_password_updated_at),
            "recommendedAction": action,
        }


@dataclass
class Session:
    user_id: str
    access_token: str
    refresh_token: str
    access_expires_at: float
    refresh_expires_at: float
    password_change_required: bool
    access_lifetime: int
    refresh_lifetime: int
    revoked: bool = False

    def token_record(self) -> dict:
        return {
            "accessToken": self.access_token, "tokenType": "Bearer", "expiresIn": self.access_lifetime,
            "refreshToken": self.refresh_token, "refreshExpiresIn": self.refresh_lifetime,
            "passwordChangeRequired": self.password_change_required,
        }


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


# --- certificate authorities --------------------------------------------------

@dataclass
class RootCa:
    certified: certs.CertifiedKey
    id: str = field(default_factory=new_id)
    version: int = 0
    custody_mode: str = "OFFLINE_CLI"
    private_key_delivery_pending: bool = False
    retired_at: datetime.datetime | None = None
    retire_reason: str | None = None
    revoked_at: datetime.datetime | None = None
    revoke_reason: str | None = None

    @property
    def status(self) -> str:
        if self.revoked_at:
            return "REVOKED"
        if self.retired_at:
            return "RETIRED"
        return "EXPIRED" if self.certified.not_after <= now() else "ACTIVE"


@dataclass
class Intermediate:
    name: str
    certified: certs.CertifiedKey
    id: str = field(default_factory=new_id)
    status: str = "ACTIVE"
    version: int = 0
    activated_at: datetime.datetime | None = field(default_factory=now)
    retired_at: datetime.datetime | None = None
    retire_reason: str | None = None
    revoked_at: datetime.datetime | None = None
    revoke_reason: str | None = None
    request_id: str | None = None

    def history_record(self, leaves: list["Leaf"]) -> dict:
        c = self.certified
        return {
            "intermediateId": self.id, "name": self.name, "status": self.status, "subjectDn": c.subject_dn,
            "fingerprintSha256": c.fingerprint, "notBeforeUtc": instant(c.not_before),
            "activatedAtUtc": instant(self.activated_at), "notAfterUtc": instant(c.not_after),
            "revokedAtUtc": instant(self.revoked_at), "revokeReason": self.revoke_reason,
            "retiredAtUtc": instant(self.retired_at), "retireReason": self.retire_reason, "version": self.version,
            "signedLeafCertificates": [leaf.summary_record() for leaf in leaves if leaf.intermediate_id == self.id],
        }


@dataclass
class IntermediateRequest:
    name: str
    algorithm: str
    subject_dn: str
    key: object
    csr_pem: str
    environment: str
    id: str = field(default_factory=new_id)
    status: str = "PENDING"
    created_at: datetime.datetime = field(default_factory=now)
    expires_at: datetime.datetime = field(default_factory=lambda: now() + datetime.timedelta(days=7))
    version: int = 0

    def summary_record(self) -> dict:
        return {
            "requestId": self.id, "environment": self.environment, "name": self.name, "algorithm": self.algorithm,
            "status": self.status, "createdAtUtc": instant(self.created_at),
            "expiresAtUtc": instant(self.expires_at), "version": self.version,
        }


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


@dataclass
class Family:
    """The PKI family of one scope: its root, intermediates, requests and leaves."""

    team: str
    environment: str
    id: str = field(default_factory=new_id)
    status: str = "PROVISIONING"
    setup_state: str = "ROOT_KEY_DELIVERY_PENDING"
    version: int = 1
    leaf_max_validity_days: int = 90
    root: RootCa | None = None
    intermediates: list[Intermediate] = field(default_factory=list)
    requests: list[IntermediateRequest] = field(default_factory=list)
    leaves: list[Leaf] = field(default_factory=list)

    @property
    def active_intermediate(self) -> Intermediate | None:
        return next((i for i in reversed(self.intermediates) if i.status == "ACTIVE"), None)

    @property
    def closed(self) -> bool:
        return self.status == "RETIRED" or (self.root is not None and self.root.status != "ACTIVE")

    @property
    def leaf_issuance_ready(self) -> bool:
        return (self.setup_state == "COMPLETED" and self.status == "READY" and self.active_intermediate is not None
                and self.root is not None and self.root.status == "ACTIVE")

    def scope_record(self) -> dict:
        return scope_record(self.team, self.environment)

    def root_record(self) -> dict:
        root = self.root
        c = root.certified
        return {
            "scope": self.scope_record(), "rootId": root.id, "subjectDn": c.subject_dn,
            "serialNumber": certs.serial_text(c.certificate), "familyStatus": self.status,
            "custodyMode": root.custody_mode, "certificatePem": c.cert_pem, "fingerprintSha256": c.fingerprint,
            "notBefore": instant(c.not_before), "notAfter": instant(c.not_after), "version": root.version,
            "familyVersion": self.version, "privateKeyDeliveryPending": root.private_key_delivery_pending,
            "retiredAt": instant(root.retired_at), "retireReason": root.retire_reason,
            "revokedAt": instant(root.revoked_at), "revokeReason": root.revoke_reason,
        }

    def current_intermediate_record(self) -> dict:
        active = self.active_intermediate
        if active is None:
            return {
                "environment": self.environment, "status": "NONE", "intermediateId": None, "name": None,
                "subjectDn": None, "fingerprintSha256": None, "serialNumber": None, "notBeforeUtc": None,
                "activatedAtUtc": None, "notAfterUtc": None, "version": None, "familyVersion": self.version,
            }
        c = active.certified
        return {
            "environment": self.environment, "status": active.status, "intermediateId": active.id,
            "name": active.name, "subjectDn": c.subject_dn, "fingerprintSha256": c.fingerprint,
            "serialNumber": certs.serial_text(c.certificate), "notBeforeUtc": instant(c.not_before),
            "activatedAtUtc": instant(active.activated_at), "notAfterUtc": instant(c.not_after),
            "version": active.version, "familyVersion": self.version,
        }

    def inventory_items(self) -> list[dict]:
        items = []
        if self.root:
            c = self.root.certified
            items.append({
                "certificateId": self.root.id, "role": "ROOT", "familyId": self.id, "rootId": self.root.id,
                "intermediateId": None, "subjectDn": c.subject_dn, "fingerprintSha256": c.fingerprint,
                "status": self.root.status, "notBefore": instant(c.not_before), "notAfter": instant(c.not_after),
                "version": self.root.version,
            })
        for intermediate in self.intermediates:
            c = intermediate.certified
            items.append({
                "certificateId": intermediate.id, "role": "INTERMEDIATE", "familyId": self.id,
                "rootId": self.root.id if self.root else None, "intermediateId": intermediate.id,
                "subjectDn": c.subject_dn, "fingerprintSha256": c.fingerprint, "status": intermediate.status,
                "notBefore": instant(c.not_before), "notAfter": instant(c.not_after),
                "version": intermediate.version,
            })
        return items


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


# --- the state ----------------------------------------------------------------

class PkiState:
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

    # users ------------------------------------------------------------------
    def add_user(self, username: str, password: str | None = None, *, roles=("role_viewer",),
                 display_name: str | None = None, email: str | None = None, status: str = "ACTIVE",
                 protected: bool = False, password_change_required: bool = False) -> User:
        user = User(username=username, password=password, role_codes=list(roles),
                    display_name=display_name or username, email=email or f"{username}@keldrow.test",
                    status=status, protected=protected, password_change_required=password_change_required)
        self.users[user.id] = user
        return user

    def user(self, username_or_id: str) -> User | None:
        found = self.users.get(username_or_id)
        return found or next((u for u in self.users.values() if u.username == username_or_id), None)

    def require_user(self, username_or_id: str) -> User:
        user = self.user(username_or_id)
        if user is None:
            raise Refusal(404, "USER_NOT_FOUND", "No such user.")
        return user

    def issue_one_time_credential(self, user: User) -> str:
        credential = secrets.token_urlsafe(18)
        user.password = credential
        user.password_change_required = True
        user.credential_state = "ONE_TIME_ISSUED"
        user.credential_issued_at = now()
        user.credential_expires_at = user.credential_issued_at + datetime.timedelta(
            seconds=self.one_time_credential_lifetime)
        return credential

    def change_password(self, user: User, new_password: str) -> None:
        user.password = new_password
        user.password_change_required = False
        user.credential_state = "ACTIVE"
        user.credential_issued_at = user.credential_expires_at = None
        user.last_password_updated_at = now()
        user.touch()
        self.revoke_sessions(user_id=user.id)

    # sessions ---------------------------------------------------------------
    def sign_in(self, user: User | str) -> Session:
        """A new session for a user, as a successful sign-in creates it."""
        if isinstance(user, str):
            user = self.require_user(user)
        issued = datetime.datetime.now(datetime.timezone.utc).timestamp()
        access = self.tokens.mint(user.id, lifetime=self.access_token_lifetime,
                                  claims={"preferred_username": user.username, "roles": list(user.role_codes)})
        session = Session(
            user_id=user.id, access_token=access, refresh_token=secrets.token_urlsafe(32),
            access_expires_at=issued + self.access_token_lifetime,
            refresh_expires_at=issued + self.refresh_token_lifetime,
            password_change_required=user.password_change_required,
            access_lifetime=self.access_token_lifetime, refresh_lifetime=self.refresh_token_lifetime,
        )
        self.sessions.append(session)
        return session

    def session_for_access_token(self, token: str) -> Session | None:
        stamp = datetime.datetime.now(datetime.timezone.utc).timestamp()
        return next((s for s in self.sessions if s.access_token == token and not s.revoked
                     and s.access_expires_at > stamp and self.tokens.verify(token) is not None), None)

    def refresh(self, refresh_token: str) -> Session | None:
        stamp = datetime.datetime.now(datetime.timezone.utc).timestamp()
        old = next((s for s in self.sessions if s.refresh_token == refresh_token and not s.revoked
                    and s.refresh_expires_at > stamp), None)
        if old is None or old.user_id not in self.users:
            return None
        old.revoked = True
        return self.sign_in(self.users[old.user_id])

    def revoke_sessions(self, *, user_id: str | None = None, refresh_token: str | None = None) -> int:
        count = 0
        for s in self.sessions:
            if not s.revoked and (s.user_id == user_id or s.refresh_token == refresh_token):
                s.revoked = True
                count += 1
        return count

    def expire_access_tokens(self) -> None:
        """Makes the server refuse every access token issued so far (HTTP 401),
        while their refresh tokens still work."""
        for s in self.sessions:
            s.access_expires_at = 0

    # device authorization ---------------------------------------------------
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

    # certificate authorities ------------------------------------------------
    def family(self, team: str = "default", environment: str = "default") -> Family | None:
        history = self.families.get((team, environment))
        return history[-1] if history else None

    def require_family(self, team: str, environment: str) -> Family:
        family = self.family(team, environment)
        if family is None:
            raise Refusal(404, "PKI_FAMILY_NOT_CONFIGURED", "No PKI family is configured for this scope.")
        return family

    def all_families(self, team: str, environment: str) -> list[Family]:
        return list(self.families.get((team, environment), []))

    def start_root_setup(self, team: str, environment: str, common_name: str, organization: str = "",
                         organizational_unit: str = "") -> Family:
        current = self.family(team, environment)
        if current is not None and not current.closed:
            raise Refusal(409, "PKI_FAMILY_ALREADY_CONFIGURED", "An application root already exists for this scope.")
        subject = [f"CN={_rdn(common_name)}"]
        if organizational_unit:
            subject.append(f"OU={_rdn(organizational_unit)}")
        if organization:
            subject.append(f"O={_rdn(organization)}")
        root = certs.root_ca(",".join(subject), algorithm=self.root_algorithm, identity_oid=self.identity_oid)
        intermediate = certs.intermediate_ca(root, f"{common_name} Intermediate", identity_oid=self.identity_oid)
        family = Family(team=team, environment=environment)
        family.root = RootCa(root, private_key_delivery_pending=True)
        family.intermediates.append(Intermediate("initial", intermediate))
        self.families.setdefault((team, environment), []).append(family)
        self.add_audit_event("APPLICATION_CA_GENERATED", team, environment, "PKI_FAMILY", family.id)
        return family

    def complete_root_setup(self, team: str, environment: str, expected_version, acknowledged: bool) -> Family:
        family = self.require_family(team, environment)
        if family.setup_state != "ROOT_KEY_DELIVERY_PENDING":
            raise Refusal(409, "SETUP_NOT_PENDING", "The application root setup is not awaiting completion.")
        if not acknowledged:
            raise Refusal(400, "ROOT_KEY_EXPORT_NOT_ACKNOWLEDGED",
                          "The encrypted root key export must be acknowledged.")
        if expected_version != family.version:
            raise conflict()
        family.setup_state = "COMPLETED"
        family.status = "READY"
        family.version += 1
        family.root.private_key_delivery_pending = False
        self.add_audit_event("APPLICATION_CA_SETUP_COMPLETED", team, environment, "PKI_FAMILY", family.id)
        return family

    def setup_family(self, team: str = "default", environment: str = "default", *,
                     common_name: str = "Keldrow Application Root", completed: bool = True) -> Family:
        """A family with its root and an active intermediate, as after the setup
        ceremony (and its completion unless `completed` is false)."""
        family = self.start_root_setup(team, environment, common_name)
        if completed:
            self.complete_root_setup(team, environment, family.version, True)
        return family

    def status_record(self, team: str, environment: str) -> dict:
        family = self.family(team, environment)
        if family is None:
            return {
                "scope": scope_record(team, environment), "familyStatus": "NOT_CONFIGURED",
                "setupState": "NOT_CONFIGURED", "applicationCaReady": False, "leafIssuanceReady": False,
                "leafMaxValidityDays": 90, "familyVersion": 0, "rootNotBefore": None, "rootNotAfter": None,
                "rootRetiredAt": None, "rootRevokedAt": None,
            }
        root = family.root
        return {
            "scope": family.scope_record(), "familyStatus": family.status, "setupState": family.setup_state,
            "applicationCaReady": family.status == "READY" and family.active_intermediate is not None,
            "leafIssuanceReady": family.leaf_issuance_ready, "leafMaxValidityDays": family.leaf_max_validity_days,
            "familyVersion": family.version, "rootNotBefore": instant(root.certified.not_before),
            "rootNotAfter": instant(root.certified.not_after), "rootRetiredAt": instant(root.retired_at),
            "rootRevokedAt": instant(root.revoked_at),
        }

    def setup_record(self, family: Family) -> dict:
        root, intermediate = family.root, family.intermediates[0]
        return {
            "scope": family.scope_record(), "rootId": root.id, "familyStatus": family.status,
            "setupState": family.setup_state, "rootCertificatePem": root.certified.cert_pem,
            "intermediateCertificatePem": intermediate.certified.cert_pem,
            "rootPrivateKeyPem": root.certified.key_pem, "rootFingerprintSha256": root.certified.fingerprint,
            "intermediateFingerprintSha256": intermediate.certified.fingerprint,
            "rootNotBefore": instant(root.certified.not_before), "rootNotAfter": instant(root.certified.not_after),
            "intermediateNotBefore": instant(intermediate.certified.not_before),
            "intermediateNotAfter": instant(intermediate.certified.not_after), "familyVersion": family.version,
            "rootVersion": root.version, "intermediateVersion": intermediate.version,
            "leafIssuanceReady": family.leaf_issuance_ready,
        }

    def end_root(self, team: str, environment: str, expected_version, expected_family_version, reason,
                 revoke: bool, correlation_id: str | None = None) -> Family:
        family = self.require_family(team, environment)
        root = family.root
        if root.status == "REVOKED" or (not revoke and root.status != "ACTIVE"):
            raise Refusal(409, "ROOT_NOT_ACTIVE", "The application root is not active.")
        if expected_version != root.version or expected_family_version != family.version:
            raise conflict()
        moment = now()
        if revoke:
            root.revoked_at, root.revoke_reason = moment, reason
            for intermediate in family.intermediates:
                self._end_intermediate(intermediate, reason, revoke=True, moment=moment)
            for leaf in family.leaves:
                self._revoke_leaf(leaf, reason, moment)
        else:
            root.retired_at, root.retire_reason = moment, reason
        root.version += 1
        family.status = "RETIRED"
        family.version += 1
        self.add_audit_event("ROOT_CERTIFICATE_REVOKED" if revoke else "ROOT_CERTIFICATE_RETIRED", team,
                             environment, "ROOT_CERTIFICATE", root.id, root.certified.subject_dn,
                             correlation_id=correlation_id, reason=reason)
        return family

    def create_intermediate_request(self, team: str, environment: str, name: str, algorithm: str,
                                    subject_dn: str) -> IntermediateRequest:
        family = self.require_family(team, environment)
        if family.closed:
            raise Refusal(409, "PKI_FAMILY_NOT_READY", "The PKI family of this scope is closed.")
        key = certs.generate_key(algorithm)
        csr = certs.make_csr(key, subject_dn)
        request = IntermediateRequest(name=name, algorithm=algorithm, subject_dn=subject_dn, key=key,
                                      csr_pem=certs.csr_pem(csr), environment=environment)
        family.requests.append(request)
        self.add_audit_event("INTERMEDIATE_REQUEST_CREATED", team, environment, "INTERMEDIATE_REQUEST", request.id,
                             name)
        return request

    def provisioning_record(self, family: Family, request: IntermediateRequest) -> dict:
        return {
            "requestId": request.id, "teamCode": family.team, "environment": family.environment,
            "name": request.name, "algorithm": request.algorithm, "status": request.status,
            "csrPem": request.csr_pem, "createdAtUtc": instant(request.created_at),
            "expiresAtUtc": instant(request.expires_at), "version": request.version,
            "familyVersion": family.version,
        }

    def find_request(self, request_id: str) -> tuple[Family, IntermediateRequest]:
        for history in self.families.values():
            for family in history:
                for request in family.requests:
                    if request.id == request_id:
                        return family, request
        raise Refusal(404, "INTERMEDIATE_REQUEST_NOT_FOUND", "No such intermediate request.")

    def import_signed_intermediate(self, family: Family, request: IntermediateRequest, certificate_pem: str,
                                   expected_request_version, expected_active_version,
                                   expected_family_version) -> Intermediate:
        if request.status != "PENDING":
            raise Refusal(409, "INTERMEDIATE_REQUEST_NOT_PENDING", "The intermediate request is not pending.")
        if family.status != "READY" or family.closed:
            raise Refusal(409, "PKI_FAMILY_NOT_READY", "The PKI family of this scope is not ready.")
        def invalid(message: str) -> Refusal:
            return Refusal(400, "INVALID_INTERMEDIATE_CERTIFICATE", message)

        try:
            cert = certs.load_certificates(certificate_pem or "")[0]
        except (IndexError, ValueError):
            raise invalid("The signed intermediate is not a PEM certificate.")
        if not certs.same_public_key(cert.public_key(), request.key.public_key()):
            raise invalid("The certificate does not certify the request's key.")
        if not certs.is_signed_by(cert, family.root.certified.certificate):
            raise invalid("The certificate was not signed by the root.")
        active = family.active_intermediate
        if (expected_request_version != request.version or expected_family_version != family.version
                or expected_active_version != (active.version if active else None)):
            raise conflict()
        if active:
            self._end_intermediate(active, "superseded", revoke=False, moment=now())
        certified = certs.CertifiedKey(cert, request.key, [family.root.certified.certificate])
        intermediate = Intermediate(request.name, certified, request_id=request.id)
        family.intermediates.append(intermediate)
        request.status = "COMPLETED"
        request.version += 1
        family.version += 1
        self.add_audit_event("INTERMEDIATE_CERTIFICATE_IMPORTED", family.team, family.environment,
                             "INTERMEDIATE_CERTIFICATE", intermediate.id, intermediate.name)
        return intermediate

    def import_record(self, family: Family, request: IntermediateRequest, intermediate: Intermediate) -> dict:
        return {
            "requestId": request.id, "intermediateId": intermediate.id, "status": intermediate.status,
            "activatedAtUtc": instant(intermediate.activated_at),
            "fingerprintSha256": intermediate.certified.fingerprint, "requestVersion": request.version,
            "intermediateVersion": intermediate.version, "familyVersion": family.version,
        }

    def find_intermediate(self, team: str, environment: str, intermediate_id: str) -> tuple[Family, Intermediate]:
        for family in self.all_families(team, environment):
            for intermediate in family.intermediates:
                if intermediate.id == intermediate_id:
                    return family, intermediate
        raise Refusal(404, "INTERMEDIATE_NOT_FOUND", "No such intermediate in this scope.")

    def end_intermediate(self, family: Family, intermediate: Intermediate, expected_version,
                         expected_family_version, reason, revoke: bool, correlation_id: str | None = None) -> None:
        if intermediate.status == "REVOKED" or (not revoke and intermediate.status != "ACTIVE"):
            raise Refusal(409, "INTERMEDIATE_NOT_ACTIVE", "The intermediate is not active.")
        if expected_version != intermediate.version or expected_family_version != family.version:
            raise conflict()
        moment = now()
        self._end_intermediate(intermediate, reason, revoke, moment)
        if revoke:
            for leaf in family.leaves:
                if leaf.intermediate_id == intermediate.id:
                    self._revoke_leaf(leaf, reason, moment)
        family.version += 1
        self.add_audit_event("INTERMEDIATE_CERTIFICATE_REVOKED" if revoke else "INTERMEDIATE_CERTIFICATE_RETIRED",
                             family.team, family.environment, "INTERMEDIATE_CERTIFICATE", intermediate.id,
                             intermediate.name, correlation_id=correlation_id, reason=reason)

    @staticmethod
    def _end_intermediate(intermediate: Intermediate, reason, revoke: bool, moment) -> None:
        if intermediate.status in ("RETIRED", "REVOKED") and not revoke:
            return
        if revoke and intermediate.status != "REVOKED":
            intermediate.status, intermediate.revoked_at, intermediate.revoke_reason = "REVOKED", moment, reason
            intermediate.version += 1
        elif not revoke:
            intermediate.status, intermediate.retired_at, intermediate.retire_reason = "RETIRED", moment, reason
            intermediate.version += 1

    def end_intermediate_record(self, family: Family, intermediate: Intermediate, revoke: bool) -> dict:
        moment_key, moment = ("revokedAt", intermediate.revoked_at) if revoke else \
            ("retiredAt", intermediate.retired_at)
        return {"intermediateId": intermediate.id, "status": intermediate.status, moment_key: instant(moment),
                "version": intermediate.version, "familyVersion": family.version}

    # leaves -----------------------------------------------------------------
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

    # audit ------------------------------------------------------------------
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


def _rdn(value: str) -> str:
    """Escapes an attribute value for RFC 4514 text."""
    escaped = re.sub(r'([,+"\\<>;=])', r"\\\1", value)
    if escaped.startswith((" ", "#")):
        escaped = "\\" + escaped
    if escaped.endswith(" "):
        escaped = escaped[:-1] + "\\ "
    return escaped
