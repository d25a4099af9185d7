/*
 * Pins the RFC 2253 text that CertificateFields::rfc2253 writes for an X509_NAME. Each row lists
 * entries in certificate order; formatted() builds a name from them through OpenSSL and returns
 * its text, which must equal the row's literal byte for byte. The names are built directly, so no
 * certificate, key or signature takes part.
 */
#include "cert/x509/CertificateFields.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace keldrow::cert::x509 {
namespace {

struct Entry {
    std::string type;
    std::string value;
    int set = 0;  // 0: a new RDN; -1: into the RDN before
    int kind = MBSTRING_UTF8;
};

std::string formatted(const std::vector<Entry>& entries) {
    // The smart pointer frees the name on the throw below as well as on return.
    const std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
    for (const auto& entry : entries) {
        // Position -1 appends, so the list order becomes the encoded order. The size is passed so
        // that OpenSSL need not look for a terminating NUL.
        if (X509_NAME_add_entry_by_txt(name.get(), entry.type.c_str(), entry.kind,
                                       reinterpret_cast<const unsigned char*>(entry.value.data()),
                                       static_cast<int>(entry.value.size()), -1, entry.set) != 1) {
            throw std::runtime_error("cannot add " + entry.type);
        }
    }
    return CertificateFields::rfc2253(name.get());
}

TEST(CertificateFieldsNameTest, WritesTheStringFormOfRfc2253) {
    const std::vector<std::tuple<std::string, std::vector<Entry>, std::string>> cases{
        {"RDNs last first",
         {{"C", "DE"}, {"O", "Keldrow"}, {"CN", "localhost"}},
         "CN=localhost,O=Keldrow,C=DE"},
        {"all keywords",
         {{"DC", "example"},
          {"ST", "Bavaria"},
          {"L", "Munich"},
          {"street", "Main 1"},
          {"OU", "Ops"},
          {"UID", "u1"}},
         "UID=u1,OU=Ops,STREET=Main 1,L=Munich,ST=Bavaria,DC=example"},
        {"specials escaped", {{"CN", "a,b+c\"d\\e<f>g;h"}}, "CN=a\\,b\\+c\\\"d\\\\e\\<f\\>g\\;h"},
        {"leading hash and spaces", {{"CN", "#x "}, {"O", " y"}}, "O=\\ y,CN=\\#x\\ "},
        {"inner hash and spaces stay", {{"CN", "a # b"}}, "CN=a # b"},
        {"UTF-8 stays", {{"CN", "M\xC3\xBCller"}}, "CN=M\xC3\xBCller"},
        {"controls as hex",
         {{"CN", std::string("a\x01"
                             "b\x7F"
                             "c\xC2\x85",
                             7)}},
         "CN=a\\01b\\7Fc\\C2\\85"},
        {"multi-valued RDN keeps its order", {{"O", "K"}, {"CN", "x"}, {"OU", "y", -1}}, "CN=x+OU=y,O=K"},
        {"types without keyword as OID and DER hex",
         {{"CN", "a"}, {"emailAddress", "a@b.c", 0, MBSTRING_ASC}},
         "1.2.840.113549.1.9.1=#1605614062"
         "2e63,CN=a"},
        {"serialNumber has no keyword", {{"serialNumber", "42", 0, MBSTRING_ASC}}, "2.5.4.5=#13023432"},
        {"empty name", {}, ""},
    };
    for (const auto& [label, entries, expected] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(formatted(entries), expected);
    }
    EXPECT_EQ(CertificateFields::rfc2253(nullptr), "");
}

}  // namespace
}  // namespace keldrow::cert::x509
