/*
 * Pins the four key algorithm constants with their order, names and codes, and the two ways in
 * which text becomes a constant. JSON carries the name, such as ECDSA_P256, while fromCode takes
 * the code, such as ecdsa-p256, and neither accepts the other's form. Refusals are checked down to
 * the wording of the message.
 */
#include "cert/api/contract/CertificateKeyAlgorithm.h"

#include <gtest/gtest.h>

#include "util/Errors.h"
#include "util/Record.h"

namespace keldrow::cert::api::contract {
namespace {

TEST(CertificateKeyAlgorithmTest, ConstantsCodesAndNames) {
    const std::vector<std::tuple<CertificateKeyAlgorithm, std::string, std::string>> expected = {
        {CertificateKeyAlgorithm::ECDSA_P256, "ECDSA_P256", "ecdsa-p256"},
        {CertificateKeyAlgorithm::ECDSA_P384, "ECDSA_P384", "ecdsa-p384"},
        {CertificateKeyAlgorithm::RSA_3072, "RSA_3072", "rsa-3072"},
        {CertificateKeyAlgorithm::RSA_4096, "RSA_4096", "rsa-4096"},
    };
    ASSERT_EQ(CertificateKeyAlgorithm::values().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [algorithm, name, code] = expected[i];
        SCOPED_TRACE(name);
        EXPECT_EQ(CertificateKeyAlgorithm::values()[i], algorithm);
        // The ordinal must equal the position in values(), so inserting or reordering constants
        // shows up here.
        EXPECT_EQ(algorithm.ordinal(), i);
        EXPECT_EQ(algorithm.name(), name);
        EXPECT_EQ(algorithm.toString(), name);
        EXPECT_EQ(algorithm.code(), code);
        EXPECT_EQ(util::writeJson(algorithm), util::Json(name));
        EXPECT_EQ(util::readJson<CertificateKeyAlgorithm>(util::Json(name)), algorithm);
    }
    // A valid code is still no valid JSON value, because reading goes by the constant's name.
    EXPECT_THROW(util::readJson<CertificateKeyAlgorithm>(util::Json("ecdsa-p256")), util::JsonFormatError);
}

// Surrounding blanks, tabs and line ends are dropped and case is ignored, so "\tEcDsA-P384\n" is
// read as ecdsa-p384.
TEST(CertificateKeyAlgorithmTest, FromCodeNormalisesTheCode) {
    const std::vector<std::pair<std::string, CertificateKeyAlgorithm>> cases = {
        {"ecdsa-p256", CertificateKeyAlgorithm::ECDSA_P256},
        {"  ecdsa-p256  ", CertificateKeyAlgorithm::ECDSA_P256},
        {"ECDSA-P256", CertificateKeyAlgorithm::ECDSA_P256},
        {"\tEcDsA-P384\n", CertificateKeyAlgorithm::ECDSA_P384},
        {"rsa-3072", CertificateKeyAlgorithm::RSA_3072},
        {"RSA-4096", CertificateKeyAlgorithm::RSA_4096},
    };
    for (const auto& [code, algorithm] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(CertificateKeyAlgorithm::fromCode(code), algorithm);
    }
}

TEST(CertificateKeyAlgorithmTest, FromCodeRefuses) {
    const std::string unsupported = "Unsupported certificate key algorithm: ";
    // Text that is blank after trimming counts as absent. Other refusals quote the argument as it
    // came in, not its normalised form: " RSA-8192 " keeps its spaces and capitals. ECDSA_P256
    // fails because ignoring case does not turn the underscore into a hyphen.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "key algorithm is required"},
        {"", "key algorithm is required"},
        {"\t", "key algorithm is required"},
        {" \n ", "key algorithm is required"},
        {"ecdsap256", unsupported + "ecdsap256"},
        {"secp256r1", unsupported + "secp256r1"},
        {"p-256", unsupported + "p-256"},
        {"rsa-2048", unsupported + "rsa-2048"},
        {" RSA-8192 ", unsupported + " RSA-8192 "},
        {"ECDSA_P256", unsupported + "ECDSA_P256"},
        {"ed25519", unsupported + "ed25519"},
    };
    for (const auto& [code, message] : cases) {
        SCOPED_TRACE(code.value_or("<absent>"));
        try {
            CertificateKeyAlgorithm::fromCode(code);
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

}  // namespace
}  // namespace keldrow::cert::api::contract
