/*
 * Creates a root CA in memory: a new key pair, a name made of one common name, and a certificate
 * signed with that same key by way of CaCertificateBuilder. The key algorithm's strategy supplies
 * both the key pair and the digest, so the two fit together. The validity is passed in by the
 * caller, who can get it from rootValidity, and the identity is fixed when the generator is
 * constructed.
 */
#include "cli/service/ca/CaCertificateGenerator.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"
#include "cli/service/ca/CaCertificateBuilder.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using NamePtr = std::unique_ptr<X509_NAME, util::OpenSslDeleter<X509_NAME_free>>;

// Builds a name with a single entry. The -1 appends the entry and the 0 puts it in a relative name
// of its own.
NamePtr commonNameOnly(std::string_view name) {
    if (name.empty() || !util::isValidUtf8(name)) {
        throw util::ArgumentError("The CA name must be non-empty UTF-8.");
    }
    NamePtr out(X509_NAME_new());
    // A type other than MBSTRING_* is stored as given: the value stays a
    // UTF8String whatever characters it holds.
    if (!out || X509_NAME_add_entry_by_NID(out.get(), NID_commonName, V_ASN1_UTF8STRING,
                                           reinterpret_cast<const unsigned char*>(name.data()),
                                           static_cast<int>(name.size()), -1, 0) != 1) {
        throw util::OpenSslError("Unable to build the distinguished name");
    }
    return out;
}

}  // namespace

bool operator==(const CaCertificateGenerator::GeneratedCertificate& a,
                const CaCertificateGenerator::GeneratedCertificate& b) {
    // Two empty keys count as equal and an empty one differs from any real key; EVP_PKEY_eq is
    // asked only when both exist.
    const bool sameKeys = a.keyPair.empty() || b.keyPair.empty()
                              ? a.keyPair.empty() && b.keyPair.empty()
                              : EVP_PKEY_eq(a.keyPair.get(), b.keyPair.get()) == 1;
    // Comparing keys of different types can leave errors in OpenSSL's queue, which a later failure
    // would then report.
    util::clearOpenSslErrors();
    return sameKeys && a.certificate == b.certificate;
}

util::Instant CaCertificateGenerator::plusCalendarYears(util::Instant instant, int years) {
    using namespace std::chrono;
    const sys_seconds seconds{std::chrono::seconds(instant.epochSecond())};
    // Rounds down, not towards zero, so times before 1970 work too: second -1 falls on 1969-12-31
    // with 23:59:59 as its time of day.
    const sys_days day = floor<days>(seconds);
    const year_month_day date{day};
    year_month_day later = date + std::chrono::years(years);
    // Adding years can only break 29 February: 2024-02-29 plus 10 years gives 2034-02-29, which
    // does not exist and becomes 2034-02-28.
    if (!later.ok()) {
        later = later.year() / later.month() / last;
    }
    const auto timeOfDay = seconds - day;
    const sys_seconds result = sys_days(later) + timeOfDay;
    return util::Instant::ofEpochSecond(result.time_since_epoch().count(), instant.nano());
}

CaCertificateGenerator::Validity CaCertificateGenerator::rootValidity(util::Instant now) {
    // The minute of backdating lets a machine whose clock is slightly slow accept the new root.
    // The ten years count from `now`, not from the backdated start.
    return {now.plusSeconds(-60), plusCalendarYears(now, 10)};
}

CaCertificateGenerator::CaCertificateGenerator(std::optional<std::string_view> configuredIdentityUuid,
                                               const util::RandomSource& random)
    : identity_(cert::api::identity::KeldrowCertificateIdentity::fromConfiguredUuid(configuredIdentityUuid)),
      random_(random) {}

CaCertificateGenerator::GeneratedCertificate CaCertificateGenerator::generateRoot(
    std::string_view name, cert::api::contract::CertificateKeyAlgorithm algorithm, util::Instant notBefore,
    util::Instant notAfter) const {
    try {
        const auto& strategy =
            cert::api::contract::CertificateKeyAlgorithmStrategies::forAlgorithm(algorithm);
        const cert::x509::AsymmetricKey keyPair = strategy.generateKeyPair();
        const NamePtr distinguishedName = commonNameOnly(name);
        // The same name serves as issuer and subject, as a self-signed root needs.
        const util::X509Ptr builder = CaCertificateBuilder::start(
            distinguishedName.get(), distinguishedName.get(), notBefore, notAfter, keyPair, random_);
        CaCertificateBuilder::addCaExtensions(
            builder.get(), std::nullopt, {CaCertificateBuilder::keyCertSign, CaCertificateBuilder::cRLSign},
            identity_);
        // The one key pair both signs and verifies, since a root is its own issuer.
        cert::x509::Certificate certificate =
            CaCertificateBuilder::signAndVerify(builder.get(), keyPair, strategy.signatureDigest(), keyPair);
        return {keyPair, std::move(certificate)};
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to generate root certificate authority material",
                                     std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
