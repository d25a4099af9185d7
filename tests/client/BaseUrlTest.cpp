/*
 * Checks which base URLs are accepted, how an endpoint path is joined to them, and which message
 * each refused one gives. Validation happens in the constructor, so a BaseUrl that exists has
 * passed it, and endpoint() only has to append a path. The last test checks that a copy keeps the
 * parsed parts.
 */
#include "client/BaseUrl.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "util/Errors.h"

namespace keldrow::client {
namespace {

TEST(BaseUrlTest, AcceptsAndJoins) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {" https://h:8443/ ", "/api/v1/users", "https://h:8443/api/v1/users"},
        {"https://h", "/api/v1/users", "https://h/api/v1/users"},
        {"https://h/base", "/api/v1/auth/me", "https://h/base/api/v1/auth/me"},
        {"https://h/pki/", "/api/v1/users", "https://h/pki/api/v1/users"},
        {"https://h//", "/x", "https://h//x"},
        {"HTTP://LOCALHOST:8080", "/x", "HTTP://LOCALHOST:8080/x"},
        {"http://127.0.0.1", "/x", "http://127.0.0.1/x"},
        {"http://[::1]:15080", "/x", "http://[::1]:15080/x"},
    };
    for (const auto& [base, path, url] : cases) {
        SCOPED_TRACE(base);
        EXPECT_EQ(BaseUrl(base).endpoint(path), url);
    }
}

TEST(BaseUrlTest, Refuses) {
    const std::string origin = "baseUrl must be an origin without credentials, query, or fragment";
    const std::string https = "baseUrl must use HTTPS unless it targets localhost";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "baseUrl must not be blank"},
        {"   ", "baseUrl must not be blank"},
        {"https://a b", "baseUrl must be a valid absolute URI"},
        {"https://h/%zz", "baseUrl must be a valid absolute URI"},
        {"https://user@h", origin},
        {"https://h?x=1", origin},
        {"https://h?", origin},
        {"https://h#top", origin},
        {"//h/path", origin},
        {"https://my_host", origin},
        {"http://127.0.0.2", https},
        {"http://h", https},
        {"ftp://h", https},
    };
    for (const auto& [base, message] : cases) {
        SCOPED_TRACE(base);
        try {
            const BaseUrl parsed(base);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// A command parses its base URL once and hands the value on; copies keep it.
TEST(BaseUrlTest, TheValueKeepsWhatWasParsed) {
    const BaseUrl base("  https://pki.example:8443/prefix/ ");
    const BaseUrl copy = base;
    EXPECT_EQ(copy.text(), "https://pki.example:8443/prefix/");
    EXPECT_EQ(copy.uri().host, "pki.example");
    EXPECT_EQ(copy.uri().port, 8443);
    EXPECT_EQ(copy.endpoint("/api/v1/ping"), "https://pki.example:8443/prefix/api/v1/ping");
}

}  // namespace
}  // namespace keldrow::client
