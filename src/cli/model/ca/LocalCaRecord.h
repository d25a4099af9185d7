#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/model/ca/LocalCaProvenance.h"

namespace keldrow::cli::model::ca {

// The catalog entry of one local root CA. Only origin, scope and provenance are
// required; every other component may be absent in a hand-edited catalog, and
// the storage refuses such a record when it checks it.
class LocalCaRecord {
  public:
    // Fails with NullArgumentError "origin is required", ArgumentError "origin is
    // required" (blank origin), NullArgumentError "scope is required" or
    // "provenance is required", in that order.
    LocalCaRecord(std::optional<std::string> id, std::optional<std::string> name,
                  std::optional<std::string> origin,
                  std::optional<cert::api::contract::scope::PkiScope> scope,
                  std::optional<std::string> algorithm, std::optional<std::string> certificatePath,
                  std::optional<std::string> privateKeyPath, std::optional<std::string> subjectDn,
                  std::optional<std::string> fingerprintSha256, std::optional<std::string> createdAtUtc,
                  std::optional<std::string> passphraseVerifier, std::optional<LocalCaProvenance> provenance);

    const std::optional<std::string>& id() const { return id_; }
    const std::optional<std::string>& name() const { return name_; }
    // The canonical origin text (scheme://host:port).
    const std::string& origin() const { return origin_; }
    const cert::api::contract::scope::PkiScope& scope() const { return scope_; }
    // A key-algorithm code ("ecdsa-p256").
    const std::optional<std::string>& algorithm() const { return algorithm_; }
    const std::optional<std::string>& certificatePath() const { return certificatePath_; }
    const std::optional<std::string>& privateKeyPath() const { return privateKeyPath_; }
    // RFC 2253.
    const std::optional<std::string>& subjectDn() const { return subjectDn_; }
    // 64 lower-case hexadecimal digits.
    const std::optional<std::string>& fingerprintSha256() const { return fingerprintSha256_; }
    // An ISO-8601 instant in UTC.
    const std::optional<std::string>& createdAtUtc() const { return createdAtUtc_; }
    const std::optional<std::string>& passphraseVerifier() const { return passphraseVerifier_; }
    LocalCaProvenance provenance() const { return provenance_; }

    bool operator==(const LocalCaRecord&) const = default;

  private:
    std::optional<std::string> id_;
    std::optional<std::string> name_;
    std::string origin_;
    cert::api::contract::scope::PkiScope scope_;
    std::optional<std::string> algorithm_;
    std::optional<std::string> certificatePath_;
    std::optional<std::string> privateKeyPath_;
    std::optional<std::string> subjectDn_;
    std::optional<std::string> fingerprintSha256_;
    std::optional<std::string> createdAtUtc_;
    std::optional<std::string> passphraseVerifier_;
    LocalCaProvenance provenance_;
};

std::ostream& operator<<(std::ostream& out, const LocalCaRecord& record);

}  // namespace keldrow::cli::model::ca
