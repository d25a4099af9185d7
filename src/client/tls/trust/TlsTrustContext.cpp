/*
 * Applies the per-connection half of a trust context to an SSL object before its handshake. The
 * verify callback later finds the outcome slot through the same extra-data index.
 */
#include "client/tls/trust/TlsTrustContext.h"

#include <openssl/x509v3.h>

#include <arpa/inet.h>

namespace keldrow::client::tls::trust {

namespace {

// inet_pton returns 1 only for a well-formed address; 16 bytes hold the larger, IPv6 form.
bool isIpLiteral(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

int TlsTrustContext::outcomeIndex() {
    // Registered once, on first use, so every SSL shares one index.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void TlsTrustContext::prepare(SSL* ssl, const std::string& host, TlsVerifyOutcome* outcome) const {
    const bool ip = isIpLiteral(host);
    // Server name indication carries DNS names, not addresses.
    if (!ip) {
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    if (hostNameCheck_) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        }
    }
    SSL_set_ex_data(ssl, outcomeIndex(), outcome);
}

}  // namespace keldrow::client::tls::trust
