#include "cert/api/audit/CertificateAuditHistoryResponse.h"

namespace keldrow::cert::api::audit {

void CertificateAuditHistoryResponse::validate() const {
    // An element cannot be absent here: the list holds entries by value and a null
    // one in a JSON answer is refused as it is read.
    if (!items) {
        throw util::NullArgumentError("items");
    }
}

}  // namespace keldrow::cert::api::audit
