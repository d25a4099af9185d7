/*
 * Opens a non-blocking TCP connection and drives an OpenSSL client handshake over it, with poll
 * doing the waiting. A caller runs connect, which creates the SSL object, prepares that object
 * through ssl(), and then runs handshake. These steps share the socket and the SSL object, and a
 * step that throws leaves both in place for close, which the destructor also calls.
 */
#include "client/tls/handshake/TlsHandshake.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/OpenSsl.h"

namespace keldrow::client::tls::handshake {

namespace {

// Tries one address and returns a connected descriptor, or -1 with the reason in `error`. The
// descriptor stays non-blocking, and the handshake loop depends on that: SSL calls then ask for a
// wait instead of blocking past the time-out.
int connectWithTimeout(const addrinfo* address, std::chrono::milliseconds timeout, std::string& error) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
        return fd;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; any
    // other error ends the attempt on this address.
    if (errno != EINPROGRESS) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
    if (ready == 0) {
        error = "connect timed out after " + std::to_string(timeout.count()) + " ms";
        ::close(fd);
        return -1;
    }
    // Becoming writable only means that the attempt has ended, so SO_ERROR has to tell whether it
    // succeeded.
    int soError = 0;
    socklen_t length = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
    if (ready < 0 || soError != 0) {
        error = std::strerror(ready < 0 ? errno : soError);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::chrono::milliseconds> handshakeWaitMillis(std::chrono::nanoseconds timeout) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
    // The upper bound lets the count fit the int that poll takes, and the lower one keeps out
    // negative values, which poll reads as no limit. For example, 1,500,000 ns gives 1 ms, while
    // 999,999 ns truncates to 0 and gives nullopt.
    if (millis.count() < 1 || millis.count() > INT32_MAX) {
        return std::nullopt;
    }
    return millis;
}

TlsHandshake::TlsHandshake(SSL_CTX* context, std::chrono::milliseconds timeout)
    : context_(context), timeout_(timeout) {}

TlsHandshake::~TlsHandshake() {
    close();
}

void TlsHandshake::close() noexcept {
    if (ssl_) {
        if (established_) {
            // One non-blocking attempt: the close_notify goes out, the peer's is
            // not awaited.
            SSL_shutdown(ssl_);
        }
        // SSL_set_fd does not pass ownership of the socket to the SSL object, so the descriptor is
        // closed separately below.
        SSL_free(ssl_);
        ssl_ = nullptr;
        // OpenSSL's error queue belongs to the thread, so anything the shutdown left there could
        // be reported by a later, unrelated call.
        ERR_clear_error();
    }
    if (socket_ >= 0) {
        ::close(socket_);
        socket_ = -1;
    }
    // With all three fields reset, a second close, such as the destructor's after an explicit one,
    // does nothing.
    established_ = false;
}

void TlsHandshake::connect(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses);
    if (rc != 0) {
        throw TlsHandshakeIoException("Unable to resolve " + host + ": " + ::gai_strerror(rc));
    }
    std::string error = "no address";
    // Addresses are tried in the resolver's order until one connects. Each gets the full time-out,
    // so two silent addresses at 5000 ms can take 10 seconds, and `error` keeps only the last
    // failure.
    for (const addrinfo* address = addresses; address && socket_ < 0; address = address->ai_next) {
        socket_ = connectWithTimeout(address, timeout_, error);
    }
    ::freeaddrinfo(addresses);
    if (socket_ < 0) {
        throw TlsHandshakeIoException("Unable to connect to " + host + ":" + std::to_string(port) + ": " +
                                      error);
    }
    ssl_ = SSL_new(context_);
    if (!ssl_ || SSL_set_fd(ssl_, socket_) != 1) {
        throw TlsHandshakeIoException(util::describeOpenSslErrors("Unable to start TLS"));
    }
    SSL_set_connect_state(ssl_);
}

void TlsHandshake::waitFor(short events) {
    pollfd waiting{socket_, events, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(timeout_.count()));
    if (ready == 0) {
        throw TlsHandshakeIoException("TLS handshake timed out after " + std::to_string(timeout_.count()) +
                                      " ms");
    }
    if (ready < 0) {
        throw TlsHandshakeIoException(std::string("TLS handshake failed: ") + std::strerror(errno));
    }
}

void TlsHandshake::handshake() {
    // SSL_get_error also looks at the thread's error queue, so entries from earlier work could
    // make it misjudge the result.
    ERR_clear_error();
    for (;;) {
        const int rc = SSL_do_handshake(ssl_);
        if (rc == 1) {
            established_ = true;
            return;
        }
        const int error = SSL_get_error(ssl_, rc);
        // The wait is for the direction OpenSSL asks for, after which the same call is repeated.
        // Each wait starts the time-out anew.
        if (error == SSL_ERROR_WANT_READ) {
            waitFor(POLLIN);
        } else if (error == SSL_ERROR_WANT_WRITE) {
            waitFor(POLLOUT);
        } else {
            std::string message = util::describeOpenSslErrors("TLS handshake failed");
            const long verify = SSL_get_verify_result(ssl_);
            if (verify != X509_V_OK) {
                message +=
                    "; certificate verification: " + std::string(X509_verify_cert_error_string(verify));
            }
            throw TlsHandshakeIoException(message);
        }
    }
}

}  // namespace keldrow::client::tls::handshake
