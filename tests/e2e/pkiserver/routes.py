"""The server API: one table from (method, path pattern) to the handler of the
endpoint's default answer. Handlers read the request through a `Context`,
change the `PkiState` and return a `Reply`; a `Refusal` becomes the refusal
body {"code", "message"}."""

from __future__ import annotations

import functools
import json
import re
import uuid
from dataclasses import dataclass, field
from typing import Callable
from urllib.parse import parse_qs, unquote_plus

from . import certs
from .state import (BUILT_IN_ROLE_CODES, CLIENT_ID, DEVICE_GRANT_TYPE, Refusal, Session, User, conflict, instant,
                    normalize_scope, scope_record)

PEM_TYPE = "application/x-pem-file"
OUTPUT_PROFILES = ("BOTH", "PKCS12_ONLY", "PEM_ONLY")
OAUTH_DESCRIPTIONS = {
    "authorization_pending": "The user has not yet approved the device.",
    "slow_down": "Poll less often.",
    "access_denied": "The user denied the request.",
    "expired_token": "The device code has expired.",
    "device_flow_superseded": "A newer authentication replaced this device request.",
    "invalid_grant": "Unknown or used device code.",
    "invalid_client": "Unknown client.",
    "unsupported_grant_type": "Only the device code grant is supported.",
    "invalid_request": "The request is not a form post.",
}


@dataclass
class Reply:
    status: int = 200
    body: object = None  # dict/list as JSON, bytes raw, str as text, None: no body
    content_type: str | None = None
    headers: dict = field(default_factory=dict)


def encode_refusal(code: str, message: str) -> bytes:
    return json.dumps({"code": code, "message": message}).encode("utf-8")


@dataclass
class Route:
    method: str
    pattern: str
    handler: Callable | None
    auth: bool = True  # a valid bearer token is required
    permission: str | None = None
    password_change_session: bool = False  # a session that must first change its password may call it

    def __post_init__(self):
        pieces = re.split(r"\{(\w+)\}", self.pattern)
        regex = "".join(re.escape(piece) if i % 2 == 0 else f"(?P<{piece}>[^/]+)" for i, piece in enumerate(pieces))
        self.regex = re.compile(f"^{regex}$")

    def match(self, path: str) -> dict[str, str] | None:
        found = self.regex.match(path)
        return {k: unquote_plus(v) for k, v in found.groupdict().items()} if found else None


