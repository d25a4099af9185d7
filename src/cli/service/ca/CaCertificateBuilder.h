#pragma once

#include <openssl/x509.h>

#include <optional>
#include <string_view>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "util/Instant.h"
#include "util/OpenSsl.h"
#include "util/RandomSource.h"

namespace keldrow::cli::service::ca {

// The steps that root and intermediate CA certificates share. Every step raises
// OpenSslError (or StateError) and leaves nothing behind but the builder, which
// the caller owns.
class CaCertificateBuilder {
  public:
    // Key usage bits, as numbered in RFC 5280.
    static constexpr int digitalSignature = 0;
    static constexpr int keyCertSign = 5;
    static constexpr int cRLSign = 6;

    // A version 3 certificate with the names copied as encoded, the validity at
    // whole seconds (UTCTime for 1950 to 2049, GeneralizedTime otherwise), a
    // fresh serial and the public key.
    static util::X509Ptr start(const X509_NAME* issuer, const X509_NAME* subject, util::Instant notBefore,
                               util::Instant notAfter, const cert::x509::AsymmetricKey& publicKey,
                               const util::RandomSource& random);

    // Sets a random serial below 2^128: the 16 bytes drawn read as a
    // non-negative number (zero, which RFC 5280 forbids, is drawn again).
    static void setRandomSerial(X509* builder, const util::RandomSource& random);

    // The CA extensions in the order CA certificates carry them: basic
    // constraints (critical, CA, the path length when given), key usage
    // (critical, exactly the bits given) and the product identity extension.
    static void addCaExtensions(X509* builder, std::optional<long> pathLength,
                                std::initializer_list<int> keyUsage,
                                const cert::api::identity::KeldrowCertificateIdentity& identity);

    // Signs with the key and the digest ("SHA256", "SHA384"), then checks the
    // signature of the encoded certificate with the issuer's public key.
    static cert::x509::Certificate signAndVerify(X509* builder, const cert::x509::AsymmetricKey& signingKey,
                                                 std::string_view digest,
                                                 const cert::x509::AsymmetricKey& issuerPublicKey);
};

}  // namespace keldrow::cli::service::ca
