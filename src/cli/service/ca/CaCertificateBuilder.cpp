/*
 * Assembles an X.509 certificate in stages on one OpenSSL object that the caller holds throughout.
 * The stages depend on their order: start fills in names, serial, validity and public key,
 * addCaExtensions adds the extensions, and signAndVerify comes last because the signature covers
 * all that was set before. Each stage turns a failed OpenSSL call into an exception, so a caller
 * that gets past one can rely on its fields being set.
 */
#include "cli/service/ca/CaCertificateBuilder.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "cert/x509/KeldrowCertificateExtension.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

namespace {

using BignumPtr = std::unique_ptr<BIGNUM, util::OpenSslDeleter<BN_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, util::OpenSslDeleter<BASIC_CONSTRAINTS_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, util::OpenSslDeleter<ASN1_BIT_STRING_free>>;

// 16 bytes give 128 bits. When the top bit is set, DER puts a zero byte in front to keep the
// number positive, which makes 17 bytes and stays within the 20 that RFC 5280 allows.
constexpr std::size_t serialBytes = 16;

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: GeneralizedTime has four year
// digits, and OpenSSL would write a fifth rather than fail.
constexpr std::int64_t earliestEncodable = -62167219200;
// One second more, 253402300800, would be the first second of year 10000.
constexpr std::int64_t latestEncodable = 253402300799;

// Writes into a time field that the certificate owns; `which` serves only the error messages.
void setTime(ASN1_TIME* field, util::Instant instant, const char* which) {
    if (instant.epochSecond() < earliestEncodable || instant.epochSecond() > latestEncodable) {
        throw util::StateError(std::string("The ") + which + " time " + instant.toString() +
                               " lies outside the years a certificate can hold.");
    }
    // ASN1_TIME_set picks UTCTime or GeneralizedTime by the year, as RFC 5280
    // wants; the fraction of the second is dropped.
    if (ASN1_TIME_set(field, static_cast<time_t>(instant.epochSecond())) == nullptr) {
        throw util::OpenSslError(std::string("Unable to encode the ") + which + " time " +
                                 instant.toString());
    }
}

}  // namespace

util::X509Ptr CaCertificateBuilder::start(const X509_NAME* issuer, const X509_NAME* subject,
                                          util::Instant notBefore, util::Instant notAfter,
                                          const cert::x509::AsymmetricKey& publicKey,
                                          const util::RandomSource& random) {
    // Errors left by earlier OpenSSL calls would otherwise be mixed into the ones reported here.
    util::clearOpenSslErrors();
    util::X509Ptr builder(X509_new());
    if (!builder || X509_set_version(builder.get(), X509_VERSION_3) != 1) {
        throw util::OpenSslError("Unable to start a certificate");
    }
    if (X509_set_issuer_name(builder.get(), issuer) != 1) {
        throw util::OpenSslError("Unable to set the issuer name");
    }
    setRandomSerial(builder.get(), random);
    // X509_getm_notBefore returns the certificate's own field, so setTime changes it in place and
    // nothing has to be stored back.
    setTime(X509_getm_notBefore(builder.get()), notBefore, "not-before");
    setTime(X509_getm_notAfter(builder.get()), notAfter, "not-after");
    if (X509_set_subject_name(builder.get(), subject) != 1) {
        throw util::OpenSslError("Unable to set the subject name");
    }
    // The empty check runs first, so a missing key ends in the same error as one OpenSSL refuses.
    if (publicKey.empty() || X509_set_pubkey(builder.get(), publicKey.get()) != 1) {
        throw util::OpenSslError("Unable to set the subject public key");
    }
    return builder;
}

