/*
 * Turns a trust profile into an SSL_CTX whose verification follows the profile's mode. For system
 * anchors and trust stores, OpenSSL checks the chain against the loaded certificates; for a pin, a
 * callback replaces that check and hands the leaf to PinnedCertificateTrustManager. A refusal
 * there is stored in the connection's TlsVerifyOutcome, since it cannot travel through OpenSSL as
 * an exception. Library and certificate-loading failures during the build leave create as
 * TlsTrustContextException with the original nested inside.
 */
#include "client/tls/trust/TlsTrustContextFactory.h"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>

#include "cert/x509/Certificate.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "client/tls/certificate/TlsCertificateException.h"
#include "util/OpenSsl.h"

namespace keldrow::client::tls::trust {

namespace {

// A failure of the TLS library while a context is built.
class TlsSecurityFailure : public util::StateError {
public:
    using util::StateError::StateError;
};

// The deleter captures keepAlive, so whatever the context refers to by raw pointer lives at least
// as long as the last shared owner of the context.
std::shared_ptr<SSL_CTX> newClientContext(std::shared_ptr<const void> keepAlive = nullptr) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        util::clearOpenSslErrors();
        throw TlsSecurityFailure("Unable to create a TLS client context.");
    }
    // No client certificate is ever offered: the context holds no key material.
    return std::shared_ptr<SSL_CTX>(ctx, [keepAlive](SSL_CTX* c) { SSL_CTX_free(c); });
}

// Looks only at the shape of the names: eight characters, a dot and one more make ten. A directory
// that cannot be opened yields no entries and so gives false.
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
    // An explicit file wins. With neither variable set, the default bundle is used only if the
    // directory has no hash links; with only SSL_CERT_DIR set, file stays empty and the directory
    // alone is loaded.
    if (fileEnv) {
        file = fileEnv;
    } else if (!dirEnv && !hasHashedCertificates(dir)) {
        file = X509_get_default_cert_file();
    }
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) {
        X509_STORE_load_file(store, file.c_str());
    }
    if (std::filesystem::is_directory(dir, ec)) {
        X509_STORE_load_path(store, dir.c_str());
    }
    // A failed load leaves entries in the thread's error queue, which a later OpenSSL call could
    // mistake for its own.
    util::clearOpenSslErrors();
}

void useTrustStore(SSL_CTX* ctx, const std::vector<cert::x509::Certificate>& certificates) {
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        util::clearOpenSslErrors();
        throw TlsSecurityFailure("Unable to initialize the in-memory trust store.");
    }
    // Replaces the store the context was created with, so only the certificates added below act as
    // anchors.
    SSL_CTX_set_cert_store(ctx, store);  // the context owns it from here
    for (const auto& certificate : certificates) {
        // OpenSSL 3 accepts the same certificate twice, so a failure here is real.
        if (X509_STORE_add_cert(store, certificate.x509()) != 1) {
            util::clearOpenSslErrors();
            throw TlsSecurityFailure("Unable to add a certificate to the in-memory trust store.");
        }
    }
}

// Replaces OpenSSL's chain verification with the pin check.
int verifyPinned(X509_STORE_CTX* storeContext, void* argument) {
    const auto* manager = static_cast<const PinnedCertificateTrustManager*>(argument);
    // OpenSSL keeps the connection's SSL in the store context's extra data, and prepare put the
    // outcome pointer into that SSL.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* outcome = ssl ? static_cast<TlsVerifyOutcome*>(SSL_get_ex_data(ssl, TlsTrustContext::outcomeIndex()))
                        : nullptr;
    try {
        manager->verifyPinnedServerCertificate(X509_STORE_CTX_get0_cert(storeContext));
        return 1;
    } catch (...) {
        if (outcome) {
            // An exception must not unwind through OpenSSL's C frames, so it is kept here for the
            // caller of the handshake to read.
            outcome->rejection = std::current_exception();
        }
        // Records why verification failed; with SSL_VERIFY_PEER set, the 0 returned next ends the
        // handshake.
        X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
}

}  // namespace

void PinnedCertificateTrustManager::verifyPinnedServerCertificate(X509* leaf) const {
    if (!leaf) {
        throw TlsCertificateRejection("The server presented no certificate.");
    }
    // X509_cmp_current_time gives -1 for a time up to now, 1 for a later one and 0 on error. A
    // valid leaf therefore yields -1 for its start and 1 for its end; an end of yesterday yields
    // -1 and is refused as expired. A 0 from either call refuses too.
    const int afterStart = X509_cmp_current_time(X509_get0_notBefore(leaf));
    const int beforeEnd = X509_cmp_current_time(X509_get0_notAfter(leaf));
    if (afterStart >= 0 || beforeEnd <= 0) {
        const std::string validity = afterStart >= 0 ? "The certificate is not yet valid."
                                                     : "The certificate has expired.";
        throw TlsCertificateRejection("The pinned server certificate is expired or not yet valid.",
                                      std::make_exception_ptr(util::StateError(validity)));
    }
    const std::string fingerprint =
        certificate::CertificateFingerprint::sha256(cert::x509::Certificate::fromX509(leaf));
    // An exact, case-sensitive string comparison: the pin must be spelled the way
    // CertificateFingerprint::sha256 writes it.
    if (fingerprint != pin_) {
        throw TlsCertificateRejection("The presented server certificate does not match the approved fingerprint.");
    }
}

TlsTrustContext TlsTrustContextFactory::create(const profile::TlsTrustProfile& profile) const {
    try {
        switch (profile.mode()) {
            case profile::TlsTrustMode::SYSTEM: {
                auto ctx = newClientContext();
                SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
                useSystemAnchors(ctx.get());
                return TlsTrustContext(std::move(ctx), true);
            }
            case profile::TlsTrustMode::TRUST_STORE: {
                // Loaded before the context is created, so an unusable store fails without
                // allocating one.
                const auto certificates = loader_->load(profile.trustStorePath());
                auto ctx = newClientContext();
                SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
                useTrustStore(ctx.get(), certificates);
                return TlsTrustContext(std::move(ctx), true);
            }
            case profile::TlsTrustMode::TOFU: {
                auto manager =
                    std::make_shared<const PinnedCertificateTrustManager>(*profile.pinnedCertificateSha256());
                // The context gets shared ownership of the manager, because the callback below
                // receives it only as a raw pointer.
                auto ctx = newClientContext(manager);
                SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
                // The const_cast merely satisfies the void* parameter; verifyPinned casts back to
                // const.
                SSL_CTX_set_cert_verify_callback(ctx.get(), verifyPinned,
                                                 const_cast<PinnedCertificateTrustManager*>(manager.get()));
                // With false, prepare sets no expected host name or address.
                return TlsTrustContext(std::move(ctx), false);
            }
        }
        // Reached only if the mode holds none of the values handled above.
        throw TlsSecurityFailure("Unknown TLS trust mode.");
    } catch (const TlsSecurityFailure&) {
        // Only the two caught types are wrapped; any other exception leaves create unchanged.
        throw TlsTrustContextException("Unable to construct the selected TLS trust context.",
                                       std::current_exception());
    } catch (const certificate::TlsCertificateException&) {
        throw TlsTrustContextException("Unable to construct the selected TLS trust context.",
                                       std::current_exception());
    }
}

}  // namespace keldrow::client::tls::trust
