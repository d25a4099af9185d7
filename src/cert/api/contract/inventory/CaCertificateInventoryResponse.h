#pragma once

// The server's list of a scope's root and intermediate CA certificates, past and
// present, against which `ca trust list` matches trust-store entries.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cert/api/contract/scope/PkiScope.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract::inventory {

enum class CaCertificateInventoryRole { ROOT, INTERMEDIATE };
KELDROW_ENUM(CaCertificateInventoryRole, ROOT, INTERMEDIATE)

// The certificate's lifecycle state on the server.
enum class CaCertificateInventoryStatus { ACTIVE, RETIRED, REVOKED, EXPIRED };
KELDROW_ENUM(CaCertificateInventoryStatus, ACTIVE, RETIRED, REVOKED, EXPIRED)

struct CaCertificateInventoryItem {
    std::optional<util::Uuid> certificateId;
    std::optional<CaCertificateInventoryRole> role;
    std::optional<util::Uuid> familyId;
    std::optional<util::Uuid> rootId;          // required for a ROOT item
    std::optional<util::Uuid> intermediateId;  // required for an INTERMEDIATE item
    std::optional<std::string> subjectDn;
    std::optional<std::string> fingerprintSha256;  // 64 hex digits, kept in the case received
    std::optional<CaCertificateInventoryStatus> status;
    std::optional<util::Instant> notBefore;
    std::optional<util::Instant> notAfter;
    std::int64_t version = 0;

    // Checks presence, the fingerprint's form, the version's sign and the order
    // of the validity bounds, stopping at the first failure (ArgumentError).
    void validate() const;

    bool operator==(const CaCertificateInventoryItem&) const = default;
};
KELDROW_RECORD(CaCertificateInventoryItem, certificateId, role, familyId, rootId, intermediateId, subjectDn,
               fingerprintSha256, status, notBefore, notAfter, version)

// GET /api/v1/cert/inventory. Items stay in the server's order.
struct CaCertificateInventoryResponse {
    std::optional<scope::PkiScope> scope;                          // required
    std::optional<std::vector<CaCertificateInventoryItem>> items;  // required, may be empty

    // Fails with ArgumentError "scope and items are required".
    void validate() const;

    bool operator==(const CaCertificateInventoryResponse&) const = default;
};
KELDROW_RECORD(CaCertificateInventoryResponse, scope, items)

}  // namespace keldrow::cert::api::contract::inventory
