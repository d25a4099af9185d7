/*
 * Describes one audit event as a plain value: three enumerations say what happened, to what kind
 * of resource and with what outcome, and the entry joins them with optional ids, times and texts.
 * Each type is followed by a macro call that repeats its members by name, so a member added to a
 * type must be added to that list too. CertificateAuditHistoryResponse holds these entries by
 * value.
 */
#pragma once

// The server's audit trail of a scope's certificates and keys. The client takes
// no decision on any of these enumerations; it only shows their names.

#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::cert::api::audit {

// Some refusals and failures are types of their own, such as LEAF_CERTIFICATE_REJECTED or
// KEY_CUSTODY_READ_FAILED, so an outcome can show here as well as in CertificateAuditResult.
enum class CertificateAuditEventType {
    APPLICATION_CA_GENERATED,
    ROOT_KEY_EXPORT_ACKNOWLEDGED,
    APPLICATION_CA_SETUP_COMPLETED,
    APPLICATION_CA_SETUP_REJECTED,
    ROOT_CERTIFICATE_CREATED,
    ROOT_CERTIFICATE_RETIRED,
    ROOT_CERTIFICATE_REVOKED,
    CERTIFICATE_MATERIAL_DOWNLOADED,
    PRIVATE_KEY_DOWNLOADED,
    LEAF_ARTIFACT_DOWNLOADED,
    INTERMEDIATE_REQUEST_CREATED,
    INTERMEDIATE_REQUEST_EXPIRED,
    INTERMEDIATE_REQUEST_REJECTED,
    INTERMEDIATE_CERTIFICATE_IMPORTED,
    INTERMEDIATE_CERTIFICATE_RETIRED,
    INTERMEDIATE_CERTIFICATE_REVOKED,
    INTERMEDIATE_CERTIFICATE_REJECTED,
    LEAF_CERTIFICATE_ISSUED,
    LEAF_CERTIFICATE_REVOKED,
    LEAF_CERTIFICATE_REJECTED,
    LEAF_ATTENTION_UPDATED,
    KEY_CUSTODY_STORED,
    KEY_CUSTODY_READ_FAILED,
    KEY_CUSTODY_REJECTED,
    CERTIFICATE_OPERATION_DENIED,
};
// A macro cannot look into the enum, so a constant left out of this list would be unknown to
// whatever the macro generates.
KELDROW_ENUM(CertificateAuditEventType, APPLICATION_CA_GENERATED, ROOT_KEY_EXPORT_ACKNOWLEDGED,
             APPLICATION_CA_SETUP_COMPLETED, APPLICATION_CA_SETUP_REJECTED, ROOT_CERTIFICATE_CREATED,
             ROOT_CERTIFICATE_RETIRED, ROOT_CERTIFICATE_REVOKED, CERTIFICATE_MATERIAL_DOWNLOADED,
             PRIVATE_KEY_DOWNLOADED, LEAF_ARTIFACT_DOWNLOADED, INTERMEDIATE_REQUEST_CREATED,
             INTERMEDIATE_REQUEST_EXPIRED, INTERMEDIATE_REQUEST_REJECTED, INTERMEDIATE_CERTIFICATE_IMPORTED,
             INTERMEDIATE_CERTIFICATE_RETIRED, INTERMEDIATE_CERTIFICATE_REVOKED,
             INTERMEDIATE_CERTIFICATE_REJECTED, LEAF_CERTIFICATE_ISSUED, LEAF_CERTIFICATE_REVOKED,
             LEAF_CERTIFICATE_REJECTED, LEAF_ATTENTION_UPDATED, KEY_CUSTODY_STORED, KEY_CUSTODY_READ_FAILED,
             KEY_CUSTODY_REJECTED, CERTIFICATE_OPERATION_DENIED)

// The kind of thing an event concerns.
enum class CertificateAuditResourceType {
    PKI_FAMILY,
    ROOT_CERTIFICATE,
    INTERMEDIATE_REQUEST,
    INTERMEDIATE_CERTIFICATE,
    LEAF_CERTIFICATE,
    LEAF_ISSUANCE,
    PRIVATE_KEY_CUSTODY,
};
KELDROW_ENUM(CertificateAuditResourceType, PKI_FAMILY, ROOT_CERTIFICATE, INTERMEDIATE_REQUEST,
             INTERMEDIATE_CERTIFICATE, LEAF_CERTIFICATE, LEAF_ISSUANCE, PRIVATE_KEY_CUSTODY)

// How the audited operation ended.
enum class CertificateAuditResult { SUCCESS, FAILURE, DENIED };
// DENIED is separate from FAILURE, so a test for operations that did not succeed has to cover
// both.
KELDROW_ENUM(CertificateAuditResult, SUCCESS, FAILURE, DENIED)

// One element of GET /api/v1/cert/audit/revocations (a JSON array of entries).
// Every field may be absent.
struct CertificateAuditEntry {
    std::optional<util::Uuid> eventId;
    std::optional<util::Instant> occurredAt;
    std::optional<std::string> teamCode;
    std::optional<std::string> environment;
    std::optional<util::Uuid> actorUserId;
    // This field, the result and the resource type are independent; nothing here checks that they
    // fit together, so a LEAF_CERTIFICATE_REVOKED event could name a ROOT_CERTIFICATE.
    std::optional<CertificateAuditEventType> eventType;
    std::optional<CertificateAuditResult> result;
    std::optional<CertificateAuditResourceType> resourceType;
    std::optional<util::Uuid> resourceId;
    std::optional<std::string> resourceKey;
    // Plain text and not an enumeration, so a code the client does not know is still kept. It is
    // separate from the reason below, and either may be present without the other.
    std::optional<std::string> reasonCode;
    std::optional<std::string> correlationId;
    std::optional<std::string> reason;  // the audit reason of a retire or revoke
    // Compares every field, the event id included. Two absent fields are equal, but an absent text
    // differs from an empty one. The defaulted comparison of CertificateAuditHistoryResponse
    // relies on this operator for its items.
    bool operator==(const CertificateAuditEntry&) const = default;
};
// Lists all thirteen fields in the order of their declaration.
KELDROW_RECORD(CertificateAuditEntry, eventId, occurredAt, teamCode, environment, actorUserId, eventType,
               result, resourceType, resourceId, resourceKey, reasonCode, correlationId, reason)

}  // namespace keldrow::cert::api::audit
