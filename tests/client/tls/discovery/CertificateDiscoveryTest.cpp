#include "client/tls/discovery/CertificateDiscovery.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "client/tls/trust/TlsTrustContext.h"
#include "support/LogCapture.h"
#include "support/LoopbackTlsServer.h"

namespace keldrow::client::tls::discovery {
namespace {

using namespace std::chrono_literals;
using keldrow::testing::IssueOptions;
using keldrow::testing::LoopbackTlsServer;
using origin::TlsOrigin;

constexpr auto category = "keldrow.client.tls.discovery.CertificateDiscovery";

std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const TlsDiscoveryException& e) {
        return e.what();
    }
    return "<no failure>";
}

// A loopback port where nothing listens.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(CertificateDiscoveryTest, TimeOutsOutsideTheSupportedRangeAreRefused) {
    EXPECT_EQ(messageOf([] { CertificateDiscovery(0ns); }), "TLS discovery timeout must be positive.");
    EXPECT_EQ(messageOf([] { CertificateDiscovery(-5s); }), "TLS discovery timeout must be positive.");

    struct Case {
        std::chrono::nanoseconds timeout;
        std::optional<std::chrono::milliseconds> millis;
    };
    const std::vector<Case> cases = {
        {1ns, std::nullopt},
        {999'999ns, std::nullopt},
        {1ms, 1ms},
        {1'999'999ns, 1ms},
        {5s, 5000ms},
        {std::chrono::milliseconds(INT32_MAX), std::chrono::milliseconds(INT32_MAX)},
        {std::chrono::milliseconds(INT32_MAX) + 1ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        if (c.millis) {
            EXPECT_EQ(CertificateDiscovery::toTimeoutMillis(c.timeout), *c.millis);
        } else {
            EXPECT_EQ(messageOf([&] { CertificateDiscovery::toTimeoutMillis(c.timeout); }),
                      "TLS discovery timeout is outside the supported range.");
        }
    }
}

TEST(CertificateDiscoveryTest, ASubMillisecondTimeOutFailsBeforeConnecting) {
    const LoopbackTlsServer server(testing::issueIdentity({}));
    const CertificateDiscovery discovery(500us);
    EXPECT_EQ(messageOf([&] { discovery.discover(TlsOrigin::normalize(server.origin())); }),
              "TLS discovery timeout is outside the supported range.");
}

TEST(CertificateDiscoveryTest, PlainHttpIsRefusedWithoutAConnection) {
    const CertificateDiscovery discovery(5s);
    EXPECT_EQ(messageOf([&] { discovery.discover(TlsOrigin::normalize("http://127.0.0.1:1")); }),
              "TLS discovery requires an HTTPS origin.");
}

TEST(CertificateDiscoveryTest, WhateverTheServerPresentsIsCapturedAndNeverAccepted) {
    const auto ca = testing::issueIdentity({.commonName = "Test CA", .subjectAltNames = "", .ca = true});
    struct Case {
        std::string name;
        testing::TlsIdentity identity;
    };
    const std::vector<Case> cases = {
        {"self-signed", testing::issueIdentity({})},
        {"expired", testing::issueIdentity({.notBeforeDays = -30, .notAfterDays = -1}, &ca)},
        {"another name",
         testing::issueIdentity({.commonName = "other", .subjectAltNames = "DNS:other.example"}, &ca)},
        {"chain of two, leaf first", testing::issueIdentity({}, &ca)},
    };
    const CertificateDiscovery discovery(5s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackTlsServer server(c.identity);
        const auto origin = TlsOrigin::normalize(server.origin());
        const TlsDiscoveryResult result = discovery.discover(origin);
        EXPECT_EQ(result.origin(), origin);
        EXPECT_EQ(result.leafCertificate(), c.identity.certificate);
        ASSERT_TRUE(server.waitForConnections(1));
        EXPECT_EQ(server.completedHandshakes(), 0);
        EXPECT_EQ(server.applicationBytes(), 0u);
    }
}

TEST(CertificateDiscoveryTest, TheServerNameIsSentForADnsHostOnly) {
    const CertificateDiscovery discovery(5s);
    LoopbackTlsServer server(testing::issueIdentity({}));
    discovery.discover(TlsOrigin::normalize(server.origin("localhost")));
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.serverName(), "localhost");
    discovery.discover(TlsOrigin::normalize(server.origin("127.0.0.1")));
    ASSERT_TRUE(server.waitForConnections(2));
    EXPECT_EQ(server.serverName(), "");
}

