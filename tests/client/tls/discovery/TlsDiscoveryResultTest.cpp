#include "client/tls/discovery/TlsDiscoveryResult.h"

#include <gtest/gtest.h>

#include "support/TestCertificates.h"
#include "util/Text.h"

namespace keldrow::client::tls::discovery {
namespace {

using origin::TlsOrigin;

// A self-signed certificate whose subject holds the attributes in this order,
// each value a UTF8String, without the length limits of the attribute types.
cert::x509::Certificate withSubject(const std::vector<std::pair<std::string, std::string>>& attributes) {
    const auto key = testing::p256Key();
    const util::X509Ptr builder = testing::certificateBuilder(key, "placeholder");
    X509_NAME* name = X509_NAME_new();
    for (const auto& [type, value] : attributes) {
        X509_NAME_add_entry_by_txt(name, type.c_str(), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(value.c_str()),
                                   static_cast<int>(value.size()), -1, 0);
    }
    X509_set_subject_name(builder.get(), name);
    X509_NAME_free(name);
    return testing::sign(builder.get(), key);
}

TEST(TlsDiscoveryResultTest, SubjectIsTheRfc2253FormCutAt256Units) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> attributes;
        std::string subject;
    };
    const std::string fits(253, 'a');  // "CN=" + 253 = 256
    const std::vector<Case> cases = {
        {"most specific first",
         {{"C", "DE"}, {"O", "Team"}, {"CN", "web.example"}},
         "CN=web.example,O=Team,C=DE"},
        {"special characters escaped", {{"CN", "a,b+c"}}, "CN=a\\,b\\+c"},
        {"UTF-8 kept", {{"CN", "Caf\u00e9"}}, "CN=Caf\u00e9"},
        {"C0 control escaped", {{"CN", "a\x1b[2Jb"}}, "CN=a\\1B[2Jb"},
        {"C1 control escaped", {{"CN", "a\u009b2Jb"}}, "CN=a\\C2\\9B2Jb"},
        {"exactly 256", {{"CN", fits}}, "CN=" + fits},
        {"300 cut", {{"CN", std::string(297, 'b')}}, "CN=" + std::string(253, 'b') + "\u2026"},
        {"no pair split",
         {{"CN", std::string(252, 'c') + "\U0001F600"}},
         "CN=" + std::string(252, 'c') + "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsDiscoveryResult result(TlsOrigin::normalize("https://web.example"),
                                        withSubject(c.attributes));
        EXPECT_EQ(result.subject(), c.subject);
        EXPECT_LE(util::utf16Length(result.subject()), 257u);
    }
}

TEST(TlsDiscoveryResultTest, HoldsBothComponentsAndComparesThem) {
    const auto origin = TlsOrigin::normalize("https://web.example");
    const auto certificate = testing::makeCertificate();
    EXPECT_THROW(TlsDiscoveryResult(origin, cert::x509::Certificate()), util::NullArgumentError);
    EXPECT_EQ(TlsDiscoveryResult(origin, certificate), TlsDiscoveryResult(origin, certificate));
    EXPECT_NE(TlsDiscoveryResult(origin, certificate),
              TlsDiscoveryResult(origin, testing::makeCertificate()));
    EXPECT_NE(TlsDiscoveryResult(origin, certificate),
              TlsDiscoveryResult(TlsOrigin::normalize("https://web.example:8443"), certificate));
}

}  // namespace
}  // namespace keldrow::client::tls::discovery
