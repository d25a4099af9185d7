#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "util/Clock.h"
#include "util/Instant.h"
#include "util/OpenSsl.h"
#include "util/RandomSource.h"

namespace keldrow::cli::service::ca {

// Issues an intermediate CA certificate from a PKCS#10 request with a root CA
// certificate and its private key, offline.
//
// The profile: version 3; a random serial below 2^128; issuer the root's
// subject and subject the request's, both exactly as encoded there; the
// request's public key; valid from a minute before the signing moment to the
// earlier of that moment plus the days given and the caller's limit; extensions
// exactly basic constraints (critical, CA, path length 0), key usage (critical,
// digitalSignature, keyCertSign, cRLSign) and the product identity extension;
// signed with the root key's signature algorithm. Extensions the request asks
// for are ignored.
class IntermediateCertificateSigner {
  public:
    using CsrPtr = std::unique_ptr<X509_REQ, util::OpenSslDeleter<X509_REQ_free>>;

    // The configured identity UUID (`keldrow.certificate.identity.uuid`); any
    // value other than the product's raises its ArgumentError.
    IntermediateCertificateSigner(std::optional<std::string_view> configuredIdentityUuid,
                                  const util::Clock& clock,
                                  const util::RandomSource& random = util::RandomSource::system());

    // The request of the first PEM block ("CERTIFICATE REQUEST" or "NEW
    // CERTIFICATE REQUEST"), text before it skipped. ArgumentError "Invalid CSR
    // PEM input", the specific failure as its cause.
    static CsrPtr parseCsr(std::string_view csrPem);

    // The key-algorithm code of the request's public key, once its signature
    // verifies. ArgumentError "Unable to determine Intermediate CSR algorithm".
    static std::string csrAlgorithm(std::string_view csrPem);

    // The issued certificate as PEM text, returned only once its signature
    // verifies with the root certificate. StateError "Unable to sign
    // intermediate CSR", the specific failure as its cause.
    std::string signIntermediate(std::string_view csrPem, const cert::x509::Certificate& rootCertificate,
                                 const cert::x509::AsymmetricKey& rootPrivateKey,
                                 std::string_view algorithmCode, std::int32_t validityDays,
                                 util::Instant notAfterLimit) const;

  private:
    cert::api::identity::KeldrowCertificateIdentity identity_;
    const util::Clock& clock_;
    const util::RandomSource& random_;
};

}  // namespace keldrow::cli::service::ca
