#include "cert/x509/Certificate.h"

#include <exception>

#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

struct Certificate::Data {
    std::string der;
    util::X509Ptr x509;
};

Certificate Certificate::fromDer(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* next = start;
    util::clearOpenSslErrors();
    util::X509Ptr parsed(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
    if (!parsed) {
        throw util::CausedArgumentError("The DER input is not an X.509 certificate.",
                                        std::make_exception_ptr(util::OpenSslError("d2i_X509 failed")));
    }
    if (static_cast<std::size_t>(next - start) != der.size()) {
        throw util::ArgumentError("The DER input has bytes after the X.509 certificate.");
    }
    return Certificate(std::make_shared<const Data>(Data{std::string(der), std::move(parsed)}));
}

Certificate Certificate::fromParsed(util::X509Ptr parsed, std::string_view der) {
    if (!parsed) {
        throw util::ArgumentError("The DER input is not an X.509 certificate.");
    }
    return Certificate(std::make_shared<const Data>(Data{std::string(der), std::move(parsed)}));
}

Certificate Certificate::fromX509(X509* certificate) {
    if (certificate == nullptr) {
        return {};
    }
    util::clearOpenSslErrors();
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate, &encoded);
    if (length <= 0) {
        throw util::CausedArgumentError("The X.509 certificate cannot be encoded.",
                                        std::make_exception_ptr(util::OpenSslError("i2d_X509 failed")));
    }
    const util::OpenSslBuffer<unsigned char> owned(encoded);
    // Read back from the bytes, so that later changes to the caller's object
    // cannot make it differ from them.
    return fromDer(
        std::string_view(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)));
}

std::string_view Certificate::der() const {
    return data_ ? std::string_view(data_->der) : std::string_view();
}

X509* Certificate::x509() const {
    return data_ ? data_->x509.get() : nullptr;
}

AsymmetricKey Certificate::publicKey() const {
    return data_ ? AsymmetricKey::share(X509_get0_pubkey(data_->x509.get())) : AsymmetricKey();
}

}  // namespace keldrow::cert::x509
