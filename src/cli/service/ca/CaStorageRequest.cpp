/*
 * Turns the optional inputs of a CA storage request into one normalised form at construction, so
 * that later code can compare the implementation name exactly. A missing origin stops
 * construction, while a missing scope is accepted and fails only once requireScope is called.
 */
#include "cli/service/ca/CaStorageRequest.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

// Runs inside the initialiser list, so a missing origin throws before a request exists.
client::tls::origin::TlsOrigin requireOrigin(std::optional<client::tls::origin::TlsOrigin> origin) {
    if (!origin) {
        throw util::NullArgumentError("origin is required");
    }
    return std::move(*origin);
}

}  // namespace

// For example, " FS " is stored as "fs".
CaStorageRequest::CaStorageRequest(std::optional<std::string> storageImplementation,
                                   std::optional<std::string> storageLocation,
                                   std::map<std::string, std::string> storageParams,
                                   std::optional<cert::api::contract::scope::PkiScope> scope,
                                   std::optional<client::tls::origin::TlsOrigin> origin)
    : storageImplementation_(!storageImplementation || util::isBlank(*storageImplementation)
                                 ? std::string(fileSystemImplementation)
                                 : util::toLowerCase(util::trim(*storageImplementation))),
      storageLocation_(storageLocation ? util::trim(*storageLocation) : std::string()),
      storageParams_(std::move(storageParams)),
      scope_(std::move(scope)),
      origin_(requireOrigin(std::move(origin))) {}

// The reference points into this request and must not outlive it.
const cert::api::contract::scope::PkiScope& CaStorageRequest::requireScope() const {
    if (!scope_) {
        throw util::ArgumentError("CA storage scope is required");
    }
    return *scope_;
}

}  // namespace keldrow::cli::service::ca
