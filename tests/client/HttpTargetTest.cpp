#include "client/HttpTarget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/BaseUrl.h"
#include "client/KeldrowClient.h"

namespace keldrow::client {
namespace {

struct TargetCase {
    std::string base;
    std::string path;
    std::string url;
    std::string host;
    std::string hostText;
    std::string port;
    std::string authority;
    std::string pathAndQuery;
    std::string origin;
};

// What the transport connects to, names in the Host header and asks the trust
// store for comes from the base URL's one parse; a URL text taken apart by the
// request builders must give the same.
TEST(HttpTargetTest, ABaseUrlAndItsUrlTextGiveTheSameTarget) {
    const std::vector<TargetCase> cases = {
        {" https://Pki.Example:8443/ ", "/api/v1/users?page=1",
         "https://Pki.Example:8443/api/v1/users?page=1", "Pki.Example", "Pki.Example", "8443",
         "Pki.Example:8443", "/api/v1/users?page=1", "https://pki.example:8443"},
        {"https://h/pki/", "/api/v1/auth/me", "https://h/pki/api/v1/auth/me", "h", "h", "443", "h",
         "/pki/api/v1/auth/me", "https://h:443"},
        {"https://h//", "/x", "https://h//x", "h", "h", "443", "h", "//x", "https://h:443"},
        {"HTTP://LOCALHOST", "", "HTTP://LOCALHOST", "LOCALHOST", "LOCALHOST", "80", "LOCALHOST", "/",
         "http://localhost:80"},
        {"http://[::1]:15080", "/x", "http://[::1]:15080/x", "::1", "[::1]", "15080", "[::1]:15080", "/x",
         "http://[::1]:15080"},
        {"https://h.example:0000000443", "/x", "https://h.example:0000000443/x", "h.example", "h.example",
         "443", "h.example:0000000443", "/x", "https://h.example:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        const HttpTarget fromBase = KeldrowClient::endpoint(BaseUrl(c.base), c.path);
        const HttpTarget fromText(c.url);
        for (const HttpTarget* target : {&fromBase, &fromText}) {
            EXPECT_EQ(target->text(), c.url);
            EXPECT_EQ(target->server().host, c.host);
            EXPECT_EQ(target->server().hostText, c.hostText);
            EXPECT_EQ(target->server().port, c.port);
            EXPECT_EQ(target->server().authority, c.authority);
            EXPECT_EQ(target->pathAndQuery(), c.pathAndQuery);
            EXPECT_EQ(target->origin().toString(), c.origin);
        }
    }
}

// Every request of one base URL shares the server it parsed, origin included.
TEST(HttpTargetTest, RequestsOfOneBaseUrlShareItsServer) {
    const BaseUrl base("https://pki.example/prefix");
    const HttpTarget first = base.target("/api/v1/a");
    const HttpTarget second = base.target("/api/v1/b");
    EXPECT_EQ(&first.server(), &second.server());
    EXPECT_EQ(&first.origin(), &base.origin());
}

// A URL the origin rules refuse is still a base URL; the refusal comes when a
// request is sent, with the origin's own message, as before.
TEST(HttpTargetTest, AnOriginRefusalWaitsForTheRequest) {
    const BaseUrl base("https://h.example.");
    const HttpTarget target = base.target("/x");
    try {
        (void)target.origin();
        ADD_FAILURE() << "accepted";
    } catch (const tls::origin::TlsOriginException& e) {
        EXPECT_STREQ(e.what(), "TLS origin host must not use a trailing dot.");
    }
    EXPECT_THROW((void)HttpTarget().server(), util::NullArgumentError);
}

}  // namespace
}  // namespace keldrow::client
