#pragma once

#include "util/Record.h"

namespace keldrow::cli::model::ca {

// How a local root CA came into the store; the catalog holds the constant name.
enum class LocalCaProvenance {
    // Generated on this machine by `ca root create`.
    LOCAL_CREATED,
    // Taken from a certificate file and a key file by `ca root import`.
    LOCAL_IMPORTED,
};
KELDROW_ENUM(LocalCaProvenance, LOCAL_CREATED, LOCAL_IMPORTED)

}  // namespace keldrow::cli::model::ca
