/*
 * Checks the strategy table that ties each certificate key algorithm to key generation, a
 * signature digest and key matching. The table is compared entry by entry with literal values.
 * Each algorithm then generates a real key, which is judged by the strategies themselves and by
 * the text the openssl command prints for the key and for a certificate it signs. Matching at
 * awkward RSA sizes uses keys assembled from bare numbers. The last tests cover refusals: keys no
 * strategy serves, an empty key, and OpenSSL failures that must surface as exceptions.
 */
#include "cert/api/contract/CertificateKeyAlgorithmStrategies.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "cert/x509/CertificateCodec.h"
#include "support/Command.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/Errors.h"

namespace keldrow::cert::api::contract {
namespace {

using testing::generateKey;
using x509::AsymmetricKey;

// An RSA key whose modulus has exactly `bits` bits, made from numbers rather
// than generated (which takes seconds for these sizes). Matching looks only at
// the family and the size, so the numbers need not form a working key.
AsymmetricKey rsaKeyOfSize(int bits, bool withPrivateHalf) {
    BIGNUM* n = BN_new();
    BIGNUM* e = BN_new();
    BIGNUM* d = BN_new();
    // The highest set bit alone decides the size: for bits = 3071, bit 3070 is set and the modulus
    // counts as 3071 bits long. Bit 0 keeps it odd, as an RSA modulus is.
    BN_set_bit(n, bits - 1);
    BN_set_bit(n, 0);
    BN_set_word(e, 65537);
    // The top bit of d is one place below that of n, so the private exponent stays smaller than
    // the modulus.
    BN_set_bit(d, bits - 2);
    BN_set_bit(d, 0);
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    // The builder refers to these numbers until OSSL_PARAM_BLD_to_param copies them out, so n, e
    // and d may be freed only after that call.
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
    // Leaving d out gives a key with a public half only, which the matching test needs for its
    // rows that must fail matchesPrivateKey.
    if (withPrivateHalf) {
        OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, d);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(context);
    // The selection has to agree with what was pushed above: a key pair when d is present, the
    // public key otherwise. If the import fails, key stays null.
    EVP_PKEY_fromdata(context, &key, withPrivateHalf ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(builder);
    BN_free(n);
    BN_free(e);
    BN_free(d);
    // Tested after all the frees, so that the throw leaves none of the builder objects or numbers
    // behind.
    if (key == nullptr) {
        throw util::OpenSslError("test RSA key failed");
    }
    return AsymmetricKey::adopt(key);
}

TEST(CertificateKeyAlgorithmStrategiesTest, TheTable) {
    // The fields run in the order toString prints them: algorithm, generator algorithm, signature
    // algorithm, parameterSpec, keySize, expectedKeySize. EC rows name a curve and leave keySize
    // at 0; RSA rows have no curve and give keySize. Matching needs a size in both families, hence
    // the separate last field.
    const std::vector<StandardKeyStrategy> expected = {
        {CertificateKeyAlgorithm::ECDSA_P256, "EC", "SHA256withECDSA", "secp256r1", 0, 256},
        {CertificateKeyAlgorithm::ECDSA_P384, "EC", "SHA384withECDSA", "secp384r1", 0, 384},
        {CertificateKeyAlgorithm::RSA_3072, "RSA", "SHA256withRSA", std::nullopt, 3072, 3072},
        {CertificateKeyAlgorithm::RSA_4096, "RSA", "SHA256withRSA", std::nullopt, 4096, 4096},
    };
    // Fatal on purpose, since the loop uses the indexes of expected on all().
    ASSERT_EQ(CertificateKeyAlgorithmStrategies::all().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].toString());
        EXPECT_EQ(CertificateKeyAlgorithmStrategies::all()[i], expected[i]);
        const CertificateKeyAlgorithmStrategy& strategy =
            CertificateKeyAlgorithmStrategies::forAlgorithm(expected[i].algorithm());
        // Compares addresses, not values: forAlgorithm must hand back the table's own entry, and a
        // copy with equal fields would fail.
        EXPECT_EQ(&strategy, &CertificateKeyAlgorithmStrategies::all()[i]);
        EXPECT_EQ(strategy.signatureAlgorithm(), expected[i].signatureAlgorithm());
    }
    // The digest is the part of the signature algorithm in front of "with", so SHA256withRSA gives
    // SHA256. RSA_4096 keeps SHA256 despite its larger key.
    EXPECT_EQ(
        CertificateKeyAlgorithmStrategies::forAlgorithm(CertificateKeyAlgorithm::RSA_4096).signatureDigest(),
        "SHA256");
    EXPECT_EQ(CertificateKeyAlgorithmStrategies::forAlgorithm(CertificateKeyAlgorithm::ECDSA_P384)
                  .signatureDigest(),
              "SHA384");
    // These two rows show both shapes of the text: a curve with keySize=0, and an absent curve
    // printed as null.
    EXPECT_EQ(CertificateKeyAlgorithmStrategies::all()[0].toString(),
              "StandardKeyStrategy[algorithm=ECDSA_P256, keyPairGeneratorAlgorithm=EC, "
              "signatureAlgorithm=SHA256withECDSA, parameterSpec=secp256r1, keySize=0, expectedKeySize=256]");
    EXPECT_EQ(CertificateKeyAlgorithmStrategies::all()[3].toString(),
              "StandardKeyStrategy[algorithm=RSA_4096, keyPairGeneratorAlgorithm=RSA, "
              "signatureAlgorithm=SHA256withRSA, parameterSpec=null, keySize=4096, expectedKeySize=4096]");
}

// Each keyText entry must occur somewhere in what "openssl pkey -text" prints. The signature is
// the name expected right after "Signature Algorithm: " in the certificate text.
struct GenerationCase {
    CertificateKeyAlgorithm algorithm;
    std::vector<std::string> keyText;
    std::string signature;
};

// GoogleTest uses this operator to print the parameter of a test; without it, it would fall back
// to a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const GenerationCase& c) {
    return out << c.algorithm;
}

