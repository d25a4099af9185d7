#pragma once

#include "util/Record.h"

namespace keldrow::cert::api::contract::intermediate {

// The states of an Intermediate. Only the retire and revoke answers carry it
// typed; other records hold their state as text. "NOT_CONFIGURED" is not one of
// them: the client makes that text up for a scope without a PKI family.
enum class IntermediateStatus { PENDING, ACTIVE, RETIRED, REVOKED, EXPIRED };
KELDROW_ENUM(IntermediateStatus, PENDING, ACTIVE, RETIRED, REVOKED, EXPIRED)

}  // namespace keldrow::cert::api::contract::intermediate
