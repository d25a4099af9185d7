#pragma once

#include <optional>
#include <vector>

#include "cert/api/audit/CertificateAuditEntry.h"

namespace keldrow::cert::api::audit {

// The audit history of one resource. Part of the shared contract; no operation
// of the client sends or receives it.
struct CertificateAuditHistoryResponse {
    std::optional<util::Uuid> resourceId;
    std::optional<CertificateAuditResourceType> resourceType;
    std::optional<std::vector<CertificateAuditEntry>> items;  // required
    bool truncated = false;                                   // the server cut the list short

    // Refuses an absent list with NullArgumentError.
    void validate() const;

    bool operator==(const CertificateAuditHistoryResponse&) const = default;
};
KELDROW_RECORD(CertificateAuditHistoryResponse, resourceId, resourceType, items, truncated)

}  // namespace keldrow::cert::api::audit
