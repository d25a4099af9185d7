"""Users and their sessions: accounts, one-time credentials, password
changes, sign-in, refresh and revocation."""

from __future__ import annotations

import datetime
import secrets
from dataclasses import dataclass, field

from .world import Refusal, instant, new_id, now

PERMISSIONS = {
    "role_admin": ["USER_READ", "USER_CREATE", "USER_WRITE", "CA_READ", "CA_ADMIN", "CERT_READ", "CERT_ISSUE",
                   "CERT_REVOKE", "AUDIT_READ"],
    "role_operator": ["USER_READ", "USER_CREATE", "CA_READ", "CERT_READ", "CERT_ISSUE", "AUDIT_READ"],
    "role_viewer": ["CA_READ", "CERT_READ", "AUDIT_READ"],
}
BUILT_IN_ROLE_CODES = tuple(PERMISSIONS)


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



class Accounts:
    """The users and sessions part of the state (`self.users`, `self.sessions`;
    `self.tokens` signs the access tokens)."""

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
