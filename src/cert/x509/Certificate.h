#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "cert/x509/AsymmetricKey.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

// An X.509 certificate with its DER encoding exactly as it was read. Fingerprints
// and PEM text come from those bytes: OpenSSL's i2d_X509 encodes the parsed form
// again, which need not give the bytes that were read. Copies share one immutable
// certificate. A default-made certificate is empty and stands for "no
// certificate".
class Certificate {
  public:
    Certificate() = default;

    // Exactly one DER-encoded certificate, nothing after it. Fails with
    // ArgumentError carrying OpenSSL's failure as its cause.
    static Certificate fromDer(std::string_view der);

    // The certificate OpenSSL just parsed from exactly these DER bytes, taken
    // over without parsing them again (parsing is most of what reading a large
    // trust store costs).
    static Certificate fromParsed(util::X509Ptr parsed, std::string_view der);

    // A copy of a certificate that OpenSSL holds, such as one just signed: its DER
    // is OpenSSL's encoding of it. Null gives an empty certificate. Fails with
    // ArgumentError when the certificate cannot be encoded.
    static Certificate fromX509(X509* certificate);

    bool empty() const { return !data_; }
    explicit operator bool() const { return !empty(); }

    // The DER bytes as read; empty for an empty certificate.
    std::string_view der() const;

    // For OpenSSL calls (null when empty). Copies share it, so callers must not
    // change it.
    X509* x509() const;

    // The subject public key (the public half only).
    AsymmetricKey publicKey() const;

    // Same DER bytes.
    friend bool operator==(const Certificate& a, const Certificate& b) { return a.der() == b.der(); }

  private:
    struct Data;
    explicit Certificate(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

}  // namespace keldrow::cert::x509
