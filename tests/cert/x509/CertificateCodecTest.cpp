#include "cert/x509/CertificateCodec.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cert/x509/PemCodec.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cert::x509 {
namespace {

using testing::openssl;
using testing::TempDirectory;

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return util::toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

template <class Call>
std::string argumentFailure(Call call) {
    try {
        call();
    } catch (const util::ArgumentError& e) {
        return e.what();
    }
    return "<no failure>";
}

class CertificateCodecTest : public ::testing::Test {
  protected:
    Certificate first = testing::makeCertificate("first");
    Certificate second = testing::makeCertificate("second");
    std::string firstPem = PemCodec::toPem(first);
    std::string secondPem = PemCodec::toPem(second);
    TempDirectory dir;
};

TEST_F(CertificateCodecTest, FingerprintMatchesOpenSslDigestOfTheDer) {
    const auto pem = dir / "cert.pem";
    testing::writeFile(pem, firstPem);
    openssl({"x509", "-in", pem.string(), "-outform", "DER", "-out", (dir / "cert.der").string()});
    const std::string digest = openssl({"dgst", "-sha256", "-r", (dir / "cert.der").string()});
    const std::string fingerprint = CertificateCodec::fingerprintSha256(first);
    EXPECT_EQ(fingerprint, digest.substr(0, 64));
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint, util::toLowerCase(fingerprint));
    EXPECT_NE(fingerprint, CertificateCodec::fingerprintSha256(second));
}

TEST_F(CertificateCodecTest, KeepsTheDerBytesAsRead) {
    // The outer SEQUENCE written with a needless extra length byte: a valid BER
    // length that OpenSSL would write back in its shortest form.
    const std::string der(first.der());
    ASSERT_EQ(static_cast<unsigned char>(der[1]), 0x82);
    std::string loose = der;
    loose.replace(0, 2, std::string("\x30\x83\x00", 3));
    const Certificate read = CertificateCodec::read(std::string_view(loose), std::string_view("loose"));
    EXPECT_EQ(read.der(), loose);
    EXPECT_EQ(CertificateCodec::fingerprintSha256(read), sha256Hex(loose));
    // PEM text is made from the bytes as read, too.
    EXPECT_EQ(CertificateCodec::read(CertificateCodec::toPem(read)).der(), loose);
    unsigned char* reencoded = nullptr;
    const int length = i2d_X509(read.x509(), &reencoded);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(reencoded), static_cast<std::size_t>(length)), der);
    OPENSSL_free(reencoded);
}

