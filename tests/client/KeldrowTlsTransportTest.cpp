#include "client/KeldrowTlsTransport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"
#include "client/tls/certificate/CertificateFingerprint.h"
#include "support/LoopbackTlsServer.h"

namespace keldrow::client {
namespace {

using namespace std::chrono_literals;
using tls::origin::TlsOrigin;
using tls::profile::TlsTrustProfile;

// A plain HTTP server on 127.0.0.1 that answers one request with 200 and keeps
// the bytes of its head.
class OneAnswerHttpServer {
  public:
    OneAnswerHttpServer() {
        listener_ = testing::listenOnLoopback(port_, 1);
        thread_ = std::thread([this] { serve(); });
    }
    OneAnswerHttpServer(const OneAnswerHttpServer&) = delete;
    OneAnswerHttpServer& operator=(const OneAnswerHttpServer&) = delete;
    ~OneAnswerHttpServer() {
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    // Valid once the answer was read.
    const std::string& head() const { return head_; }

  private:
    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 5000) <= 0) {
            return;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char buffer[1024];
        while (head_.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            head_.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    int listener_ = -1;
    int port_ = 0;
    std::string head_;
    std::thread thread_;
};

// Remembers every origin the transport asks for.
class RecordingProfileStore : public tls::persistence::InMemoryTlsTrustProfileStore {
  public:
    std::optional<TlsTrustProfile> findTlsProfile(const TlsOrigin& origin) override {
        asked.push_back(origin);
        return InMemoryTlsTrustProfileStore::findTlsProfile(origin);
    }
    std::vector<TlsOrigin> asked;
};

// The request line and the Host header come from the base URL's own parse: its
// path prefix kept, the query of the operation after it.
TEST(KeldrowTlsTransportTest, ARequestReachesTheHostPortAndPathOfItsBaseUrl) {
    OneAnswerHttpServer server;
    tls::persistence::InMemoryTlsTrustProfileStore store;
    KeldrowTlsTransport transport(store, tls::trust::TlsTrustContextFactory(), 4s);
    const KeldrowClient client(transport, 10s);
    const BaseUrl base(" http://127.0.0.1:" + std::to_string(server.port()) + "/pki/ ");

    const HttpRequest request = client.unauthorizedRequest(KeldrowClient::endpoint(base, "/api/v1/x?a=b+c"));
    const HttpResponse response = transport.send(request, BodyKind::TEXT);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
    EXPECT_EQ(request.uri(), "http://127.0.0.1:" + std::to_string(server.port()) + "/pki/api/v1/x?a=b+c");
    const std::string& head = server.head();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /pki/api/v1/x?a=b+c HTTP/1.1");
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos)
        << head;
}

// The trust profile is looked up under the base URL's normalised origin, so a
// pin stored for https://127.0.0.1:<port> serves a base URL written in another
// case and with a padded port.
TEST(KeldrowTlsTransportTest, TheTrustProfileIsThatOfTheBaseUrlsNormalisedOrigin) {
    const testing::TlsIdentity identity = testing::issueIdentity({});
    testing::LoopbackTlsServer server(identity);
    RecordingProfileStore store;
    const TlsOrigin origin = TlsOrigin::normalize(server.origin());
    store.putTlsProfile(TlsTrustProfile::tofu(
        origin, tls::certificate::CertificateFingerprint::sha256(identity.certificate)));
    KeldrowTlsTransport transport(store, tls::trust::TlsTrustContextFactory(), 4s);
    const KeldrowClient client(transport, 10s);
    const BaseUrl base("HTTPS://127.0.0.1:000" + std::to_string(server.port()) + "/");

    HttpRequest request = client.unauthorizedRequest(KeldrowClient::endpoint(base, "/api/v1/auth/ping"));
    request.timeout = 300ms;  // the test server never answers
    // Past the pinned handshake, the wait for an answer runs out: an I/O
    // failure, not a refused certificate.
    EXPECT_THROW(transport.send(request, BodyKind::TEXT), HttpIoException);

    ASSERT_EQ(store.asked.size(), 1u);
    EXPECT_EQ(store.asked.front(), origin);
    EXPECT_EQ(&request.target.origin(), &base.origin());
    ASSERT_TRUE(server.waitForConnections(1));
    EXPECT_EQ(server.completedHandshakes(), 1);
}

// A base URL that names no origin is refused at the send with the origin's own
// failure, and nothing is connected.
TEST(KeldrowTlsTransportTest, AnUnusableOriginIsRefusedBeforeAnythingIsSent) {
    RecordingProfileStore store;
    KeldrowTlsTransport transport(store, tls::trust::TlsTrustContextFactory(), 4s);
    const KeldrowClient client(transport, 10s);
    const HttpRequest request =
        client.unauthorizedRequest(KeldrowClient::endpoint(BaseUrl("https://h.example."), "/x"));
    try {
        transport.send(request, BodyKind::TEXT);
        ADD_FAILURE() << "sent";
    } catch (const tls::origin::TlsOriginException& e) {
        EXPECT_STREQ(e.what(), "TLS origin host must not use a trailing dot.");
    }
    EXPECT_TRUE(store.asked.empty());
}

}  // namespace
}  // namespace keldrow::client
