#pragma once

#include <optional>
#include <string>

#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::cli::service::ca {

// The directory name of a server origin in the local CA store and in the removal
// confirmations: the origin's storage key, 64 lower-case hex digits.
class CaOriginStorageKey {
  public:
    CaOriginStorageKey() = delete;

    // Fails with ArgumentError "CA storage origin is required" for no origin.
    static std::string directoryName(const std::optional<client::tls::origin::TlsOrigin>& origin);
};

}  // namespace keldrow::cli::service::ca