// One algorithm per test, so that the slow RSA generations run side by side.
class KeyGenerationTest : public ::testing::TestWithParam<GenerationCase> {};

// What OpenSSL's own tools say about a generated key and a certificate it signs.
TEST_P(KeyGenerationTest, GeneratedKeysAreWhatOpenSslExpects) {
    const GenerationCase& c = GetParam();
    const testing::TempDirectory dir;
    const CertificateKeyAlgorithmStrategy& strategy =
        CertificateKeyAlgorithmStrategies::forAlgorithm(c.algorithm);
    const AsymmetricKey pair = strategy.generateKeyPair();
    EXPECT_TRUE(strategy.matchesPublicKey(pair));
    EXPECT_TRUE(strategy.matchesPrivateKey(pair));
    // The lookup by key must lead back to the very entry that generated it, again checked by
    // address.
    EXPECT_EQ(&CertificateKeyAlgorithmStrategies::forPublicKey(pair), &strategy);
    // A generated key may fit its own row only. A P-256 pair, for instance, has to be turned down
    // by the P-384 row and by both RSA rows.
    for (const StandardKeyStrategy& other : CertificateKeyAlgorithmStrategies::all()) {
        if (other.algorithm() != c.algorithm) {
            EXPECT_FALSE(other.matchesPublicKey(pair)) << other;
            EXPECT_FALSE(other.matchesPrivateKey(pair)) << other;
        }
    }

    const util::BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so the openssl command can read the file without
    // asking for a passphrase.
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), pair.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    // data points into the buffer of the BIO, which keeps ownership, and the text is not
    // null-terminated. That is why the length is passed along and why bio must still be alive when
    // the file is written.
    const long length = BIO_get_mem_data(bio.get(), &data);
    testing::writeFile(dir / "key.pem", std::string_view(data, static_cast<std::size_t>(length)));
    const std::string keyText =
        testing::openssl({"pkey", "-in", (dir / "key.pem").string(), "-noout", "-text"});
    for (const std::string& expected : c.keyText) {
        EXPECT_NE(keyText.find(expected), std::string::npos) << expected << "\n" << keyText;
    }

    const util::X509Ptr builder = testing::certificateBuilder(pair, "signed");
    // Signing with the strategy's own digest makes the certificate text a check of signatureDigest
    // too: SHA384 from the P-384 row has to come out as ecdsa-with-SHA384.
    const x509::Certificate certificate = testing::sign(builder.get(), pair, strategy.signatureDigest());
    x509::CertificateCodec::writePem(certificate, dir / "cert.pem");
    const std::string certificateText =
        testing::openssl({"x509", "-in", (dir / "cert.pem").string(), "-noout", "-text"});
    EXPECT_NE(certificateText.find("Signature Algorithm: " + c.signature), std::string::npos)
        << certificateText;

    // The public half from the certificate matches, but holds no private key.
    const AsymmetricKey publicHalf = certificate.publicKey();
    EXPECT_TRUE(strategy.matchesPublicKey(publicHalf));
    EXPECT_FALSE(strategy.matchesPrivateKey(publicHalf));
}

