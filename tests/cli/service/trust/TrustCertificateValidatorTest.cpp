/*
 * Checks how a certificate file becomes a trust record and which files are refused. Each test
 * writes files into its own temporary directory, calls readCa, and compares either the record's
 * fields or the error together with its nested cause. The error says what failed for the user, and
 * the cause, where there is one, says why.
 */
#include "cli/service/trust/TrustCertificateValidator.h"

#include <gtest/gtest.h>

#include <regex>

#include "cert/x509/CertificateCodec.h"
#include "cli/service/trust/TrustTestSupport.h"
#include "util/Errors.h"

namespace keldrow::cli::service::trust {
namespace {

using cert::x509::CertificateCodec;
namespace support = keldrow::testing;

// Goes one level down: rethrow_if_nested throws the stored cause if there is one and otherwise
// returns, which leads to the "<no cause>" marker.
std::string causeMessage(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& cause) {
        return cause.what();
    }
    return "<no cause>";
}

TEST(TrustCertificateValidatorTest, ReadsACaIntoItsRecord) {
    const support::TempDirectory dir;
    const auto ca = support::trust::makeCa("Team Root");
    support::writeFile(dir / "sub" / "ca.pem", support::trust::pemOf(ca));
    // The path read below is relative, so it resolves against this directory.
    const support::WorkingDirectory cwd(dir.path());

    const TrustCertificate record =
        TrustCertificateValidator().readCa(std::filesystem::path("sub/../sub/./ca.pem"));

    // The "." and ".." steps must be gone from the path. The expected directory is canonical
    // because the system reports the working directory with links resolved, while the temporary
    // path may itself lead through one.
    EXPECT_EQ(record.sourcePath(), std::filesystem::canonical(dir.path()) / "sub" / "ca.pem");
    EXPECT_EQ(record.certificate(), ca);
    EXPECT_EQ(record.fingerprintSha256(), CertificateCodec::fingerprintSha256(ca));
    EXPECT_EQ(record.subject(), "CN=Team Root");
    EXPECT_TRUE(std::regex_match(record.nickname(), std::regex(R"(keldrow Root \[[0-9A-F]{12}\])")))
        << record.nickname();
    EXPECT_EQ(record.nickname(), TrustCertificateValidator::nickname(record.fingerprintSha256()));
    // The prefix "keldrow Root [" is 14 characters long, so the 12 digits start at offset 14. They
    // are the first 12 of the fingerprint in upper case: "ab12..." shows as "AB12...".
    EXPECT_EQ(record.nickname().substr(14, 12), [&] {
        std::string upper = record.fingerprintSha256().substr(0, 12);
        for (char& c : upper) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return upper;
    }());
}

TEST(TrustCertificateValidatorTest, AcceptsDerALinkAndAPathLengthOfZero) {
    const support::TempDirectory dir;
    // A path length of zero still marks a CA; it merely bars further CAs below it.
    const auto ca = support::trust::makeCertificateWith("Path Zero", "critical,CA:TRUE,pathlen:0");
    support::writeFile(dir / "ca.der", ca.der());
    std::filesystem::create_symlink(dir / "ca.der", dir / "link.der");
    const TrustCertificate record = TrustCertificateValidator().readCa(dir / "link.der");
    EXPECT_EQ(record.certificate(), ca);
    // The link's own path is kept, not that of the file it points to.
    EXPECT_EQ(record.sourcePath(), dir / "link.der");
}

TEST(TrustCertificateValidatorTest, RefusesWhatIsNotOneCaCertificate) {
    const support::TempDirectory dir;
    const auto leaf = support::trust::makeCertificateWith("leaf", "CA:FALSE");
    const auto bare = support::trust::makeCertificateWith("bare", "");
    const auto ca = support::trust::makeCa();
    support::writeFile(dir / "leaf.pem", support::trust::pemOf(leaf));
    support::writeFile(dir / "bare.pem", support::trust::pemOf(bare));
    // Two copies of one valid CA are still refused, because the file must hold exactly one
    // certificate.
    support::writeFile(dir / "chain.pem", support::trust::pemOf(ca) + support::trust::pemOf(ca));
    support::writeFile(dir / "junk.pem", "not a certificate\n");
    std::filesystem::create_directory(dir / "folder");

    struct Case {
        std::string name;
        std::string message;
        std::string cause;  // "" when no cause is expected
    };
    const std::string root = dir.path().string();
    // A cause of "?" means that there must be one but its wording is left open. The two path
    // failures carry none, since nothing was parsed.
    const Case cases[] = {
        {"leaf.pem", "Unable to parse CA certificate: " + root + "/leaf.pem",
         "Certificate is not a CA certificate: " + root + "/leaf.pem"},
        {"bare.pem", "Unable to parse CA certificate: " + root + "/bare.pem",
         "Certificate is not a CA certificate: " + root + "/bare.pem"},
        {"chain.pem", "Unable to parse CA certificate: " + root + "/chain.pem", "?"},
        {"junk.pem", "Unable to parse CA certificate: " + root + "/junk.pem", "?"},
        {"folder", "Certificate file does not exist: " + root + "/folder", ""},
        {"missing.pem", "Certificate file does not exist: " + root + "/missing.pem", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The detour through the parent directory normalises back to root, so the expected
            // messages also prove that errors show the cleaned path.
            TrustCertificateValidator().readCa(dir / ".." / dir.path().filename() / c.name);
            FAIL() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
            if (c.cause.empty()) {
                EXPECT_EQ(causeMessage(e), "<no cause>");
            } else if (c.cause != "?") {
                EXPECT_EQ(causeMessage(e), c.cause);
            } else {
                EXPECT_NE(causeMessage(e), "<no cause>");
            }
        }
    }
    // The inner catch checks the text and throws again; without the rethrow, EXPECT_THROW would
    // see no exception and fail.
    EXPECT_THROW(
        {
            try {
                TrustCertificateValidator().readCa(std::nullopt);
            } catch (const util::ArgumentError& e) {
                EXPECT_STREQ(e.what(), "Certificate path is required");
                throw;
            }
        },
        util::ArgumentError);
}

}  // namespace
}  // namespace keldrow::cli::service::trust
