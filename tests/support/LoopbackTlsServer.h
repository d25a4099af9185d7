#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cert/x509/AsymmetricKey.h"
#include "cert/x509/Certificate.h"
#include "support/TestCertificates.h"
#include "util/OpenSsl.h"

// TLS peers for the tests of the handshake-only connections: certificates made
// for the purpose and a TLS server on 127.0.0.1 in a thread of the test.
namespace keldrow::testing {

// A key with a certificate and the issuers to present after it.
struct TlsIdentity {
    cert::x509::AsymmetricKey key;
    cert::x509::Certificate certificate;
    std::vector<cert::x509::Certificate> issuers;
};

struct IssueOptions {
    std::string commonName = "localhost";
    // Subject alternative names in OpenSSL's form; empty for none.
    std::string subjectAltNames = "DNS:localhost,IP:127.0.0.1";
    long notBeforeDays = -1;
    long notAfterDays = 30;
    bool ca = false;
};

// A certificate for `options`, signed by `issuer` or, without one, by its own key.
inline TlsIdentity issueIdentity(const IssueOptions& options, const TlsIdentity* issuer = nullptr) {
    TlsIdentity identity{p256Key(), {}, {}};
    const util::X509Ptr builder = certificateBuilder(identity.key, options.commonName);
    X509_gmtime_adj(X509_getm_notBefore(builder.get()), options.notBeforeDays * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(builder.get()), options.notAfterDays * 24 * 3600);
    static std::atomic<long> serial{1000};
    ASN1_INTEGER_set(X509_get_serialNumber(builder.get()), ++serial);
    if (issuer != nullptr) {
        X509_set_issuer_name(builder.get(), X509_get_subject_name(issuer->certificate.x509()));
    }
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer->certificate.x509() : builder.get(), builder.get(), nullptr,
                   nullptr, 0);
    const auto add = [&](int nid, const std::string& value) {
        util::X509ExtensionPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
        if (!extension || X509_add_ext(builder.get(), extension.get(), -1) != 1) {
            throw util::OpenSslError("test extension failed");
        }
    };
    add(NID_basic_constraints, options.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (!options.subjectAltNames.empty()) {
        add(NID_subject_alt_name, options.subjectAltNames);
    }
    identity.certificate = sign(builder.get(), issuer ? issuer->key : identity.key);
    if (issuer != nullptr) {
        identity.issuers.push_back(issuer->certificate);
    }
    return identity;
}

// A listening socket on 127.0.0.1 and an ephemeral port, which `port` receives.
inline int listenOnLoopback(int& port, int backlog = 8) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, backlog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (listener >= 0) {
            ::close(listener);
        }
        throw std::runtime_error("test server socket failed");
    }
    port = ntohs(address.sin_port);
    return listener;
}

// A TLS server on 127.0.0.1 and an ephemeral port that takes one connection at a
// time. HANDSHAKE completes handshakes with its identity and then counts the
// application bytes the client sends before it closes; SILENT accepts the TCP
// connection and never answers.
class LoopbackTlsServer {
  public:
    enum class Mode { HANDSHAKE, SILENT };

    explicit LoopbackTlsServer(const TlsIdentity& identity, Mode mode = Mode::HANDSHAKE) : mode_(mode) {
        // A client that goes away mid-write must not end the test binary.
        std::signal(SIGPIPE, SIG_IGN);
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr || SSL_CTX_use_certificate(context_, identity.certificate.x509()) != 1 ||
            SSL_CTX_use_PrivateKey(context_, identity.key.get()) != 1) {
            throw util::OpenSslError("test server context failed");
        }
        for (const auto& issuer : identity.issuers) {
            SSL_CTX_add1_chain_cert(context_, issuer.x509());
        }
        listener_ = listenOnLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }

    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    ~LoopbackTlsServer() {
        stopping_ = true;
        thread_.join();
        for (const int fd : held_) {
            ::close(fd);
        }
        ::close(listener_);
        SSL_CTX_free(context_);
    }

    int port() const { return port_; }
    std::string origin(const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_);
    }

    // Waits until `count` connections were handled to their end; false after 5 s.
    bool waitForConnections(int count) {
        std::unique_lock lock(mutex_);
        return handled_.wait_for(lock, std::chrono::seconds(5), [&] { return connections_ >= count; });
    }

    int connections() {
        const std::lock_guard lock(mutex_);
        return connections_;
    }
    int completedHandshakes() {
        const std::lock_guard lock(mutex_);
        return completedHandshakes_;
    }
    std::size_t applicationBytes() {
        const std::lock_guard lock(mutex_);
        return applicationBytes_;
    }
    // The server name the last client sent, empty for none.
    std::string serverName() {
        const std::lock_guard lock(mutex_);
        return serverName_;
    }

  private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) {
                continue;
            }
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            if (mode_ == Mode::SILENT) {
                held_.push_back(fd);
                finish(false, 0, "");
                continue;
            }
            handshake(fd);
        }
    }

    void handshake(int fd) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        bool completed = false;
        std::size_t bytes = 0;
        std::string name;
        if (SSL_accept(ssl) == 1) {
            completed = true;
            const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            name = sent ? sent : "";
            char buffer[1024];
            int got = 0;
            while ((got = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                bytes += static_cast<std::size_t>(got);
            }
        } else {
            const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
            name = sent ? sent : "";
        }
        SSL_free(ssl);
        ::close(fd);
        ERR_clear_error();
        finish(completed, bytes, name);
    }

    void finish(bool completed, std::size_t bytes, const std::string& name) {
        {
            const std::lock_guard lock(mutex_);
            ++connections_;
            completedHandshakes_ += completed ? 1 : 0;
            applicationBytes_ += bytes;
            serverName_ = name;
        }
        handled_.notify_all();
    }

    Mode mode_;
    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::vector<int> held_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable handled_;
    int connections_ = 0;
    int completedHandshakes_ = 0;
    std::size_t applicationBytes_ = 0;
    std::string serverName_;
};

}  // namespace keldrow::testing