// The last argument names each test after its constant. GoogleTest accepts only letters, digits
// and underscores there, so ECDSA_P256 works where the code ecdsa-p256 would not.
INSTANTIATE_TEST_SUITE_P(
    EachAlgorithm, KeyGenerationTest,
    ::testing::Values(GenerationCase{CertificateKeyAlgorithm::ECDSA_P256,
                                     {"Private-Key: (256 bit)", "NIST CURVE: P-256"},
                                     "ecdsa-with-SHA256"},
                      GenerationCase{CertificateKeyAlgorithm::ECDSA_P384,
                                     {"Private-Key: (384 bit)", "NIST CURVE: P-384"},
                                     "ecdsa-with-SHA384"},
                      GenerationCase{CertificateKeyAlgorithm::RSA_3072,
                                     {"Private-Key: (3072 bit, 2 primes)", "publicExponent: 65537"},
                                     "sha256WithRSAEncryption"},
                      GenerationCase{CertificateKeyAlgorithm::RSA_4096,
                                     {"Private-Key: (4096 bit, 2 primes)", "publicExponent: 65537"},
                                     "sha256WithRSAEncryption"}),
    [](const auto& info) { return info.param.algorithm.toString(); });

TEST(CertificateKeyAlgorithmStrategiesTest, MatchingGoesByFamilyAndSize) {
    struct Case {
        std::string name;
        AsymmetricKey key;
        std::optional<CertificateKeyAlgorithm> match;
        // Defaults to true so that only the public-half rows have to mention it.
        bool privateHalf = true;
    };
    // The rows at 3071 and 3073 bits show that a size must be equal, not merely large enough. The
    // curves show that the name plays no part: secp256k1 is taken as ECDSA_P256 because it too has
    // 256 bits, whereas P-224 and P-521 fit no row. An empty key matches nothing and must not
    // throw.
    const std::vector<Case> cases = {
        {"P-256", generateKey("EC", "P-256"), CertificateKeyAlgorithm::ECDSA_P256},
        {"P-384", generateKey("EC", "P-384"), CertificateKeyAlgorithm::ECDSA_P384},
        // Another curve whose group order has 256 bits.
        {"brainpoolP256r1", generateKey("EC", "brainpoolP256r1"), CertificateKeyAlgorithm::ECDSA_P256},
        {"secp256k1", generateKey("EC", "secp256k1"), CertificateKeyAlgorithm::ECDSA_P256},
        {"P-521", generateKey("EC", "P-521"), std::nullopt},
        {"P-224", generateKey("EC", "P-224"), std::nullopt},
        {"RSA 2048", rsaKeyOfSize(2048, true), std::nullopt},
        {"RSA 3071", rsaKeyOfSize(3071, true), std::nullopt},
        {"RSA 3072", rsaKeyOfSize(3072, true), CertificateKeyAlgorithm::RSA_3072},
        {"RSA 3073", rsaKeyOfSize(3073, true), std::nullopt},
        {"RSA 4096", rsaKeyOfSize(4096, true), CertificateKeyAlgorithm::RSA_4096},
        {"RSA 3072 public half", rsaKeyOfSize(3072, false), CertificateKeyAlgorithm::RSA_3072, false},
        {"RSA 4096 public half", rsaKeyOfSize(4096, false), CertificateKeyAlgorithm::RSA_4096, false},
        {"Ed25519", generateKey("ED25519", ""), std::nullopt},
        {"no key", AsymmetricKey(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const StandardKeyStrategy& strategy : CertificateKeyAlgorithmStrategies::all()) {
            // An empty optional equals no value, so a row with std::nullopt expects false from
            // each strategy, and a row with a match expects true from exactly one.
            const bool expected = c.match == strategy.algorithm();
            EXPECT_EQ(strategy.matchesPublicKey(c.key), expected) << strategy;
            EXPECT_EQ(strategy.matchesPrivateKey(c.key), expected && c.privateHalf) << strategy;
        }
    }
}

// The refusal names the key's family, not its curve or size: a P-521 key is reported as "EC" and a
// 2048-bit RSA key as "RSA", although other keys of both families are served.
TEST(CertificateKeyAlgorithmStrategiesTest, ForPublicKeyNamesWhatItCannotServe) {
    const std::vector<std::pair<AsymmetricKey, std::string>> cases = {
        {rsaKeyOfSize(2048, false), "RSA"},
        {generateKey("EC", "P-521"), "EC"},
        {generateKey("ED25519", ""), "ED25519"},
    };
    for (const auto& [key, name] : cases) {
        SCOPED_TRACE(name);
        try {
            CertificateKeyAlgorithmStrategies::forPublicKey(key);
            // Reached only if the call did not throw; without it, a key wrongly accepted would
            // pass unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const util::ArgumentError& e) {
            EXPECT_EQ(e.what(), "Unsupported certificate public key algorithm: " + name);
        }
    }
    try {
        // Here an empty key is an error of its own type with its own message, while
        // matchesPublicKey merely answers false for it.
        CertificateKeyAlgorithmStrategies::forPublicKey(AsymmetricKey());
        ADD_FAILURE() << "accepted";
    } catch (const util::NullArgumentError& e) {
        EXPECT_STREQ(e.what(), "public key is required");
    }
}

TEST(CertificateKeyAlgorithmStrategiesTest, KeyPairGeneratorPassesOpenSslFailuresOn) {
    // An unknown algorithm already fails while the generator is being set up, before any key is
    // asked for.
    EXPECT_THROW(CertificateKeyAlgorithmStrategy::keyPairGenerator("NO-SUCH-ALGORITHM", std::nullopt, 0),
                 util::OpenSslError);
    // OpenSSL checks a curve name only when it generates.
    const StandardKeyStrategy unknownCurve(CertificateKeyAlgorithm::ECDSA_P256, "EC", "SHA256withECDSA",
                                           "secp999r1", 0, 256);
    EXPECT_THROW(unknownCurve.generateKeyPair(), util::OpenSslError);
    // The same algorithm with a real curve succeeds, so the failure above comes from the curve
    // name and not from the way the arguments are passed.
    EXPECT_TRUE(CertificateKeyAlgorithmStrategy::keyPairGenerator("EC", "secp256r1", 0));
    // Neither curve nor size: OpenSSL's own defaults.
    EXPECT_TRUE(CertificateKeyAlgorithmStrategy::keyPairGenerator("RSA", std::nullopt, 0));
}

}  // namespace
}  // namespace keldrow::cert::api::contract
