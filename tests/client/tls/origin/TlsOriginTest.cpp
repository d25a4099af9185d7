/*
 * Pins down how a written URL becomes a canonical origin of scheme, host and port, and which
 * message each kind of bad input gets. Two tables feed normalize, one comparing the resulting text
 * and one the exception message. The remaining tests cover what rests on that canonical form,
 * namely equality, hash and storage key, along with the causes attached to failures and the
 * loopback names.
 */
#include "client/tls/origin/TlsOrigin.h"

#include <gtest/gtest.h>

namespace keldrow::client::tls::origin {
namespace {

TEST(TlsOriginTest, Normalises) {
    // The first row shows most steps together: blanks trimmed, scheme and host in lower case, the
    // root slash dropped and the default port written out, 443 for https and 80 for http. A colon
    // with no digits after it counts as no port. IPv6 hosts keep their brackets in the text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  HTTPS://Host.EXAMPLE/  ", "https://host.example:443"},
        {"https://host.example:8443", "https://host.example:8443"},
        {"http://localhost", "http://localhost:80"},
        {"http://LOCALHOST", "http://localhost:80"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"https://[2001:DB8::1]", "https://[2001:db8::1]:443"},
        {"https://[::ffff:192.0.2.1]:9443", "https://[::ffff:192.0.2.1]:9443"},
        {"https://host.example:", "https://host.example:443"},
        {"https://192.0.2.10", "https://192.0.2.10:443"},
        {"https://a.example:443", "https://a.example:443"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example:443"},
        {"https://single", "https://single:443"},
        {"https://123", "https://123:443"},
    };
    for (const auto& [input, canonical] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(TlsOrigin::normalize(input).toString(), canonical);
    }
}

TEST(TlsOriginTest, Refuses) {
    const std::string shape = "TLS origin must contain only a scheme, host, port, and optional root path.";
    const std::string noHost = "TLS origin must contain a host.";
    const std::string scheme = "TLS origin must use http or https.";
    const std::string port = "TLS origin port must be between 1 and 65535.";
    const std::string plain = "Plain HTTP is only allowed for localhost/loopback TLS origins.";
    const std::string unsafe = "TLS origin host is ambiguous or unsafe.";
    const std::string invalid = "TLS origin is not a valid URL.";
    // Several rows depend on which rule speaks first. "host.example:8443" has its host read as a
    // scheme, so the scheme message appears. 4294967739 is 2^32 + 443, which would pass as 443 if
    // the number wrapped at 32 bits. The last row has a label of 64 characters, one above the DNS
    // limit of 63.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "TLS origin is required."},
        {" \t", "TLS origin is required."},
        {"http://host.example", plain},
        {"http://127.0.0.2", plain},
        {"http://[::2]", plain},
        {"https://host.example/api", "TLS origin must not contain a request path."},
        {"https://host.example//", "TLS origin must not contain a request path."},
        {"https://host.example/?", shape},
        {"https://host.example/#", shape},
        {"https://host.example?a=b", shape},
        {"https://user@host.example", shape},
        {"https:host.example:8443", shape},
        {"ftp://host.example", scheme},
        {"host.example", scheme},
        {"host.example:8443", scheme},
        {"https://host.example.", "TLS origin host must not use a trailing dot."},
        {"https://host.example:0", port},
        {"https://host.example:65536", port},
        {"https://a_b.example", noHost},
        {"https://1.2.3.256", noHost},
        {"https://1.2.3", noHost},
        {"https://host.3com", noHost},
        {"https://h\xc3\xa9.example", noHost},
        {"https://a..b", noHost},
        {"https:///path", noHost},
        {"https://host.example:99999999999", port},
        {"https://host.example:4294967739", port},
        {"https://host.example:0000000000", port},
        {"https://host.example:00000000065536", port},
        {"https://[fe80::1%25eth0]", unsafe},
        {"https://[1::2::3]", invalid},
        {"https://", invalid},
        {"https:", invalid},
        {"https://host example", invalid},
        {"https://host.example/%zz", invalid},
        {"1https://host", invalid},
        {"https://" + std::string(64, 'a') + ".example", "TLS origin host is not a valid DNS name."},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        try {
            TlsOrigin::normalize(input);
            ADD_FAILURE() << "accepted";
        } catch (const TlsOriginException& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(TlsOriginTest, OnlyWrappingFailuresCarryACause) {
    const auto causeOf = [](const std::string& input) {
        try {
            TlsOrigin::normalize(input);
        } catch (const TlsOriginException& e) {
            // nested_ptr is non-null when the exception was created while another was being
            // handled, which is how a wrapping failure keeps its cause.
            return static_cast<bool>(e.nested_ptr());
        }
        return false;
    };
    // The URL failure and the DNS name failure wrap a lower-level error; the scheme refusal is the
    // origin's own decision and wraps nothing.
    EXPECT_TRUE(causeOf("https://"));
    EXPECT_TRUE(causeOf("https://" + std::string(64, 'a') + ".example"));
    EXPECT_FALSE(causeOf("ftp://host.example"));
}

TEST(TlsOriginTest, ComponentsEqualityAndStorageKey) {
    const TlsOrigin a = TlsOrigin::normalize("https://a.example");
    const TlsOrigin b = TlsOrigin::normalize("https://A.example:443");
    // The two inputs differ in case and in the written port, yet share one canonical form, so
    // equality, hash and key must agree.
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<TlsOrigin>()(a), std::hash<TlsOrigin>()(b));
    EXPECT_EQ(a.storageKey(), b.storageKey());
    // printf 'https://a.example:443' | sha256sum
    EXPECT_EQ(a.storageKey(), "95b7c3f65cd6bce84f019d5ae6a9809354606405f9837454639c04ca190b288d");
    // Leading zeros are the same port.
    EXPECT_EQ(TlsOrigin::normalize("https://h.example:0000000443"),
              TlsOrigin::normalize("https://h.example"));
    // The range applies to the value and not to the number of digits, so a long run of zeros is
    // accepted.
    EXPECT_EQ(TlsOrigin::normalize("https://h.example:000000000000000008443").port(), 8443);
    const TlsOrigin v6 = TlsOrigin::normalize("http://[::1]:8080");
    // The bare address is returned here, without the brackets that the canonical text has.
    EXPECT_EQ(v6.host(), "::1");
    EXPECT_EQ(v6.port(), 8080);
    EXPECT_EQ(v6.scheme(), "http");
    EXPECT_NE(a, TlsOrigin::normalize("https://a.example:8443"));
}

TEST(TlsOriginTest, KnowsOnlyTheLoopbackNames) {
    for (const std::string host : {"localhost", "LocalHost", "127.0.0.1", "::1", "[::1]"}) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(TlsOrigin::isLoopbackHost(host));
    }
    for (const std::string host :
         {"127.0.0.2", "localhost.", "0.0.0.0", "[0:0:0:0:0:0:0:1]", "ip6-localhost", ""}) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(TlsOrigin::isLoopbackHost(host));
    }
}

}  // namespace
}  // namespace keldrow::client::tls::origin
