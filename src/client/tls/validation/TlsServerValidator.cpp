/*
 * Checks a server by connecting, running one handshake under the given trust context and closing
 * again. The context prepares the SSL between connect and handshake, and a refusal by the pin
 * check comes back through the shared TlsVerifyOutcome. Handshake I/O failures are reported as
 * TlsTransportException.
 */
#include "client/tls/validation/TlsServerValidator.h"

#include "client/tls/handshake/TlsHandshake.h"
#include "util/Log.h"

namespace keldrow::client::tls::validation {

TlsServerValidator::TlsServerValidator(std::chrono::nanoseconds handshakeTimeout)
    : handshakeTimeout_(handshakeTimeout) {
    // Rejected at construction, so validate never starts with a zero or negative time-out.
    if (handshakeTimeout_.count() <= 0) {
        throw TlsTransportException("TLS server-validation timeout must be positive.", nullptr);
    }
}

std::chrono::milliseconds TlsServerValidator::toTimeoutMillis(std::chrono::nanoseconds timeout) {
    const auto millis = handshake::handshakeWaitMillis(timeout);
    // An empty result means the duration has no usable millisecond value.
    if (!millis) {
        throw TlsTransportException("TLS server-validation timeout is outside the supported range.", nullptr);
    }
    return *millis;
}

void TlsServerValidator::validate(const origin::TlsOrigin& origin,
                                  const trust::TlsTrustContext& context) const {
    if (origin.scheme() != "https") {
        throw TlsTransportException("TLS server validation requires an HTTPS origin.", nullptr);
    }
    const auto timeout = toTimeoutMillis(handshakeTimeout_);
    // Declared outside the try block so that it outlives the connection and the handler can still
    // read it.
    trust::TlsVerifyOutcome outcome;
    try {
        handshake::TlsHandshake connection(context.sslContext(), timeout);
        connection.connect(origin.host(), origin.port());
        // Must precede the handshake, which uses the host settings and outcome slot set here.
        context.prepare(connection.ssl(), origin.host(), &outcome);
        connection.handshake();
        connection.close();
    } catch (const handshake::TlsHandshakeIoException& failure) {
        // Where our own trust decision refused the server, say why.
        std::exception_ptr cause = std::current_exception();
        if (outcome.rejection) {
            // Keeps the failure's message but nests the rejection as its cause.
            cause = std::make_exception_ptr(
                handshake::TlsHandshakeIoException(failure.what(), outcome.rejection));
        }
        throw TlsTransportException(
            "TLS server validation failed for " + origin.toString() + ". No HTTP request was sent.", cause);
    }
    util::logger("keldrow.client.tls.validation.TlsServerValidator")
        ->info("TLS server validation succeeded: origin={} httpRequestSent=false", origin.toString());
}

}  // namespace keldrow::client::tls::validation
