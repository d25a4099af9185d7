#include "client/tls/certificate/CertificateFingerprint.h"

#include <gtest/gtest.h>

#include "cert/x509/CertificateCodec.h"
#include "client/tls/profile/TlsTrustProfile.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::client::tls::certificate {
namespace {

TEST(CertificateFingerprintTest, IsTheUpperCaseCodecFingerprintAndWhatOpenSslShows) {
    const cert::x509::Certificate certificate = testing::makeCertificate();
    const std::string pin = CertificateFingerprint::sha256(certificate);
    EXPECT_EQ(pin, util::toUpperCase(cert::x509::CertificateCodec::fingerprintSha256(certificate)));

    const testing::TempDirectory dir;
    testing::writeFile(dir / "cert.pem", cert::x509::CertificateCodec::toPem(certificate));
    std::string shown =
        testing::openssl({"x509", "-in", (dir / "cert.pem").string(), "-noout", "-fingerprint", "-sha256"});
    // "sha256 Fingerprint=AB:CD:...\n"
    shown = shown.substr(shown.find('=') + 1);
    shown.erase(std::remove_if(shown.begin(), shown.end(), [](char c) { return c == ':' || c == '\n'; }),
                shown.end());
    EXPECT_EQ(pin, shown);

    // A pin stored from it compares equal to a fresh fingerprint.
    const auto profile =
        profile::TlsTrustProfile::tofu(origin::TlsOrigin::normalize("https://pki.example"), pin);
    EXPECT_EQ(profile.pinnedCertificateSha256(), CertificateFingerprint::sha256(certificate));
}

TEST(CertificateFingerprintTest, RefusesAnEmptyCertificate) {
    try {
        CertificateFingerprint::sha256(cert::x509::Certificate());
        ADD_FAILURE() << "accepted";
    } catch (const util::NullArgumentError& e) {
        EXPECT_STREQ(e.what(), "certificate");
    }
}

}  // namespace
}  // namespace keldrow::client::tls::certificate
