"""Certificate authorities per scope: the family with its root, intermediates
and pending intermediate requests, the root setup ceremony and the ends of
roots and intermediates."""

from __future__ import annotations

import datetime
import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from cryptography.hazmat.primitives import serialization

from . import certs
from .world import Refusal, conflict, instant, new_id, now, scope_record

if TYPE_CHECKING:
    from .leaves import Leaf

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


class CertificateAuthorities:
    """The CA part of the state (`self.families`); ending a CA revokes its leaves
    through `self._revoke_leaf`."""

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

        # Kept as text and judged by openssl: our cryptography cannot parse the
        # product identity extension that signed Intermediates carry.
        match = re.search(rb"-----BEGIN CERTIFICATE-----.+?-----END CERTIFICATE-----\n?",
                          (certificate_pem or "").encode("utf-8", "replace"), re.S)
        try:
            if match is None:
                raise ValueError("no PEM block")
            cert = certs.OpaqueCertificate.read(match.group(0))
        except ValueError:
            raise invalid("The signed intermediate is not a PEM certificate.")
        request_key = request.key.public_key().public_bytes(serialization.Encoding.DER,
                                                            serialization.PublicFormat.SubjectPublicKeyInfo)
        if cert.public_key_der != request_key:
            raise invalid("The certificate does not certify the request's key.")
        if not cert.signed_by(family.root.certified.certificate):
            raise invalid("The certificate was not signed by the root.")
        active = family.active_intermediate
        if (expected_request_version != request.version or expected_family_version != family.version
                or expected_active_version != (active.version if active else None)):
            raise conflict()
        if active:
            self._end_intermediate(active, "superseded", revoke=False, moment=now())
        certified = certs.OpaqueCertifiedKey(cert, request.key, [family.root.certified.certificate])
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


def _rdn(value: str) -> str:
    """Escapes an attribute value for RFC 4514 text."""
    escaped = re.sub(r'([,+"\\<>;=])', r"\\\1", value)
    if escaped.startswith((" ", "#")):
        escaped = "\\" + escaped
    if escaped.endswith(" "):
        escaped = escaped[:-1] + "\\ "
    return escaped
