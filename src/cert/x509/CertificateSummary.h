#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cert/x509/Certificate.h"
#include "util/Instant.h"

namespace keldrow::cert::x509 {

// The fields a trust-store listing shows of one certificate: its subject in
// RFC 2253 form, its SHA-256 fingerprint, its validity and whether it carries
// the product identity extension.
struct CertificateSummary {
    std::string subject;
    std::string fingerprintSha256;
    util::Instant notBefore;
    util::Instant notAfter;
    bool keldrow = false;

    // The fields of a parsed certificate, through CertificateFields and
    // CertificateCodec, whose failures pass through unchanged.
    static CertificateSummary of(const Certificate& certificate);

    // The same fields straight from DER bytes that hold exactly one certificate,
    // without decoding its public key: OpenSSL decodes the key of every
    // certificate it parses, and that is most of what reading a large trust
    // store costs, while a listing never uses the key.
    //
    // The bytes are decoded with the same ASN.1 rules that d2i_X509 applies, so
    // an answer is given only for input that CertificateCodec::read takes as that
    // one certificate, and it equals `of` of that certificate. Anything else
    // (damaged input, trailing bytes, PEM text, a bundle, a time that does not
    // convert) gives nothing, and the caller reads the input in full, which
    // gives the same fields or the reader's own failure.
    static std::optional<CertificateSummary> read(std::string_view der);
};

}  // namespace keldrow::cert::x509
