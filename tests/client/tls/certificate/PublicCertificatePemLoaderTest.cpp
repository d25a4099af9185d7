#include "client/tls/certificate/PublicCertificatePemLoader.h"

#include <gtest/gtest.h>

#include "cert/x509/CertificateCodec.h"
#include "client/tls/certificate/TlsCertificateException.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"

namespace keldrow::client::tls::certificate {
namespace {

using cert::x509::Certificate;
using cert::x509::CertificateCodec;

const std::string publicOnly = "The PEM trust store must contain public certificates only.";
const std::string malformed = "The PEM trust store is malformed or unsupported.";
const std::string noCertificates = "The PEM trust store contains no public X.509 certificates.";
const std::string notRegular = "The configured PEM trust store is not a regular file.";
const std::string tooLarge = "The configured PEM trust store exceeds the supported size limit.";
const std::string unreadable = "Unable to read the configured PEM trust store.";

class PublicCertificatePemLoaderTest : public ::testing::Test {
  protected:
    std::string loadFailure(const std::optional<std::filesystem::path>& path) {
        try {
            loader.load(path);
        } catch (const TlsCertificateException& e) {
            return e.what();
        }
        return "<no failure>";
    }

    const PublicCertificatePemLoader loader;
    testing::TempDirectory dir;
    std::vector<Certificate> certificates = {testing::makeCertificate("root"),
                                             testing::makeCertificate("second"),
                                             testing::makeCertificate("third")};
    std::string pem(std::size_t i) const { return CertificateCodec::toPem(certificates[i]); }
};

TEST_F(PublicCertificatePemLoaderTest, LoadsCertificatesInFileOrder) {
    testing::writeFile(dir / "one.pem", pem(0));
    testing::writeFile(dir / "three.pem", "# team roots\n" + pem(0) + "\n# next\n" + pem(1) +
                                              "Subject: third\n" + pem(2) + "# end\n");
    testing::writeFile(dir / "bundle-source.pem", pem(0) + pem(1));
    testing::openssl({"crl2pkcs7", "-nocrl", "-certfile", (dir / "bundle-source.pem").string(), "-out",
                      (dir / "bundle.pem").string()});
    std::filesystem::create_symlink(dir / "three.pem", dir / "link.pem");

    EXPECT_EQ(loader.load(dir / "one.pem"), std::vector<Certificate>{certificates[0]});
    EXPECT_EQ(loader.load(dir / "three.pem"), certificates);
    EXPECT_EQ(loader.load(dir / "link.pem"), certificates);
    EXPECT_EQ(loader.load(dir / "bundle.pem"), (std::vector<Certificate>{certificates[0], certificates[1]}));
    const testing::WorkingDirectory inside(dir.path());
    EXPECT_EQ(loader.load(std::filesystem::path("./one.pem")), std::vector<Certificate>{certificates[0]});
}

TEST_F(PublicCertificatePemLoaderTest, RefusesContent) {
    const std::string key =
        testing::openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    const std::string rsaKey = testing::openssl({"genrsa", "-traditional", "1024"});
    const std::string ecParameters = testing::openssl({"ecparam", "-name", "prime256v1"});
    std::string damaged = pem(0);
    damaged[70] = '!';
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", noCertificates},
        {"# only comments\n# no blocks\n", malformed},
        {"\n", malformed},
        {pem(0) + key, publicOnly},
        {key + pem(0), publicOnly},
        {pem(0) + rsaKey, publicOnly},
        {"-----BEGIN RSA PUBLIC KEY-----\nMAA=\n-----END RSA PUBLIC KEY-----\n" + pem(0), publicOnly},
        {ecParameters + pem(0), publicOnly},
        {"# the private key lives elsewhere\n" + pem(0), publicOnly},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----\n", publicOnly},
        {"begin ec key\n" + pem(0), publicOnly},
        {damaged, malformed},
        {pem(0) + "-----BEGIN CERTIFICATE-----\nMIIB\n", malformed},
        {"-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", malformed},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first.substr(0, 60));
        const auto path = dir / ("case" + std::to_string(i) + ".pem");
        testing::writeFile(path, cases[i].first);
        EXPECT_EQ(loadFailure(path), cases[i].second);
    }
    // Without their blank, RSA and EC are plain words.
    testing::writeFile(dir / "words.pem", "# BEGIN RSAX and BEGIN ECDSA roots\n" + pem(0));
    EXPECT_EQ(loader.load(dir / "words.pem").size(), 1u);
}

