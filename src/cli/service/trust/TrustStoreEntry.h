#pragma once

#include <string>

#include "util/Instant.h"

namespace keldrow::cli::service::trust {

// One certificate found in a trust store: the target id and the store it was
// found in, its name there, its subject (RFC 2253), its SHA-256 fingerprint, its
// validity and whether it carries the product identity extension. Values are
// kept as given; the fingerprint is not case-folded.
class TrustStoreEntry {
  public:
    // Refuses, in this order, a blank target ("target is required"), a blank
    // store ("store is required"), a blank fingerprint ("fingerprintSha256 is
    // required") and a fingerprint that is not exactly 64 hexadecimal digits
    // ("fingerprintSha256 must be a 64-character hexadecimal value"), each an
    // ArgumentError.
    TrustStoreEntry(std::string target, std::string store, std::string alias, std::string subject,
                    std::string fingerprintSha256, util::Instant notBefore, util::Instant notAfter,
                    bool keldrowCertificate);

    const std::string& target() const { return target_; }
    const std::string& store() const { return store_; }
    const std::string& alias() const { return alias_; }
    const std::string& subject() const { return subject_; }
    const std::string& fingerprintSha256() const { return fingerprintSha256_; }
    util::Instant notBefore() const { return notBefore_; }
    util::Instant notAfter() const { return notAfter_; }
    bool keldrowCertificate() const { return keldrowCertificate_; }

    friend bool operator==(const TrustStoreEntry&, const TrustStoreEntry&) = default;

  private:
    std::string target_;
    std::string store_;
    std::string alias_;
    std::string subject_;
    std::string fingerprintSha256_;
    util::Instant notBefore_;
    util::Instant notAfter_;
    bool keldrowCertificate_;
};

}  // namespace keldrow::cli::service::trust
