/*
 * Turns a PEM certificate request into a signed intermediate certificate, or only reports the key
 * algorithm the request uses. Both paths decode the request and check its signature with its own
 * public key before anything else is read from it. Signing then tests the request key against the
 * asked algorithm and the root private key against the root's, fixes the validity window from one
 * clock reading, and lets CaCertificateBuilder assemble, sign and verify. A failure leaves as one
 * general error with the specific one as its cause.
 */
#include "cli/service/ca/IntermediateCertificateSigner.h"

#include <exception>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"
#include "cert/x509/PemBlock.h"
#include "cert/x509/PemCodec.h"
#include "cli/service/ca/CaCertificateBuilder.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::CertificateKeyAlgorithm;
using cert::api::contract::CertificateKeyAlgorithmStrategies;

constexpr std::int64_t secondsPerDay = 86400;

// The request's public key once the request's own signature verifies with it.
cert::x509::AsymmetricKey verifiedPublicKey(X509_REQ* request) {
    // OpenSSL keeps a per-thread error queue. It is emptied before the check so old entries are
    // not mixed in, and after it so a failed check leaves nothing for later calls.
    util::clearOpenSslErrors();
    // The get0 call lends a pointer that still belongs to the request, so it must not be freed
    // here as if owned.
    const cert::x509::AsymmetricKey publicKey =
        cert::x509::AsymmetricKey::share(X509_REQ_get0_pubkey(request));
    // X509_REQ_verify gives 1 for a good signature, 0 for a bad one and a negative value on error,
    // so only a comparison with 1 rejects both failures.
    const bool verified = !publicKey.empty() && X509_REQ_verify(request, publicKey.get()) == 1;
    util::clearOpenSslErrors();
    if (!verified) {
        throw util::ArgumentError("Intermediate CSR signature is invalid");
    }
    return publicKey;
}

}  // namespace

IntermediateCertificateSigner::IntermediateCertificateSigner(
    std::optional<std::string_view> configuredIdentityUuid, const util::Clock& clock,
    const util::RandomSource& random)
    : identity_(cert::api::identity::KeldrowCertificateIdentity::fromConfiguredUuid(configuredIdentityUuid)),
      clock_(clock),
      random_(random) {}

IntermediateCertificateSigner::CsrPtr IntermediateCertificateSigner::parseCsr(std::string_view csrPem) {
    try {
        const std::optional<cert::x509::PemBlock> block = cert::x509::PemBlock::first(csrPem);
        if (!block || (block->label != "CERTIFICATE REQUEST" && block->label != "NEW CERTIFICATE REQUEST")) {
            throw util::ArgumentError("Input is not a valid PKCS#10 CSR PEM");
        }
        const std::string& der = block->content.reveal();
        const auto* start = reinterpret_cast<const unsigned char*>(der.data());
        const unsigned char* next = start;
        util::clearOpenSslErrors();
        CsrPtr request(d2i_X509_REQ(nullptr, &next, static_cast<long>(der.size())));
        // The decoder moves next past the bytes it consumed. A 480-byte request inside a 500-byte
        // block leaves a difference of 480, not 500, and is refused for its trailing bytes.
        if (!request || static_cast<std::size_t>(next - start) != der.size()) {
            throw util::OpenSslError("The PKCS#10 request is damaged");
        }
        return request;
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Invalid CSR PEM input", std::current_exception());
    }
}

std::string IntermediateCertificateSigner::csrAlgorithm(std::string_view csrPem) {
    try {
        const CsrPtr request = parseCsr(csrPem);
        const cert::x509::AsymmetricKey publicKey = verifiedPublicKey(request.get());
        return std::string(CertificateKeyAlgorithmStrategies::forPublicKey(publicKey).algorithm().code());
    } catch (const std::exception&) {
        throw util::CausedArgumentError("Unable to determine Intermediate CSR algorithm",
                                        std::current_exception());
    }
}

std::string IntermediateCertificateSigner::signIntermediate(std::string_view csrPem,
                                                            const cert::x509::Certificate& rootCertificate,
                                                            const cert::x509::AsymmetricKey& rootPrivateKey,
                                                            std::string_view algorithmCode,
                                                            std::int32_t validityDays,
                                                            util::Instant notAfterLimit) const {
    try {
        const CsrPtr request = parseCsr(csrPem);
        const cert::x509::AsymmetricKey publicKey = verifiedPublicKey(request.get());

        const auto& requested =
            CertificateKeyAlgorithmStrategies::forAlgorithm(CertificateKeyAlgorithm::fromCode(algorithmCode));
        if (!requested.matchesPublicKey(publicKey)) {
            throw util::ArgumentError("Intermediate CSR public key does not match requested algorithm");
        }
        if (rootCertificate.empty()) {
            throw util::NullArgumentError("root certificate");
        }
        const cert::x509::AsymmetricKey rootPublicKey = rootCertificate.publicKey();
        // The root's strategy is independent of the requested one, so root and intermediate may
        // use different algorithms. It also supplies the digest for the signature below.
        const auto& rootStrategy = CertificateKeyAlgorithmStrategies::forPublicKey(rootPublicKey);
        if (!rootStrategy.matchesPrivateKey(rootPrivateKey)) {
            throw util::ArgumentError("Root private key does not match issuer certificate");
        }

        const util::Instant now = clock_.now();
        const util::Instant notBefore = now.plusSeconds(-60);
        // The product is taken in 64 bits because 24,856 days or more, in seconds, exceed a 32-bit
        // integer.
        const util::Instant requestedEnd =
            now.plusSeconds(static_cast<std::int64_t>(validityDays) * secondsPerDay);
        const util::Instant notAfter = std::min(requestedEnd, notAfterLimit);
        // The end is compared with now, not with the backdated start: zero days would otherwise
        // pass with a window of 60 seconds that is already over.
        if (notAfter <= now) {
            throw util::ArgumentError(
                "Intermediate request expires before a usable certificate can be issued");
        }

        const util::X509Ptr builder = CaCertificateBuilder::start(
            X509_get_subject_name(rootCertificate.x509()), X509_REQ_get_subject_name(request.get()),
            notBefore, notAfter, publicKey, random_);
        // The signature covers the extensions, so they must be in place before signAndVerify. Path
        // length 0 lets the intermediate issue end certificates but no further CA below it.
        CaCertificateBuilder::addCaExtensions(
            builder.get(), 0,
            {CaCertificateBuilder::digitalSignature, CaCertificateBuilder::keyCertSign,
             CaCertificateBuilder::cRLSign},
            identity_);
        const cert::x509::Certificate issued = CaCertificateBuilder::signAndVerify(
            builder.get(), rootPrivateKey, rootStrategy.signatureDigest(), rootPublicKey);
        return cert::x509::PemCodec::toPem(issued);
    } catch (const std::exception&) {
        // Bad input ends up here too: a malformed request surfaces as this state error, with
        // parseCsr's argument error as its cause.
        throw util::CausedStateError("Unable to sign intermediate CSR", std::current_exception());
    }
}

}  // namespace keldrow::cli::service::ca
