/*
 * Checks inventory records field by field and throws ArgumentError at the first broken rule.
 * Presence is tested before any optional is dereferenced, so the order of the checks matters.
 */
#include "cert/api/contract/inventory/CaCertificateInventoryResponse.h"

#include <algorithm>

#include "cert/api/contract/FieldChecks.h"

namespace keldrow::cert::api::contract::inventory {

namespace {

void requireFingerprint(const std::optional<std::string>& value) {
    const auto isHex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    // The length is tested as well as the digits, since all_of alone would accept an empty string.
    if (!value || value->size() != 64 || !std::all_of(value->begin(), value->end(), isHex)) {
        throw util::ArgumentError("fingerprintSha256 must be a 64-character hexadecimal value");
    }
}

}  // namespace

void CaCertificateInventoryItem::validate() const {
    if (!certificateId || !role || !familyId || !status) {
        throw util::ArgumentError("certificateId, role, familyId, and status are required");
    }
    // Reading *role relies on the presence check above. An INTERMEDIATE item may lack rootId.
    if (!rootId && *role == CaCertificateInventoryRole::ROOT) {
        throw util::ArgumentError("rootId is required for a Root certificate");
    }
    if (!intermediateId && *role == CaCertificateInventoryRole::INTERMEDIATE) {
        throw util::ArgumentError("intermediateId is required for an Intermediate certificate");
    }
    requireText(subjectDn, "subjectDn");
    requireFingerprint(fingerprintSha256);
    if (version < 0) {
        throw util::ArgumentError("version must be non-negative");
    }
    // Equal bounds fail too. With either bound absent the order is not checked, so an open-ended
    // item passes.
    if (notBefore && notAfter && !(*notAfter > *notBefore)) {
        throw util::ArgumentError("notAfter must be after notBefore");
    }
}

// Tests presence only: an empty list passes, and the items' own validate is not called from here.
void CaCertificateInventoryResponse::validate() const {
    // Items hold their entries by value, so none can be absent; a null one in a
    // JSON answer is refused as it is read.
    if (!scope || !items) {
        throw util::ArgumentError("scope and items are required");
    }
}

}  // namespace keldrow::cert::api::contract::inventory
