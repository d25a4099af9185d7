#pragma once

#include <map>
#include <optional>
#include <string>

#include "cert/api/contract/scope/PkiScope.h"
#include "client/tls/origin/TlsOrigin.h"

namespace keldrow::cli::service::ca {

// Where local CA material lives: the storage implementation, its base location
// (empty for the configured default), extra key=value settings, and the origin
// and scope whose CAs are meant.
class CaStorageRequest {
  public:
    // A blank implementation is "fs", any other is trimmed and lower-cased; an
    // absent location is "", any other is trimmed. Fails with NullArgumentError
    // "origin is required".
    CaStorageRequest(std::optional<std::string> storageImplementation,
                     std::optional<std::string> storageLocation,
                     std::map<std::string, std::string> storageParams,
                     std::optional<cert::api::contract::scope::PkiScope> scope,
                     std::optional<client::tls::origin::TlsOrigin> origin);

    const std::string& storageImplementation() const { return storageImplementation_; }
    const std::string& storageLocation() const { return storageLocation_; }
    const std::map<std::string, std::string>& storageParams() const { return storageParams_; }
    // Not checked here; the storage refuses a request without one.
    const std::optional<cert::api::contract::scope::PkiScope>& scope() const { return scope_; }
    const client::tls::origin::TlsOrigin& origin() const { return origin_; }

    // The scope, or ArgumentError "CA storage scope is required" when there is
    // none: no path can be formed without it.
    const cert::api::contract::scope::PkiScope& requireScope() const;

    bool operator==(const CaStorageRequest&) const = default;

    static constexpr std::string_view fileSystemImplementation = "fs";

  private:
    std::string storageImplementation_;
    std::string storageLocation_;
    std::map<std::string, std::string> storageParams_;
    std::optional<cert::api::contract::scope::PkiScope> scope_;
    client::tls::origin::TlsOrigin origin_;
};

}  // namespace keldrow::cli::service::ca
