#pragma once

#include <optional>
#include <string_view>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "util/Instant.h"
#include "util/RandomSource.h"

namespace keldrow::cli::service::ca {

// Makes the key pair and the self-signed certificate of a new local root CA.
// Nothing is written; the caller stores what it returns.
//
// The profile: version 3; a random serial below 2^128; issuer and subject the
// one common name (a UTF8String); the validity as given; extensions exactly
// basic constraints (critical, CA, no path length), key usage (critical,
// keyCertSign and cRLSign) and the product identity extension; signed with the
// key algorithm's signature algorithm.
class CaCertificateGenerator {
  public:
    struct GeneratedCertificate {
        cert::x509::AsymmetricKey keyPair;
        cert::x509::Certificate certificate;

        // The same certificate and keys that compare equal.
        friend bool operator==(const GeneratedCertificate& a, const GeneratedCertificate& b);
    };

    // A root's validity from one reading of the clock: from a minute before
    // `now` to ten calendar years after it.
    struct Validity {
        util::Instant notBefore;
        util::Instant notAfter;
    };
    static Validity rootValidity(util::Instant now);

    // The same date and time `years` calendar years later, in UTC; 29 February
    // becomes 28 February in a year without it.
    static util::Instant plusCalendarYears(util::Instant instant, int years);

    // The configured identity UUID (`keldrow.certificate.identity.uuid`); any
    // value other than the product's raises its ArgumentError. Serial numbers
    // come from `random`; key pairs from OpenSSL's generator.
    explicit CaCertificateGenerator(std::optional<std::string_view> configuredIdentityUuid,
                                    const util::RandomSource& random = util::RandomSource::system());

    // StateError "Unable to generate root certificate authority material", the
    // specific failure as its cause.
    GeneratedCertificate generateRoot(std::string_view name,
                                      cert::api::contract::CertificateKeyAlgorithm algorithm,
                                      util::Instant notBefore, util::Instant notAfter) const;

    const cert::api::identity::KeldrowCertificateIdentity& identity() const { return identity_; }

  private:
    cert::api::identity::KeldrowCertificateIdentity identity_;
    const util::RandomSource& random_;
};

}  // namespace keldrow::cli::service::ca