TEST(CertificateDiscoveryTest, NoCertificateWithoutAServerThatPresentsOne) {
    const std::string noCertificate = "TLS discovery did not receive a server certificate.";
    const CertificateDiscovery discovery(5s);
    EXPECT_EQ(
        messageOf([&] {
            discovery.discover(TlsOrigin::normalize("https://127.0.0.1:" + std::to_string(closedPort())));
        }),
        noCertificate);
    EXPECT_EQ(messageOf([&] { discovery.discover(TlsOrigin::normalize("https://no-such-host.invalid")); }),
              noCertificate);
}

TEST(CertificateDiscoveryTest, AServerThatNeverAnswersEndsAfterTheTimeOut) {
    LoopbackTlsServer silent(testing::issueIdentity({}), LoopbackTlsServer::Mode::SILENT);
    const CertificateDiscovery discovery(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf([&] { discovery.discover(TlsOrigin::normalize(silent.origin())); }),
              "TLS discovery did not receive a server certificate.");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 200ms);
    EXPECT_LT(elapsed, 2s);
}

TEST(CertificateDiscoveryTest, LogsOneInformationLinePerDiscoveryAndTheHandshakeEndAtDebug) {
    const keldrow::testing::LogCapture log(category);
    LoopbackTlsServer server(testing::issueIdentity({}));
    const CertificateDiscovery discovery(5s);
    discovery.discover(TlsOrigin::normalize(server.origin("LOCALHOST")));
    const std::string origin = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(log.text(), "debug TLS certificate discovery handshake ended: origin=" + origin +
                              " certificateCaptured=true\n"
                              "info TLS certificate discovered: origin=" +
                              origin + " fingerprintAvailable=true\n");

    const keldrow::testing::LogCapture failed(category);
    const std::string refused = "https://127.0.0.1:" + std::to_string(closedPort());
    messageOf([&] { discovery.discover(TlsOrigin::normalize(refused)); });
    EXPECT_EQ(failed.text(), "debug TLS certificate discovery handshake ended: origin=" + refused +
                                 " certificateCaptured=false\n");
}

TEST(CertificateDiscoveryTest, TheTrustManagerCapturesOnceAndAlwaysRefuses) {
    CertificateDiscovery::CapturingRejectingTrustManager manager;
    const auto certificate = testing::makeCertificate();
    const auto refusal = [](const std::function<void()>& check) -> std::string {
        try {
            check();
        } catch (const trust::TlsCertificateRejection& e) {
            return e.what();
        }
        return "<accepted>";
    };
    EXPECT_EQ(refusal([&] { manager.checkServerTrusted({}); }), "The server presented no certificate.");
    EXPECT_FALSE(manager.captured());
    EXPECT_EQ(refusal([&] { manager.checkClientTrusted({certificate}); }),
              "TLS discovery does not accept client certificates.");
    EXPECT_FALSE(manager.captured());
    EXPECT_EQ(refusal([&] { manager.checkServerTrusted({certificate}); }),
              "TLS discovery intentionally stopped before trust acceptance.");
    ASSERT_TRUE(manager.captured());
    EXPECT_EQ(*manager.captured(), std::vector<cert::x509::Certificate>{certificate});
    EXPECT_TRUE(manager.getAcceptedIssuers().empty());
}

}  // namespace
}  // namespace keldrow::client::tls::discovery