TEST_F(CertificateCodecTest, ReadsEveryAcceptedForm) {
    const std::string firstDer(first.der());
    const std::string secondDer(second.der());
    auto crlf = [](std::string text) {
        std::string out;
        for (const char c : text) {
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        return out;
    };
    testing::writeFile(dir / "two.pem", firstPem + secondPem);
    openssl({"crl2pkcs7", "-nocrl", "-certfile", (dir / "two.pem").string(), "-out",
             (dir / "bundle.pem").string()});
    openssl({"crl2pkcs7", "-nocrl", "-certfile", (dir / "two.pem").string(), "-outform", "DER", "-out",
             (dir / "bundle.der").string()});
    const std::string bundlePem = testing::readFile(dir / "bundle.pem");
    const std::string bundleDer = testing::readFile(dir / "bundle.der");

    struct Case {
        std::string name;
        std::string input;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"empty", "", 0},
        {"one PEM", firstPem, 1},
        {"two PEM in order", firstPem + secondPem, 2},
        {"comments before and between", "# store\nSubject: first\n" + firstPem + "\nnext:\n" + secondPem, 2},
        {"text after the last block", firstPem + "trailing words\n", 1},
        {"CR LF lines", crlf(firstPem + secondPem), 2},
        {"no final line end", firstPem.substr(0, firstPem.size() - 1), 1},
        {"text starting with 0 before a block", "0 is a digit\n" + firstPem, 1},
        {"one DER", firstDer, 1},
        {"two DER", firstDer + secondDer, 2},
        {"DER then PEM", firstDer + secondPem, 2},
        {"PEM then DER", firstPem + secondDer, 2},
        {"PKCS#7 armoured", bundlePem, 2},
        {"PKCS#7 DER", bundleDer, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream stream(c.input);
        const std::vector<Certificate> certificates =
            CertificateCodec::readAll(stream, std::string_view("test"));
        ASSERT_EQ(certificates.size(), c.count);
        if (c.count >= 1) {
            EXPECT_EQ(certificates[0], first);
        }
        if (c.count == 2) {
            EXPECT_EQ(certificates[1], second);
        }
    }
}

TEST_F(CertificateCodecTest, RefusesWholeInputsThatAreNotCertificates) {
    const auto keyPem = dir / "key.pem";
    openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keyPem.string()});
    openssl(
        {"req", "-new", "-key", keyPem.string(), "-subj", "/CN=request", "-out", (dir / "req.pem").string()});
    testing::writeFile(dir / "one.pem", firstPem);
    openssl({"crl2pkcs7", "-nocrl", "-certfile", (dir / "one.pem").string(), "-out",
             (dir / "bundle.pem").string()});
    const std::string key = testing::readFile(keyPem);
    const std::string request = testing::readFile(dir / "req.pem");
    const std::string bundle = testing::readFile(dir / "bundle.pem");
    std::string damaged = firstPem;
    damaged[40] = '*';
    std::string renamed = firstPem;
    renamed.replace(renamed.find("END CERTIFICATE"), 15, "END X509 CRL");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text without a block", "just words\n"},
        {"white space only", " \n"},
        {"private key before the certificate", key + firstPem},
        {"private key after the certificate", firstPem + key},
        {"certificate request", request},
        {"damaged base64", damaged},
        {"END label differs", renamed},
        {"BEGIN line only", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
        {"a bundle followed by a certificate", bundle + secondPem},
        {"a certificate followed by a bundle", secondPem + bundle},
        {"DER that is not a certificate", std::string("\x30\x03\x02\x01\x05", 5)},
        {"DER cut short", std::string(first.der().substr(0, 100))},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        std::istringstream stream(input);
        try {
            CertificateCodec::readAll(stream, std::string_view("source-label"));
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_STREQ(e.what(), "Unable to parse X.509 certificate: source-label");
            EXPECT_NE(util::causeOf(e), nullptr);
        }
    }
    std::istringstream stream("junk");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::readAll(stream, std::nullopt); }),
              "Unable to parse X.509 certificate: null");
}

TEST_F(CertificateCodecTest, ReadWantsExactlyOneCertificate) {
    const std::string prefix = "Certificate input must contain exactly one X.509 certificate: ";
    std::istringstream empty("");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(empty, std::string_view("stream")); }),
              prefix + "stream");
    std::istringstream two(firstPem + secondPem);
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(two, std::nullopt); }), prefix + "null");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(firstPem + secondPem); }),
              prefix + "certificate PEM");
    // A parse failure passes through unchanged.
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read("no certificate here"); }),
              "Unable to parse X.509 certificate: certificate PEM");

    std::istringstream one(firstPem + "rest");
    EXPECT_EQ(CertificateCodec::read(one, std::string_view("stream")), first);
    EXPECT_EQ(CertificateCodec::read(firstPem), first);
}

TEST_F(CertificateCodecTest, ReadOfTextRefusesBlankAndReplacesNonAscii) {
    for (const char* blank : {"", " ", " \n\r\n\t"}) {
        SCOPED_TRACE(blank);
        EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(blank); }), "Certificate PEM is required");
    }
    EXPECT_EQ(CertificateCodec::read("Zertifikat für den Server\n" + firstPem), first);
}