void CaCertificateBuilder::setRandomSerial(X509* builder, const util::RandomSource& random) {
    std::array<std::uint8_t, serialBytes> bytes{};
    BignumPtr number;
    // Repeats until the number is not zero, so the random source must at some point give a
    // non-zero byte; a test source that fills in zeros alone would keep this loop running.
    do {
        random.fill(bytes);
        // The bytes are read with the most significant first: fourteen zero bytes, then 01 and 00,
        // give 256. On a repeat, reset frees the number of the round before.
        number.reset(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
        if (!number) {
            throw util::OpenSslError("Unable to read the serial number");
        }
    } while (BN_is_zero(number.get()));
    // Given an existing integer, BN_to_ASN1_INTEGER overwrites it, so the serial lands directly in
    // the certificate.
    if (BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(builder)) == nullptr) {
        throw util::OpenSslError("Unable to set the serial number");
    }
}

void CaCertificateBuilder::addCaExtensions(X509* builder, std::optional<long> pathLength,
                                           std::initializer_list<int> keyUsage,
                                           const cert::api::identity::KeldrowCertificateIdentity& identity) {
    const BasicConstraintsPtr constraints(BASIC_CONSTRAINTS_new());
    if (!constraints) {
        throw util::OpenSslError("Unable to build the basic constraints");
    }
    constraints->ca = 0xFF;
    // No value and zero mean different things: without a value the field is left out and sets no
    // limit, while 0 allows no further CA below this one.
    if (pathLength) {
        // The integer belongs to the constraints from here on and is freed with them, also when
        // the next call fails.
        constraints->pathlen = ASN1_INTEGER_new();
        if (constraints->pathlen == nullptr || ASN1_INTEGER_set(constraints->pathlen, *pathLength) != 1) {
            throw util::OpenSslError("Unable to build the path length constraint");
        }
    }
    // The 1 marks the extension critical. X509V3_ADD_DEFAULT refuses an extension that is already
    // present, so a second call on the same builder raises an error.
    if (X509_add1_ext_i2d(builder, NID_basic_constraints, constraints.get(), 1, X509V3_ADD_DEFAULT) != 1) {
        throw util::OpenSslError("Unable to add the basic constraints");
    }
    const BitStringPtr usage(ASN1_BIT_STRING_new());
    if (!usage) {
        throw util::OpenSslError("Unable to build the key usage");
    }
    // Bit 0 is the highest bit of the first byte: keyCertSign (5) sets 0x04 and cRLSign (6) sets
    // 0x02, which together give 0x06.
    for (const int bit : keyUsage) {
        if (ASN1_BIT_STRING_set_bit(usage.get(), bit, 1) != 1) {
            throw util::OpenSslError("Unable to build the key usage");
        }
    }
    if (X509_add1_ext_i2d(builder, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
        throw util::OpenSslError("Unable to add the key usage");
    }
    cert::x509::KeldrowCertificateExtension::addTo(builder, identity);
}

cert::x509::Certificate CaCertificateBuilder::signAndVerify(
    X509* builder, const cert::x509::AsymmetricKey& signingKey, std::string_view digest,
    const cert::x509::AsymmetricKey& issuerPublicKey) {
    util::clearOpenSslErrors();
    // The lookup needs a NUL-terminated name, which a string_view does not promise, hence the
    // copy.
    const EVP_MD* md = EVP_get_digestbyname(std::string(digest).c_str());
    if (md == nullptr) {
        throw util::OpenSslError("Unknown signature digest " + std::string(digest));
    }
    // X509_sign returns the signature's length, so any positive number is success and comparing
    // with 1 would be wrong.
    if (signingKey.empty() || X509_sign(builder, signingKey.get(), md) <= 0) {
        throw util::OpenSslError("Unable to sign the certificate");
    }
    cert::x509::Certificate certificate = cert::x509::Certificate::fromX509(builder);
    // The check runs on the certificate that is returned, not on the builder. It catches a signing
    // key that does not belong to the issuer's public key; X509_verify looks at the signature
    // alone, not at names or validity.
    if (issuerPublicKey.empty() || X509_verify(certificate.x509(), issuerPublicKey.get()) != 1) {
        throw util::OpenSslError("The signed certificate does not verify with the issuer's public key");
    }
    return certificate;
}

}  // namespace keldrow::cli::service::ca
