#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cert/x509/AsymmetricKey.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"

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

}  // namespace keldrow::testing
