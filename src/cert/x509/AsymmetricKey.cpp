#include "cert/x509/AsymmetricKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

AsymmetricKey AsymmetricKey::adopt(EVP_PKEY* key) {
    if (key == nullptr) {
        return {};
    }
    return AsymmetricKey(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

AsymmetricKey AsymmetricKey::share(EVP_PKEY* key) {
    if (key == nullptr || EVP_PKEY_up_ref(key) != 1) {
        return {};
    }
    return adopt(key);
}

std::string AsymmetricKey::algorithmName() const {
    if (!key_) {
        return "";
    }
    const char* name = EVP_PKEY_get0_type_name(key_.get());
    return name != nullptr ? name : "";
}

bool AsymmetricKey::hasPrivateKey() const {
    if (!key_) {
        return false;
    }
    const char* parameter = EVP_PKEY_is_a(key_.get(), "RSA")  ? OSSL_PKEY_PARAM_RSA_D
                            : EVP_PKEY_is_a(key_.get(), "EC") ? OSSL_PKEY_PARAM_PRIV_KEY
                                                              : nullptr;
    BIGNUM* value = nullptr;
    const bool present = parameter != nullptr && EVP_PKEY_get_bn_param(key_.get(), parameter, &value) == 1;
    BN_clear_free(value);
    util::clearOpenSslErrors();
    return present;
}

}  // namespace keldrow::cert::x509
