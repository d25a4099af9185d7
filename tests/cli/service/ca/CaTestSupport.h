#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "cert/x509/AsymmetricKey.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::testing {

// The messages of a failure and its causes, outermost first; the type of the
// outermost failure first of all ("argument", "state" or "other"). Empty when
// the call does not fail.
inline std::vector<std::string> failureChain(const std::function<void()>& call) {
    std::exception_ptr failure;
    try {
        call();
        return {};
    } catch (...) {
        failure = std::current_exception();
    }
    std::vector<std::string> out;
    try {
        std::rethrow_exception(failure);
    } catch (const util::ArgumentError&) {
        out.push_back("argument");
    } catch (const util::StateError&) {
        out.push_back("state");
    } catch (...) {
        out.push_back("other");
    }
    while (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            out.emplace_back(e.what());
            failure = util::causeOf(e);
        } catch (...) {
            out.emplace_back("<not an exception>");
            failure = nullptr;
        }
    }
    return out;
}

// RSA keys take long to make; each size is made once per test run.
inline const cert::x509::AsymmetricKey& cachedRsaKey(int bits) {
    if (bits == 2048) {
        static const cert::x509::AsymmetricKey rsa2048 = generateKey("RSA", "2048");
        return rsa2048;
    }
    if (bits == 3072) {
        static const cert::x509::AsymmetricKey rsa3072 = generateKey("RSA", "3072");
        return rsa3072;
    }
    static const cert::x509::AsymmetricKey rsa4096 = generateKey("RSA", "4096");
    return rsa4096;
}

// A PEM request for `subjectKey` whose signature is made with `signingKey`.
inline std::string csrPem(const cert::x509::AsymmetricKey& subjectKey,
                          const cert::x509::AsymmetricKey& signingKey, std::string_view cn = "Issuing CA") {
    const std::unique_ptr<X509_REQ, util::OpenSslDeleter<X509_REQ_free>> request(X509_REQ_new());
    X509_NAME* name = X509_REQ_get_subject_name(request.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);
    X509_REQ_set_pubkey(request.get(), subjectKey.get());
    X509_REQ_sign(request.get(), signingKey.get(), EVP_sha256());
    const util::BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509_REQ(bio.get(), request.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace keldrow::testing