class Context:
    """What a handler needs: the request, its path parameters, the state and the
    signed-in user (for routes that require a token)."""

    def __init__(self, server, request, params: dict[str, str]):
        self.server = server
        self.state = server.state
        self.request = request
        self.params = params
        self.session: Session | None = None
        self.user: User | None = None

    def _content_type(self) -> str:
        return (self.request.header("Content-Type") or "").split(";")[0].strip().lower()

    def json(self) -> dict:
        if self._content_type() != "application/json":
            raise Refusal(415, "UNSUPPORTED_MEDIA_TYPE", "The request body must be application/json.")
        try:
            value = json.loads(self.request.body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise Refusal(400, "MALFORMED_REQUEST", "The request body is not valid JSON.")
        if not isinstance(value, dict):
            raise Refusal(400, "MALFORMED_REQUEST", "The request body must be a JSON object.")
        return value

    def form(self) -> dict[str, str] | None:
        if self._content_type() != "application/x-www-form-urlencoded":
            return None
        return {k: v[0] for k, v in parse_qs(self.request.body.decode("utf-8"), keep_blank_values=True).items()}

    def query(self, name: str, default: str | None = None) -> str | None:
        return self.request.query_params.get(name, default)

    def scope(self) -> tuple[str, str]:
        return normalize_scope(self.query("teamCode"), self.query("environment"))

    def uuid_param(self, name: str) -> str:
        try:
            return str(uuid.UUID(self.params[name]))
        except ValueError:
            raise Refusal(400, "INVALID_IDENTIFIER", f"{name} must be a UUID.")

    @property
    def base_url(self) -> str:
        return self.server.base_url


def _text(body: dict, name: str, *, required: bool = True, limit: int | None = None) -> str | None:
    value = body.get(name)
    if value is not None and not isinstance(value, str):
        raise Refusal(400, "VALIDATION_FAILED", f"{name} must be text")
    if required and (value is None or not value.strip()):
        raise Refusal(400, "VALIDATION_FAILED", f"{name} is required")
    if value is not None and limit is not None and len(value) > limit:
        raise Refusal(400, "VALIDATION_FAILED", f"{name} must be at most {limit} characters")
    return value


def _pem(text: str) -> Reply:
    return Reply(200, text.encode("ascii"), PEM_TYPE)


# --- OAuth device authorization ---------------------------------------------

def _oauth_error(code: str) -> Reply:
    return Reply(401 if code == "invalid_client" else 400,
                 {"error": code, "errorDescription": OAUTH_DESCRIPTIONS.get(code, code)})


def device_authorization(ctx: Context) -> Reply:
    form = ctx.form()
    if form is None:
        raise Refusal(415, "UNSUPPORTED_MEDIA_TYPE", "The request body must be form-encoded.")
    client_id = form.get("client_id", "")
    if not client_id:
        raise Refusal(400, "INVALID_REQUEST", "client_id is required")
    if client_id != CLIENT_ID:
        raise Refusal(401, "INVALID_CLIENT", "Unknown OAuth client.")
    authorization = ctx.state.start_device_authorization(client_id, form.get("scope", ""), ctx.base_url)
    return Reply(200, authorization.start_record(ctx.state.device.expires_in))


def device_token(ctx: Context) -> Reply:
    form = ctx.form()
    if form is None:
        return _oauth_error("invalid_request")
    if form.get("grant_type") != DEVICE_GRANT_TYPE:
        return _oauth_error("unsupported_grant_type")
    outcome = ctx.state.poll_device(form.get("device_code", ""), form.get("client_id", ""))
    if isinstance(outcome, Session):
        return Reply(200, outcome.token_record())
    return _oauth_error(outcome)


# --- authentication -----------------------------------------------------------

def login(ctx: Context) -> Reply:
    body = ctx.json()
    username, password = _text(body, "username"), _text(body, "password")
    _text(body, "channel")
    user = next((u for u in ctx.state.users.values() if u.username == username), None)
    if user is None or user.password is None or user.password != password:
        raise Refusal(401, "INVALID_CREDENTIALS", "Invalid username or password.")
    if user.status != "ACTIVE":
        raise Refusal(403, "ACCOUNT_DISABLED", "The account is disabled.")
    if user.credential_state == "ONE_TIME_ISSUED" and user.credential_expired():
        raise Refusal(401, "CREDENTIAL_EXPIRED", "The one-time credential has expired.")
    return Reply(200, ctx.state.sign_in(user).token_record())


def refresh(ctx: Context) -> Reply:
    session = ctx.state.refresh(_text(ctx.json(), "refreshToken"))
    if session is None:
        raise Refusal(401, "INVALID_REFRESH_TOKEN", "The refresh token is invalid or expired.")
    return Reply(200, session.token_record())


def logout(ctx: Context) -> Reply:
    ctx.state.revoke_sessions(refresh_token=_text(ctx.json(), "refreshToken"))
    return Reply(204)


def logout_all(ctx: Context) -> Reply:
    ctx.state.revoke_sessions(user_id=ctx.user.id)
    return Reply(204)


def ping(ctx: Context) -> Reply:
    return Reply(200, {"message": ctx.state.ping_message})


def current_user(ctx: Context) -> Reply:
    return Reply(200, ctx.user.current_user_record())


def public_key(ctx: Context) -> Reply:
    tokens = ctx.state.tokens
    return Reply(200, {"algorithm": "EdDSA", "publicKeyPem": tokens.public_key_pem, "issuer": tokens.issuer,
                       "audience": tokens.audience_text})


def change_password(ctx: Context) -> Reply:
    body = ctx.json()
    if body.get("userId") != ctx.user.id:
        raise Refusal(403, "ACCESS_DENIED", "A password can only be changed by its own account.")
    current, new = _text(body, "currentPassword"), _text(body, "newPassword")
    if current != ctx.user.password:
        raise Refusal(400, "INVALID_CURRENT_PASSWORD", "The current password is wrong.")
    if len(new) < 12 or new == current:
        raise Refusal(400, "PASSWORD_POLICY_VIOLATION",
                      "The new password must have at least 12 characters and differ from the current one.")
    ctx.state.change_password(ctx.user, new)
    return Reply(204)


# --- users ----------------------------------------------------------------------

def _mutable_user(ctx: Context, user: User) -> User:
    if user.protected:
        raise Refusal(403, "PROTECTED_ACCOUNT", "The configured bootstrap administrator is protected from mutation.")
    return user


def _user_by_id(ctx: Context) -> User:
    user = ctx.state.users.get(ctx.uuid_param("userId"))
    if user is None:
        raise Refusal(404, "USER_NOT_FOUND", "No such user.")
    return user


def _user_by_name(ctx: Context) -> User:
    user = next((u for u in ctx.state.users.values() if u.username == ctx.params["username"]), None)
    if user is None:
        raise Refusal(404, "USER_NOT_FOUND", "No such user.")
    return user


def _role(body: dict) -> str:
    code = _text(body, "roleCode")
    if code not in BUILT_IN_ROLE_CODES:
        raise Refusal(400, "UNKNOWN_ROLE", f"Unknown role code: {code}")
    return code


def list_users(ctx: Context) -> Reply:
    return Reply(200, [u.account_record() for u in ctx.state.users.values()])


def create_user(ctx: Context) -> Reply:
    body = ctx.json()
    username = _text(body, "username", limit=64).strip()
    role = _role(body)
    if any(u.username.lower() == username.lower() for u in ctx.state.users.values()):
        raise Refusal(409, "USERNAME_TAKEN", "A user with this username already exists.")
    user = ctx.state.add_user(username, roles=[role], display_name=_text(body, "displayName", required=False),
                              email=_text(body, "email", required=False))
    credential = ctx.state.issue_one_time_credential(user)
    return Reply(201, user.one_time_credential_record(credential))


def update_user(ctx: Context) -> Reply:
    user = _mutable_user(ctx, _user_by_id(ctx))
    body = ctx.json()
    if body.get("expectedVersion") != user.version:
        raise conflict()
    status = _text(body, "status")
    if status not in ("ACTIVE", "DISABLED"):
        raise Refusal(400, "VALIDATION_FAILED", "status must be ACTIVE or DISABLED")
    user.display_name = _text(body, "displayName", required=False) or user.display_name
    user.email = _text(body, "email", required=False) or user.email
    user.status = status
    user.touch()
    if status == "DISABLED":
        ctx.state.revoke_sessions(user_id=user.id)
    return Reply(200, user.account_record())


def delete_user(ctx: Context) -> Reply:
    user = _mutable_user(ctx, _user_by_id(ctx))
    body = ctx.json()
    if body.get("expectedVersion") != user.version:
        raise conflict()
    _text(body, "reason", limit=300)
    del ctx.state.users[user.id]
    ctx.state.revoke_sessions(user_id=user.id)
    return Reply(204)


def assign_role(ctx: Context) -> Reply:
    user = _mutable_user(ctx, _user_by_id(ctx))
    user.role_codes = [_role(ctx.json())]
    user.touch()
    return Reply(200, user.account_record())


def credential_state(ctx: Context) -> Reply:
    return Reply(200, _user_by_name(ctx).credential_state_record())


def reset_credential(ctx: Context) -> Reply:
    user = _mutable_user(ctx, _user_by_name(ctx))
    credential = ctx.state.issue_one_time_credential(user)
    user.touch()
    ctx.state.revoke_sessions(user_id=user.id)
    return Reply(200, user.one_time_credential_record(credential))


# --- application root -----------------------------------------------------------

def _body_scope(body: dict) -> tuple[str, str]:
    scope = body.get("scope") or {}
    if not isinstance(scope, dict):
        raise Refusal(400, "VALIDATION_FAILED", "scope must be an object")
    return normalize_scope(scope.get("team"), scope.get("environment"))


def ca_status(ctx: Context) -> Reply:
    return Reply(200, ctx.state.status_record(*ctx.scope()))


def setup_root(ctx: Context) -> Reply:
    body = ctx.json()
    team, environment = _body_scope(body)
    common_name = _text(body, "commonName", limit=200).strip()
    family = ctx.state.start_root_setup(team, environment, common_name,
                                        (_text(body, "organization", required=False) or "").strip(),
                                        (_text(body, "organizationalUnit", required=False) or "").strip())
    return Reply(200, ctx.state.setup_record(family))


def complete_root(ctx: Context) -> Reply:
    body = ctx.json()
    team, environment = _body_scope(body)
    ctx.state.complete_root_setup(team, environment, body.get("expectedVersion"),
                                  body.get("encryptedRootKeyExportAcknowledged") is True)
    return Reply(200, ctx.state.status_record(team, environment))


def get_root(ctx: Context) -> Reply:
    return Reply(200, ctx.state.require_family(*ctx.scope()).root_record())


def root_certificate(ctx: Context) -> Reply:
    return _pem(ctx.state.require_family(*ctx.scope()).root.certified.cert_pem)


def end_root(ctx: Context, revoke: bool) -> Reply:
    body = ctx.json()
    team, environment = _body_scope(body)
    reason = _text(body, "reason", required=False, limit=256)
    family = ctx.state.end_root(team, environment, body.get("expectedVersion"), body.get("expectedFamilyVersion"),
                                reason, revoke, ctx.request.correlation_id)
    root = family.root
    moment = ("revokedAt", instant(root.revoked_at)) if revoke else ("retiredAt", instant(root.retired_at))
    return Reply(200, {"rootId": root.id, "familyStatus": family.status, moment[0]: moment[1],
                       "rootVersion": root.version, "familyVersion": family.version})


def inventory(ctx: Context) -> Reply:
    team, environment = ctx.scope()
    items = [item for family in ctx.state.all_families(team, environment) for item in family.inventory_items()]
    return Reply(200, {"scope": scope_record(team, environment), "items": items})


# --- intermediates --------------------------------------------------------------

def create_intermediate_request(ctx: Context) -> Reply:
    body = ctx.json()
    team, environment = normalize_scope(_text(body, "teamCode"), _text(body, "environment", required=False))
    name, algorithm = _text(body, "name", limit=128), _text(body, "algorithm")
    subject_dn = _text(body, "subjectDn")
    if algorithm not in certs.ALGORITHMS:
        raise Refusal(400, "UNSUPPORTED_ALGORITHM", f"Unsupported key algorithm: {algorithm}")
    try:
        certs.parse_name(subject_dn)
    except ValueError:
        raise Refusal(400, "INVALID_SUBJECT_DN", "subjectDn is not a distinguished name.")
    request = ctx.state.create_intermediate_request(team, environment, name, algorithm, subject_dn)
    return Reply(201, ctx.state.provisioning_record(ctx.state.family(team, environment), request))


def pending_requests(ctx: Context) -> Reply:
    family = ctx.state.family(*ctx.scope())
    name = ctx.query("name")
    items = [r.summary_record() for r in (family.requests if family else [])
             if r.status == "PENDING" and (not name or r.name == name)]
    return Reply(200, {"items": items})


def _import(ctx: Context, family, request) -> Reply:
    body = ctx.json()
    intermediate = ctx.state.import_signed_intermediate(
        family, request, _text(body, "intermediateCertPem"), body.get("expectedRequestVersion"),
        body.get("expectedActiveVersion"), body.get("expectedFamilyVersion"))
    return Reply(200, ctx.state.import_record(family, request, intermediate))


def import_signed(ctx: Context) -> Reply:
    return _import(ctx, *ctx.state.find_request(ctx.params["requestId"]))


def import_signed_by_name(ctx: Context) -> Reply:
    family = ctx.state.require_family(*ctx.scope())
    request = next((r for r in family.requests if r.name == ctx.params["name"] and r.status == "PENDING"), None)
    if request is None:
        raise Refusal(404, "INTERMEDIATE_REQUEST_NOT_FOUND", "No pending intermediate request has this name.")
    return _import(ctx, family, request)


def current_intermediate(ctx: Context) -> Reply:
    return Reply(200, ctx.state.require_family(*ctx.scope()).current_intermediate_record())


def intermediate_history(ctx: Context) -> Reply:
    team, environment = ctx.scope()
    items = [i.history_record(family.leaves) for family in ctx.state.all_families(team, environment)
             for i in family.intermediates]
    return Reply(200, {"teamCode": team, "environment": environment, "items": items})


def intermediate_material(ctx: Context, kind: str) -> Reply:
    family = ctx.state.require_family(*ctx.scope())
    active = family.active_intermediate
    if active is None:
        raise Refusal(404, "INTERMEDIATE_NOT_FOUND", "The scope has no active intermediate.")
    return _pem(active.certified.cert_pem if kind == "certificate" else active.certified.chain_pem)


def end_intermediate(ctx: Context, revoke: bool) -> Reply:
    team, environment = ctx.scope()
    family, intermediate = ctx.state.find_intermediate(team, environment, ctx.uuid_param("intermediateId"))
    body = ctx.json()
    ctx.state.end_intermediate(family, intermediate, body.get("expectedVersion"),
                               body.get("expectedFamilyVersion"), _text(body, "reason", required=False, limit=256),
                               revoke, ctx.request.correlation_id)
    return Reply(200, ctx.state.end_intermediate_record(family, intermediate, revoke))


# --- leaves and audit -------------------------------------------------------------

def _output_profile(body: dict) -> tuple[str, str | None]:
    profile = _text(body, "outputProfile")
    if profile not in OUTPUT_PROFILES:
        raise Refusal(400, "VALIDATION_FAILED", "outputProfile must be BOTH, PKCS12_ONLY or PEM_ONLY")
    password = _text(body, "pkcs12Password", required=profile != "PEM_ONLY", limit=256)
    return profile, password


def _archive(leaf, profile: str, password: str | None) -> bytes:
    return certs.leaf_artifact_archive(leaf.issuance_id, leaf.name, leaf.certified, profile, password)


def list_leaves(ctx: Context) -> Reply:
    team, environment = ctx.scope()
    items = [leaf.summary_record() for leaf in ctx.state.leaves(team, environment)]
    return Reply(200, {"teamCode": team, "environment": environment, "items": items})


def generate_leaf(ctx: Context) -> Reply:
    body = ctx.json()
    team, environment = normalize_scope(_text(body, "teamCode"), _text(body, "environment", required=False))
    name = _text(body, "name", limit=256)
    sans = body.get("sans")
    if not isinstance(sans, list) or not sans:
        raise Refusal(400, "VALIDATION_FAILED", "sans must not be empty")
    pairs = []
    for san in sans:
        if not isinstance(san, dict) or san.get("type") not in ("DNS", "IP") or not _text(san, "value").strip():
            raise Refusal(400, "VALIDATION_FAILED", "Each SAN needs a type of DNS or IP and a value.")
        pairs.append((san["type"], san["value"]))
    algorithm = _text(body, "algorithm")
    if algorithm not in certs.ALGORITHMS:
        raise Refusal(400, "UNSUPPORTED_ALGORITHM", f"Unsupported key algorithm: {algorithm}")
    days = body.get("validityDays")
    family = ctx.state.family(team, environment)
    limit = family.leaf_max_validity_days if family else 90
    if not isinstance(days, int) or not 1 <= days <= limit:
        raise Refusal(400, "VALIDATION_FAILED", f"validityDays must be between 1 and {limit}")
    profile, password = _output_profile(body)
    if body.get("keyMode") != "GENERATE":
        raise Refusal(400, "UNSUPPORTED_KEY_MODE", "Only server-generated keys are supported.")
    leaf = ctx.state.issue_leaf(team, environment, name=name, common_name=body.get("commonName") or "",
                                sans=pairs, algorithm=algorithm, days=days, actor=ctx.user)
    return Reply(201, _archive(leaf, profile, password), "application/zip",
                 {"X-Keldrow-Issuance-Id": leaf.issuance_id})


def leaf_artifact(ctx: Context) -> Reply:
    _, leaf = ctx.state.find_leaf(ctx.uuid_param("issuanceId"))
    profile, password = _output_profile(ctx.json())
    if leaf.status == "REVOKED":
        raise Refusal(409, "LEAF_REVOKED", "The leaf certificate is revoked.")
    return Reply(200, _archive(leaf, profile, password), "application/zip")


def leaf_material(ctx: Context, kind: str) -> Reply:
    _, leaf = ctx.state.find_leaf(ctx.uuid_param("issuanceId"))
    return _pem(leaf.certified.cert_pem if kind == "certificate" else leaf.certified.chain_pem)


def revoke_leaf(ctx: Context) -> Reply:
    body = ctx.json()
    leaf = ctx.state.revoke_leaf(ctx.uuid_param("issuanceId"), body.get("expectedVersion"),
                                 _text(body, "reason", required=False, limit=256), actor=ctx.user,
                                 correlation_id=ctx.request.correlation_id)
    return Reply(200, {"issuanceId": leaf.issuance_id, "status": leaf.status, "revokedAt": instant(leaf.revoked_at),
                       "version": leaf.version})


def revocations(ctx: Context) -> Reply:
    team, environment = ctx.scope()
    try:
        limit = int(ctx.query("limit", "50"))
    except ValueError:
        limit = 0
    if not 1 <= limit <= 100:
        raise Refusal(400, "INVALID_LIMIT", "limit must be between 1 and 100")
    return Reply(200, [event.record() for event in ctx.state.revocation_events(team, environment, limit)])


P = functools.partial

ROUTES = [
    Route("POST", "/oauth/device_authorization", device_authorization, auth=False),
    Route("POST", "/oauth/token", device_token, auth=False),
    Route("POST", "/api/v1/auth/token", login, auth=False),
    Route("POST", "/api/v1/auth/refresh", refresh, auth=False),
    Route("POST", "/api/v1/auth/logout", logout, auth=False),
    Route("POST", "/api/v1/auth/logout-all", logout_all, password_change_session=True),
    Route("GET", "/api/v1/auth/ping", ping),
    Route("GET", "/api/v1/auth/me", current_user),
    Route("GET", "/api/v1/auth/public-key", public_key, auth=False),
    Route("POST", "/api/v1/auth/password/change", change_password, password_change_session=True),
    Route("GET", "/api/v1/users", list_users, permission="USER_READ"),
    Route("POST", "/api/v1/users", create_user, permission="USER_CREATE"),
    Route("PUT", "/api/v1/users/{userId}", update_user, permission="USER_WRITE"),
    Route("DELETE", "/api/v1/users/{userId}", delete_user, permission="USER_WRITE"),
    Route("PUT", "/api/v1/users/{userId}/role", assign_role, permission="USER_WRITE"),
    Route("GET", "/api/v1/users/{username}/credentials/state", credential_state, permission="USER_READ"),
    Route("POST", "/api/v1/users/{username}/credentials/reset", reset_credential, permission="USER_WRITE"),
    Route("GET", "/api/v1/cert/application-ca/status", ca_status, permission="CA_READ"),
    Route("POST", "/api/v1/cert/application-ca/setup", setup_root, permission="CA_ADMIN"),
    Route("POST", "/api/v1/cert/application-ca/complete", complete_root, permission="CA_ADMIN"),
    Route("GET", "/api/v1/cert/application-ca/root", get_root, permission="CA_READ"),
    Route("GET", "/api/v1/cert/application-ca/root/certificate", root_certificate, permission="CA_READ"),
    Route("POST", "/api/v1/cert/application-ca/root/retire", P(end_root, revoke=False), permission="CA_ADMIN"),
    Route("POST", "/api/v1/cert/application-ca/root/revoke", P(end_root, revoke=True), permission="CA_ADMIN"),
    Route("GET", "/api/v1/cert/inventory", inventory, permission="CA_READ"),
    Route("POST", "/api/v1/cert/intermediates/requests", create_intermediate_request, permission="CA_ADMIN"),
    Route("GET", "/api/v1/cert/intermediates/requests", pending_requests, permission="CA_READ"),
    Route("POST", "/api/v1/cert/intermediates/requests/{requestId}/signed", import_signed, permission="CA_ADMIN"),
    Route("POST", "/api/v1/cert/intermediates/by-name/{name}/signed", import_signed_by_name, permission="CA_ADMIN"),
    Route("GET", "/api/v1/cert/intermediates/current", current_intermediate, permission="CA_READ"),
    Route("GET", "/api/v1/cert/intermediates/history", intermediate_history, permission="CA_READ"),
    Route("GET", "/api/v1/cert/intermediates/current/certificate", P(intermediate_material, kind="certificate"),
          permission="CA_READ"),
    Route("GET", "/api/v1/cert/intermediates/current/chain", P(intermediate_material, kind="chain"),
          permission="CA_READ"),
    Route("POST", "/api/v1/cert/intermediates/{intermediateId}/retire", P(end_intermediate, revoke=False),
          permission="CA_ADMIN"),
    Route("POST", "/api/v1/cert/intermediates/{intermediateId}/revoke", P(end_intermediate, revoke=True),
          permission="CA_ADMIN"),
    Route("GET", "/api/v1/cert/leaves", list_leaves, permission="CERT_READ"),
    Route("POST", "/api/v1/cert/leaves/generate", generate_leaf, permission="CERT_ISSUE"),
    Route("POST", "/api/v1/cert/leaves/{issuanceId}/artifact", leaf_artifact, permission="CERT_ISSUE"),
    Route("GET", "/api/v1/cert/leaves/{issuanceId}/certificate", P(leaf_material, kind="certificate"),
          permission="CERT_READ"),
    Route("GET", "/api/v1/cert/leaves/{issuanceId}/chain", P(leaf_material, kind="chain"), permission="CERT_READ"),
    Route("POST", "/api/v1/cert/leaves/{issuanceId}/revoke", revoke_leaf, permission="CERT_REVOKE"),
    Route("GET", "/api/v1/cert/audit/revocations", revocations, permission="AUDIT_READ"),
]


def _authenticate(ctx: Context, route: Route) -> None:
    header = ctx.request.header("Authorization") or ""
    session = None
    if header.startswith("Bearer "):
        session = ctx.state.session_for_access_token(header[len("Bearer "):])
    if session is None or session.user_id not in ctx.state.users:
        raise Refusal(401, "UNAUTHORIZED", "A valid access token is required.")
    user = ctx.state.users[session.user_id]
    if user.status != "ACTIVE":
        raise Refusal(403, "ACCOUNT_DISABLED", "The account is disabled.")
    if session.password_change_required and not route.password_change_session:
        raise Refusal(403, "PASSWORD_CHANGE_REQUIRED", "The password must be changed first.")
    if route.permission and route.permission not in user.permissions:
        raise Refusal(403, "ACCESS_DENIED", "The account may not do this.")
    ctx.session, ctx.user = session, user


def dispatch(server, request) -> Reply:
    """The default answer to a request."""
    allowed = []
    for route in ROUTES:
        params = route.match(request.path)
        if params is None:
            continue
        if route.method != request.method:
            allowed.append(route.method)
            continue
        ctx = Context(server, request, params)
        try:
            if route.auth:
                _authenticate(ctx, route)
            return route.handler(ctx)
        except Refusal as refused:
            return Reply(refused.status, {"code": refused.code, "message": refused.message})
    if allowed:
        return Reply(405, {"code": "METHOD_NOT_ALLOWED", "message": f"Use {', '.join(allowed)}."},
                     headers={"Allow": ", ".join(allowed)})
    return Reply(404, {"code": "NOT_FOUND", "message": "No such endpoint."})
