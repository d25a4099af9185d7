#include "client/tls/discovery/CertificateDiscovery.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "client/tls/handshake/TlsHandshake.h"
#include "client/tls/trust/TlsTrustContext.h"
#include "util/Log.h"
#include "util/OpenSsl.h"

namespace keldrow::client::tls::discovery {

namespace {

using cert::x509::Certificate;

std::shared_ptr<spdlog::logger> discoveryLogger() {
    return util::logger("keldrow.client.tls.discovery.CertificateDiscovery");
}

// Hands the chain the server presented, leaf first, to the trust manager. A
// refusal ends the handshake; OpenSSL's own verification never runs.
int captureChain(X509_STORE_CTX* storeContext, void* argument) {
    auto* manager = static_cast<CertificateDiscovery::CapturingRejectingTrustManager*>(argument);
    try {
        std::vector<Certificate> chain;
        if (const STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(storeContext)) {
            for (int i = 0; i < sk_X509_num(presented); ++i) {
                chain.push_back(Certificate::fromX509(sk_X509_value(presented, i)));
            }
        }
        manager->checkServerTrusted(chain);
    } catch (...) {
        // Always reached: the refusal is the point.
    }
    X509_STORE_CTX_set_error(storeContext, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

bool holdsLeaf(const std::optional<std::vector<Certificate>>& chain) {
    return chain && !chain->empty() && !chain->front().empty();
}

}  // namespace

void CertificateDiscovery::CapturingRejectingTrustManager::checkServerTrusted(
    const std::vector<Certificate>& chain) {
    captureAndAbort(chain);
}

void CertificateDiscovery::CapturingRejectingTrustManager::checkClientTrusted(
    const std::vector<Certificate>&) const {
    throw trust::TlsCertificateRejection("TLS discovery does not accept client certificates.");
}

void CertificateDiscovery::CapturingRejectingTrustManager::captureAndAbort(
    const std::vector<Certificate>& chain) {
    if (chain.empty() || chain.front().empty()) {
        throw trust::TlsCertificateRejection("The server presented no certificate.");
    }
    captured_ = chain;
    throw trust::TlsCertificateRejection("TLS discovery intentionally stopped before trust acceptance.");
}

CertificateDiscovery::CertificateDiscovery(std::chrono::nanoseconds handshakeTimeout)
    : handshakeTimeout_(handshakeTimeout) {
    if (handshakeTimeout_.count() <= 0) {
        throw TlsDiscoveryException("TLS discovery timeout must be positive.");
    }
}

std::chrono::milliseconds CertificateDiscovery::toTimeoutMillis(std::chrono::nanoseconds timeout) {
    const auto millis = handshake::handshakeWaitMillis(timeout);
    if (!millis) {
        throw TlsDiscoveryException("TLS discovery timeout is outside the supported range.");
    }
    return *millis;
}

TlsDiscoveryResult CertificateDiscovery::discover(const origin::TlsOrigin& origin) const {
    if (origin.scheme() != "https") {
        throw TlsDiscoveryException("TLS discovery requires an HTTPS origin.");
    }
    CapturingRejectingTrustManager manager;
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        throw TlsDiscoveryException(
            "Unable to initialize TLS certificate discovery.",
            std::make_exception_ptr(util::OpenSslError("Unable to create a TLS client context.")));
    }
    // No key material: a client certificate is never offered. VERIFY_PEER makes
    // the refusal of the trust decision end the handshake.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context.get(), captureChain, &manager);
    // Our trust decision checks no host name; the context still sends the
    // server name for a DNS host.
    const trust::TlsTrustContext discoveryContext(context, false);

    const auto timeout = toTimeoutMillis(handshakeTimeout_);
    trust::TlsVerifyOutcome outcome;
    {
        handshake::TlsHandshake connection(context.get(), timeout);
        try {
            connection.connect(origin.host(), origin.port());
            discoveryContext.prepare(connection.ssl(), origin.host(), &outcome);
            connection.handshake();
        } catch (const handshake::TlsHandshakeIoException&) {
            // The normal end: our own refusal, or a server that could not be
            // reached or gave no certificate. What it was does not matter here.
            discoveryLogger()->debug(
                "TLS certificate discovery handshake ended: origin={} certificateCaptured={}",
                origin.toString(), holdsLeaf(manager.captured()));
        }
    }
    if (!holdsLeaf(manager.captured())) {
        throw TlsDiscoveryException("TLS discovery did not receive a server certificate.");
    }
    discoveryLogger()->info("TLS certificate discovered: origin={} fingerprintAvailable=true",
                            origin.toString());
    return TlsDiscoveryResult(origin, manager.captured()->front());
}

}  // namespace keldrow::client::tls::discovery
