#pragma once

#include "util/Record.h"

namespace keldrow::cert::api::contract::leaf {

// The state of a leaf. Typed only in the revoke answer; listings carry it as
// text, which the commands compare with these names ignoring case.
enum class LeafStatus { ACTIVE, EXPIRED, REVOKED };
KELDROW_ENUM(LeafStatus, ACTIVE, EXPIRED, REVOKED)

}  // namespace keldrow::cert::api::contract::leaf