TEST_F(CertificateCodecTest, ReadsFiles) {
    testing::writeFile(dir / "one.pem", "# issued for tests\n" + firstPem);
    testing::writeFile(dir / "one.der", first.der());
    testing::writeFile(
        dir / "key-first.pem",
        openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"}) + firstPem);
    std::filesystem::create_directory(dir / "sub");
    std::filesystem::create_symlink(dir / "one.pem", dir / "link.pem");

    EXPECT_EQ(CertificateCodec::read(dir / "one.pem"), first);
    EXPECT_EQ(CertificateCodec::read(dir / "one.der"), first);
    EXPECT_EQ(CertificateCodec::read(dir / "link.pem"), first);
    EXPECT_EQ(CertificateCodec::read(dir / "sub" / ".." / "one.pem"), first);

    const std::string root = dir.path().string();
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(dir / "key-first.pem"); }),
              "Unable to parse X.509 certificate: " + root + "/key-first.pem");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(dir / "sub"); }),
              "Certificate file does not exist: " + root + "/sub");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(dir / "sub" / "." / "missing.pem"); }),
              "Certificate file does not exist: " + root + "/sub/missing.pem");
    EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(std::filesystem::path()); }),
              "Certificate path is required");
    {
        const testing::WorkingDirectory inside(dir.path());
        EXPECT_EQ(argumentFailure([&] { CertificateCodec::read(std::filesystem::path("missing.pem")); }),
                  "Certificate file does not exist: " + root + "/missing.pem");
        EXPECT_EQ(CertificateCodec::read(std::filesystem::path("one.pem")), first);
    }
}

TEST(CertificateCodecFingerprintTest, Normalizes) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, ""},       {"", ""},
        {"AB:CD:EF", "abcdef"},   {"  AB:cd 01 : 23  ", "abcd0123"},
        {"\tAB\tCD\n", "ab\tcd"}, {"not hex at all", "nothexatall"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text.value_or("<absent>"));
        EXPECT_EQ(CertificateCodec::normalizeFingerprint(text), expected);
    }
}

TEST_F(CertificateCodecTest, NullCertificates) {
    const Certificate none;
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { CertificateCodec::fingerprintSha256(none); },
             [&] { CertificateCodec::toPem(none); },
             [&] { CertificateCodec::writePem(none, dir / "x.pem"); },
         }) {
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const util::NullArgumentError& e) {
            EXPECT_STREQ(e.what(), "certificate");
        }
    }
    EXPECT_FALSE(CertificateCodec::isKeldrow(none));
    EXPECT_FALSE(std::filesystem::exists(dir / "x.pem"));
}

// The lines of PEM text, each without its separator, and whether every line
// ended with exactly that separator.
std::vector<std::string> pemLines(const std::string& text, const std::string& separator,
                                  bool& allTerminated) {
    std::vector<std::string> lines;
    allTerminated = true;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find(separator, at);
        if (end == std::string::npos) {
            allTerminated = false;
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + separator.size();
    }
    return lines;
}

TEST_F(CertificateCodecTest, PemLayout) {
    // Certificates whose Base64 text fills its last line exactly, and not.
    std::optional<Certificate> fullLast;
    std::optional<Certificate> shortLast;
    for (int length = 1; length < 120 && (!fullLast || !shortLast); ++length) {
        Certificate candidate = testing::makeCertificate(std::string(static_cast<std::size_t>(length), 'n'));
        const std::size_t base64Length = (candidate.der().size() + 2) / 3 * 4;
        (base64Length % 64 == 0 ? fullLast : shortLast) = candidate;
    }
    ASSERT_TRUE(fullLast && shortLast);

    for (const std::string separator : {"\n", "\r\n"}) {
        for (const auto& [name, certificate] :
             {std::pair{"full", *fullLast}, std::pair{"short", *shortLast}}) {
            SCOPED_TRACE(std::string(name) + (separator == "\n" ? " LF" : " CR LF"));
            const std::string pem = CertificateCodec::toPem(certificate, separator);
            bool terminated = false;
            const std::vector<std::string> lines = pemLines(pem, separator, terminated);
            EXPECT_TRUE(terminated);
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
            EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
            for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
                EXPECT_EQ(lines[i].size(), 64u) << i;
            }
            const std::string& last = lines[lines.size() - 2];
            EXPECT_EQ(last.size() == 64, std::string(name) == "full");
            EXPECT_LE(last.size(), 64u);
            EXPECT_EQ(pem.find('\r') != std::string::npos, separator == "\r\n");
            EXPECT_EQ(CertificateCodec::read(pem), certificate);
        }
    }
    EXPECT_EQ(CertificateCodec::toPem(first), PemCodec::toPem(first, util::lineSeparator));
}

