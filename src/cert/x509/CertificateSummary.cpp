#include "cert/x509/CertificateSummary.h"

#include <openssl/asn1t.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/CertificateFields.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

namespace {

// The certificate as d2i_X509 decodes it, field for field and with the same
// ASN.1 items (names with their canonical form, extensions, times, integers),
// but with the subject public key info kept as its two parts instead of being
// handed to the key decoders.
struct SummaryPublicKey {
    X509_ALGOR* algorithm;
    ASN1_BIT_STRING* key;
};

struct SummaryTbs {
    ASN1_INTEGER* version;
    ASN1_INTEGER* serialNumber;
    X509_ALGOR* signature;
    X509_NAME* issuer;
    X509_VAL* validity;
    X509_NAME* subject;
    SummaryPublicKey* key;
    ASN1_BIT_STRING* issuerUid;
    ASN1_BIT_STRING* subjectUid;
    STACK_OF(X509_EXTENSION) * extensions;
};

struct SummaryCertificate {
    SummaryTbs* tbs;
    X509_ALGOR* signatureAlgorithm;
    ASN1_BIT_STRING* signature;
};

// clang-format off
ASN1_SEQUENCE(SummaryPublicKey) = {
    ASN1_SIMPLE(SummaryPublicKey, algorithm, X509_ALGOR),
    ASN1_SIMPLE(SummaryPublicKey, key, ASN1_BIT_STRING)
} static_ASN1_SEQUENCE_END(SummaryPublicKey)

ASN1_SEQUENCE(SummaryTbs) = {
    ASN1_EXP_OPT(SummaryTbs, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(SummaryTbs, serialNumber, ASN1_INTEGER),
    ASN1_SIMPLE(SummaryTbs, signature, X509_ALGOR),
    ASN1_SIMPLE(SummaryTbs, issuer, X509_NAME),
    ASN1_SIMPLE(SummaryTbs, validity, X509_VAL),
    ASN1_SIMPLE(SummaryTbs, subject, X509_NAME),
    ASN1_SIMPLE(SummaryTbs, key, SummaryPublicKey),
    ASN1_IMP_OPT(SummaryTbs, issuerUid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(SummaryTbs, subjectUid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(SummaryTbs, extensions, X509_EXTENSION, 3)
} static_ASN1_SEQUENCE_END(SummaryTbs)

ASN1_SEQUENCE(SummaryCertificate) = {
    ASN1_SIMPLE(SummaryCertificate, tbs, SummaryTbs),
    ASN1_SIMPLE(SummaryCertificate, signatureAlgorithm, X509_ALGOR),
    ASN1_SIMPLE(SummaryCertificate, signature, ASN1_BIT_STRING)
} static_ASN1_SEQUENCE_END(SummaryCertificate);
// clang-format on

struct SummaryCertificateFree {
    void operator()(SummaryCertificate* certificate) const {
        ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(certificate), SummaryCertificate_it());
    }
};

// d2i_X509 writes the key algorithm's name out for the key decoders, into a
// buffer of this size, and refuses a certificate whose algorithm OID does not
// write out (one longer than OpenSSL takes); the summary makes the same test.
constexpr int keyAlgorithmNameSize = 50;

}  // namespace

CertificateSummary CertificateSummary::of(const Certificate& certificate) {
    CertificateSummary summary;
    summary.subject = CertificateFields::subject(certificate);
    summary.fingerprintSha256 = CertificateCodec::fingerprintSha256(certificate);
    summary.notBefore = CertificateFields::notBefore(certificate);
    summary.notAfter = CertificateFields::notAfter(certificate);
    summary.keldrow = CertificateCodec::isKeldrow(certificate);
    return summary;
}

std::optional<CertificateSummary> CertificateSummary::read(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = start;
    const std::unique_ptr<SummaryCertificate, SummaryCertificateFree> parsed(
        reinterpret_cast<SummaryCertificate*>(
            ASN1_item_d2i(nullptr, &next, static_cast<long>(der.size()), SummaryCertificate_it())));
    util::clearOpenSslErrors();
    if (!parsed || static_cast<std::size_t>(next - start) != der.size()) {
        return std::nullopt;
    }
    const SummaryTbs& tbs = *parsed->tbs;
    char keyAlgorithm[keyAlgorithmNameSize];
    if (OBJ_obj2txt(keyAlgorithm, sizeof keyAlgorithm, tbs.key->algorithm->algorithm, 0) <= 0) {
        util::clearOpenSslErrors();
        return std::nullopt;
    }
    CertificateSummary summary;
    try {
        summary.notBefore = CertificateFields::instant(tbs.validity->notBefore);
        summary.notAfter = CertificateFields::instant(tbs.validity->notAfter);
    } catch (const util::ArgumentError&) {
        return std::nullopt;
    }
    summary.subject = CertificateFields::rfc2253(tbs.subject);
    summary.fingerprintSha256 = CertificateCodec::fingerprintSha256(der);
    summary.keldrow = CertificateCodec::isKeldrow(tbs.extensions);
    return summary;
}

}  // namespace keldrow::cert::x509
