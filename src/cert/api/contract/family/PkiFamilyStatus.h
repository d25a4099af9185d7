#pragma once

#include "util/Record.h"

namespace keldrow::cert::api::contract::family {

// The lifecycle state of a scope's server-managed PKI family. Only READY is acted
// upon: offline signing and activation of an Intermediate require it.
enum class PkiFamilyStatus { NOT_CONFIGURED, PROVISIONING, READY, DEGRADED, FAILED, RETIRED };
KELDROW_ENUM(PkiFamilyStatus, NOT_CONFIGURED, PROVISIONING, READY, DEGRADED, FAILED, RETIRED)

}  // namespace keldrow::cert::api::contract::family