TEST_F(CertificateCodecTest, PemIsWhatOpenSslReadsAndWrites) {
    testing::writeFile(dir / "ours.pem", CertificateCodec::toPem(first));
    openssl(
        {"x509", "-in", (dir / "ours.pem").string(), "-outform", "DER", "-out", (dir / "back.der").string()});
    EXPECT_EQ(testing::readFile(dir / "back.der"), first.der());
    EXPECT_EQ(openssl({"x509", "-in", (dir / "ours.pem").string()}), CertificateCodec::toPem(first));
}

TEST(PemCodecTest, WritesAnyLabelAndRefusesWhatCannotBeWritten) {
    EXPECT_EQ(PemCodec::toPem("ENCRYPTED PRIVATE KEY", "abc", "\n"),
              "-----BEGIN ENCRYPTED PRIVATE KEY-----\nYWJj\n-----END ENCRYPTED PRIVATE KEY-----\n");
    for (const std::string& label : std::vector<std::string>{"", "-X", "X-", "A\nB"}) {
        SCOPED_TRACE(label);
        try {
            PemCodec::toPem(label, "abc");
            ADD_FAILURE() << "accepted";
        } catch (const util::StateError& e) {
            EXPECT_STREQ(e.what(), "Unable to serialize PEM material");
        }
    }
    try {
        PemCodec::toPem(Certificate());
        ADD_FAILURE() << "accepted";
    } catch (const util::NullArgumentError& e) {
        EXPECT_STREQ(e.what(), "object");
    }
}

TEST_F(CertificateCodecTest, WritePemCreatesDirectoriesAndReplacesFiles) {
    const auto target = dir / "a" / "b" / "ca.pem";
    CertificateCodec::writePem(first, target);
    EXPECT_EQ(testing::readFile(target), CertificateCodec::toPem(first));
    CertificateCodec::writePem(second, target);
    EXPECT_EQ(CertificateCodec::read(target), second);
    EXPECT_EQ(testing::listNames(dir / "a" / "b"), std::vector<std::string>{"ca.pem"});
}

TEST_F(CertificateCodecTest, WritePemFailuresNameThePathAsGiven) {
    testing::writeFile(dir / "file", "x");
    std::filesystem::create_directory(dir / "taken");
    testing::writeFile(dir / "taken" / "keep", "x");
    for (const std::filesystem::path& path : {dir / "file" / "ca.pem", dir / "taken"}) {
        SCOPED_TRACE(path);
        try {
            CertificateCodec::writePem(first, path);
            ADD_FAILURE() << "accepted";
        } catch (const util::StateError& e) {
            EXPECT_EQ(e.what(), "Unable to write certificate to " + path.string());
            EXPECT_NE(util::causeOf(e), nullptr);
        }
    }
    EXPECT_EQ(testing::listNames(dir.path()), (std::vector<std::string>{"file", "taken"}));
    EXPECT_EQ(testing::listNames(dir / "taken"), std::vector<std::string>{"keep"});
    // The path exactly as the caller wrote it.
    const testing::WorkingDirectory inside(dir.path());
    try {
        CertificateCodec::writePem(first, "./file/../file/ca.pem");
        ADD_FAILURE() << "accepted";
    } catch (const util::StateError& e) {
        EXPECT_STREQ(e.what(), "Unable to write certificate to ./file/../file/ca.pem");
    }
}

}  // namespace
}  // namespace keldrow::cert::x509
