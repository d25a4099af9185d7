#pragma once

#include "util/Record.h"

namespace keldrow::client::tls::profile {

// How the client trusts one https origin's server certificate.
enum class TlsTrustMode {
    SYSTEM,       // the platform's trust anchors
    TOFU,         // the leaf certificate pinned by its approved SHA-256 fingerprint
    TRUST_STORE,  // the certificates of an explicit public PEM trust store
};
KELDROW_ENUM(TlsTrustMode, SYSTEM, TOFU, TRUST_STORE)

}  // namespace keldrow::client::tls::profile
