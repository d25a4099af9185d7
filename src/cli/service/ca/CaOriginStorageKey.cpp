/*
 * Turns an optional server origin into its directory name, and refuses a missing origin rather
 * than choosing a default directory.
 */
#include "cli/service/ca/CaOriginStorageKey.h"

#include "util/Errors.h"

namespace keldrow::cli::service::ca {

std::string CaOriginStorageKey::directoryName(const std::optional<client::tls::origin::TlsOrigin>& origin) {
    if (!origin) {
        throw util::ArgumentError("CA storage origin is required");
    }
    return origin->storageKey();
}

}  // namespace keldrow::cli::service::ca