TEST_F(PublicCertificatePemLoaderTest, MalformedKeepsTheParserFailure) {
    testing::writeFile(dir / "junk.pem", "junk\n");
    try {
        loader.load(dir / "junk.pem");
        ADD_FAILURE() << "accepted";
    } catch (const TlsCertificateException& e) {
        EXPECT_EQ(e.what(), malformed);
        EXPECT_NE(util::causeOf(e), nullptr);
    }
}

TEST_F(PublicCertificatePemLoaderTest, RefusesPaths) {
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "missing.pem", dir / "dangling.pem");
    const std::vector<std::pair<std::optional<std::filesystem::path>, std::string>> cases = {
        {std::nullopt, "A public PEM trust-store path is required."},
        {std::filesystem::path(), "A public PEM trust-store path is required."},
        {std::filesystem::path("  \t"), "A public PEM trust-store path is required."},
        {dir / "sub", notRegular},
        {dir / "missing.pem", notRegular},
        {dir / "dangling.pem", notRegular},
        {std::filesystem::path("/dev/null"), notRegular},
    };
    for (const auto& [path, message] : cases) {
        SCOPED_TRACE(path ? path->string() : "<absent>");
        EXPECT_EQ(loadFailure(path), message);
    }
}

TEST_F(PublicCertificatePemLoaderTest, SizeLimitIsOneMebibyte) {
    const std::string block = pem(0);
    auto padded = [&](std::size_t size) {
        std::string text = block;
        while (text.size() < size) {
            const std::size_t line = std::min<std::size_t>(size - text.size(), 100);
            text += std::string(line - 1, '#') + "\n";
        }
        return text;
    };
    testing::writeFile(dir / "limit.pem", padded(1024 * 1024));
    testing::writeFile(dir / "over.pem", padded(1024 * 1024 + 1));
    ASSERT_EQ(std::filesystem::file_size(dir / "limit.pem"), 1048576u);
    ASSERT_EQ(std::filesystem::file_size(dir / "over.pem"), 1048577u);
    EXPECT_EQ(loader.load(dir / "limit.pem").size(), 1u);
    EXPECT_EQ(loadFailure(dir / "over.pem"), tooLarge);
}

TEST_F(PublicCertificatePemLoaderTest, TextThatIsNotUtf8CannotBeRead) {
    testing::writeFile(dir / "latin1.pem", "# Zertifikat f\xfcr Server\n" + pem(0));
    try {
        loader.load(dir / "latin1.pem");
        ADD_FAILURE() << "accepted";
    } catch (const TlsCertificateException& e) {
        EXPECT_EQ(e.what(), unreadable);
        EXPECT_NE(util::causeOf(e), nullptr);
    }
    // Valid UTF-8 outside US-ASCII is fine around the blocks.
    testing::writeFile(dir / "utf8.pem", "# Zertifikat f\xc3\xbcr Server\n" + pem(0));
    EXPECT_EQ(loader.load(dir / "utf8.pem").size(), 1u);
}

TEST(PublicCertificatePemLoaderStepsTest, StepsWorkOnTextAlone) {
    EXPECT_NO_THROW(PublicCertificatePemLoader::rejectSecretMaterial("-----BEGIN CERTIFICATE-----"));
    EXPECT_THROW(PublicCertificatePemLoader::rejectSecretMaterial("Private Key"), TlsCertificateException);
    EXPECT_TRUE(PublicCertificatePemLoader::parseCertificates("").empty());
    EXPECT_THROW(PublicCertificatePemLoader::parseCertificates("x"), TlsCertificateException);
}

}  // namespace
}  // namespace keldrow::client::tls::certificate
