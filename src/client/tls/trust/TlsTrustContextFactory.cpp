#include "client/tls/trust/TlsTrustContextFactory.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>

namespace keldrow::client::tls::trust {

namespace {

std::string opensslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown OpenSSL failure";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

// A failure of the TLS library while the context is built.
class TlsSecurityFailure : public util::StateError {
  public:
    using util::StateError::StateError;
};

std::shared_ptr<SSL_CTX> newClientContext() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        throw TlsSecurityFailure("Unable to create a TLS context: " + opensslError());
    }
    return std::shared_ptr<SSL_CTX>(ctx, SSL_CTX_free);
}

bool hasHashedCertificates(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        // Hash links are named like "9d66eef0.0".
        if (name.size() == 10 && name[8] == '.') {
            return true;
        }
    }
    return false;
}

// The platform's anchors. SSL_CERT_FILE and SSL_CERT_DIR name them where set;
// otherwise the hashed certificate directory is preferred, since OpenSSL looks
// up only the issuers it needs there instead of parsing the whole bundle.
void useSystemAnchors(SSL_CTX* ctx) {
    const char* fileEnv = std::getenv(X509_get_default_cert_file_env());
    const char* dirEnv = std::getenv(X509_get_default_cert_dir_env());
    const std::string dir = dirEnv ? dirEnv : X509_get_default_cert_dir();
    std::string file;
    if (fileEnv) {
        file = fileEnv;
    } else if (!dirEnv && !hasHashedCertificates(dir)) {
        file = X509_get_default_cert_file();
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (!file.empty() && std::filesystem::exists(file)) {
        X509_STORE_load_file(store, file.c_str());
    }
    if (std::filesystem::is_directory(dir)) {
        X509_STORE_load_path(store, dir.c_str());
    }
    ERR_clear_error();
}

}  // namespace

TlsTrustContext TlsTrustContextFactory::create(const profile::TlsTrustProfile& profile) const {
    try {
        auto ctx = newClientContext();
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        switch (profile.mode()) {
            case profile::TlsTrustMode::SYSTEM:
                useSystemAnchors(ctx.get());
                return TlsTrustContext(std::move(ctx), true);
            case profile::TlsTrustMode::TOFU:
            case profile::TlsTrustMode::TRUST_STORE:
                break;
        }
        throw TlsSecurityFailure("unsupported trust mode");
    } catch (const TlsSecurityFailure&) {
        throw TlsTrustContextException("Unable to construct the selected TLS trust context.",
                                       std::current_exception());
    }
}

}  // namespace keldrow::client::tls::trust
