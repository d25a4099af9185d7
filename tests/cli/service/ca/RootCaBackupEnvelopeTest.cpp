#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "cli/service/ca/OpenPgpMessage.h"
#include "cli/service/ca/RnpLibrary.h"
#include "cli/service/ca/RootCaBackupDecoder.h"
#include "cli/service/ca/RootCaBackupEncoder.h"
#include "cli/service/ca/RootCaBackupSamples.h"
#include "client/tls/origin/TlsOrigin.h"
#include "support/FakeClock.h"
#include "support/TempDirectory.h"
#include "util/Base64.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {
namespace {

using cert::api::contract::root::RootCaSetupResponse;
using cert::api::contract::scope::PkiScope;
using testing::FakeClock;
using testing::TempDirectory;

const util::SecretString passphrase("K7mPq2xZr9TbWc4NdHs6YfJe");

RootCaSetupResponse setupResponse(const PkiScope& scope = PkiScope("blue", "prod")) {
    RootCaSetupResponse response = testing::sampleSetupResponse();
    response.scope = scope;
    return response;
}

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

std::string dearmor(const std::string& armored) {
    const auto start = armored.find("\n\n") + 2;
    const auto end = armored.find("\n=");
    std::string base64;
    for (char c : armored.substr(start, end - start)) {
        if (c != '\n') {
            base64.push_back(c);
        }
    }
    return util::decodeBase64(base64);
}

class RootCaBackupEnvelopeTest : public ::testing::Test {
  protected:
    FakeClock clock{util::Instant::parse(testing::sampleSealedAt)};
    RootCaBackupEncoder encoder{clock};
    RootCaBackupDecoder decoder{util::FileOperations::posix()};
    TempDirectory directory;

    std::filesystem::path write(const std::string& name, const std::string& content) {
        const auto path = directory / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    std::string sealed(const RootCaSetupResponse& response = setupResponse()) {
        return encoder.encrypt(response, PkiScope("blue", "prod"), "HTTPS://PKI.Example.test", passphrase);
    }
    std::string decryptMessage(const std::string& content, const util::SecretString& secret = passphrase) {
        const auto path = write("backup.asc", content);
        return messageOf([&] { decoder.decrypt(path, secret); });
    }
};

TEST_F(RootCaBackupEnvelopeTest, DecryptsWhatItEncryptedArmouredOrBinary) {
    const std::string armored = sealed();
    const RootCaBackupPayload expected = testing::samplePayload();
    EXPECT_EQ(decoder.decrypt(write("backup.asc", armored), passphrase), expected);
    EXPECT_EQ(decoder.decrypt(write("backup.gpg", dearmor(armored)), passphrase), expected);
    // Written on Windows: every armour line ends with CR LF.
    std::string crlf;
    for (const char c : armored) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(decoder.decrypt(write("windows.asc", crlf), passphrase), expected);
}

TEST_F(RootCaBackupEnvelopeTest, ArmourNamesTheLibraryAndEndsEveryLineWithTheSeparator) {
    const std::string armored = sealed();
    const std::string start =
        "-----BEGIN PGP MESSAGE-----\nVersion: " + RnpLibrary::get().versionText() + "\n\n";
    EXPECT_EQ(armored.substr(0, start.size()), start);
    EXPECT_TRUE(armored.ends_with("\n-----END PGP MESSAGE-----\n"));
    EXPECT_EQ(armored.find('\r'), std::string::npos);
    std::size_t at = start.size();
    while (armored[at] != '=') {
        const auto end = armored.find('\n', at);
        EXPECT_LE(end - at, 64u);
        at = end + 1;
    }
    const std::uint32_t crc = OpenPgpMessage::crc24(dearmor(armored));
    const std::string crcBytes{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                               static_cast<char>(crc)};
    unsigned char expected[5] = {};
    EVP_EncodeBlock(expected, reinterpret_cast<const unsigned char*>(crcBytes.data()), 3);
    EXPECT_EQ(armored.substr(at + 1, 4), reinterpret_cast<const char*>(expected));
}

TEST_F(RootCaBackupEnvelopeTest, WritesOnePasswordPacketAndProtectedDataInChunksOf4096) {
    // A root certificate of random text that does not compress, so that the
    // protected data needs several chunks.
    RootCaSetupResponse response = setupResponse();
    std::string noise(12000, '\0');
    std::uint32_t x = 12345;
    for (char& c : noise) {
        x = x * 1103515245 + 12345;
        c = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(x >> 16) & 63];
    }
    response.rootCertificatePem = "-----BEGIN CERTIFICATE-----\n" + noise + "\n-----END CERTIFICATE-----\n";
    const std::string binary = dearmor(sealed(response));

    const auto packets = OpenPgpMessage::split(binary);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].tag, 3);
    ASSERT_EQ(packets[0].body.size(), 13u);  // no encrypted session key
    EXPECT_EQ(packets[0].body.substr(0, 4), std::string("\x04\x09\x03\x02", 4));
    EXPECT_EQ(static_cast<unsigned char>(packets[0].body[12]), 0x60);
    EXPECT_EQ(packets[1].tag, 18);
    EXPECT_EQ(packets[1].body[0], 1);

    std::size_t at = packets[0].header.size() + 13;
    EXPECT_EQ(static_cast<unsigned char>(binary[at++]), 0xd2);
    std::size_t chunks = 0;
    while (static_cast<unsigned char>(binary[at]) == 0xec) {
        at += 1 + 4096;
        ++chunks;
    }
    EXPECT_GE(chunks, 2u);
    const auto last = static_cast<unsigned char>(binary[at]);
    const std::size_t rest =
        last < 192 ? last : ((last - 192) << 8) + static_cast<unsigned char>(binary[at + 1]) + 192;
    EXPECT_LE(rest, 4096u);
    EXPECT_EQ(at + (last < 192 ? 1 : 2) + rest, binary.size());
}

TEST_F(RootCaBackupEnvelopeTest, EncryptRefusesIncompleteInputsBeforeSealing) {
    RootCaSetupResponse noKey = setupResponse();
    noKey.rootPrivateKeyPem = util::SecretString(" ");
    RootCaSetupResponse otherTeam = setupResponse(PkiScope("green", "prod"));
    RootCaSetupResponse noScope = setupResponse();
    noScope.scope.reset();
    const PkiScope scope("blue", "prod");
    struct Case {
        std::string name;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no answer", [&] { encoder.encrypt(std::nullopt, scope, "https://pki.example.test", passphrase); },
         "Root setup result and generated passphrase are required"},
        {"empty passphrase",
         [&] { encoder.encrypt(setupResponse(), scope, "https://pki.example.test", util::SecretString()); },
         "Root setup result and generated passphrase are required"},
        {"blank origin", [&] { encoder.encrypt(setupResponse(), scope, "  ", passphrase); },
         "Root backup origin and scope are required"},
        {"no key", [&] { encoder.encrypt(noKey, scope, "https://pki.example.test", passphrase); },
         "Server setup response did not contain Root private-key material"},
        {"bad origin",
         [&] { encoder.encrypt(setupResponse(), scope, "https://pki.example.test/api", passphrase); },
         "TLS origin must not contain a request path."},
        {"other team", [&] { encoder.encrypt(otherTeam, scope, "https://pki.example.test", passphrase); },
         "Root setup response scope does not match the requested backup scope"},
        {"answer without scope",
         [&] { encoder.encrypt(noScope, scope, "https://pki.example.test", passphrase); },
         "Root setup response scope does not match the requested backup scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(messageOf(c.call), c.message);
        EXPECT_THROW(c.call(), util::ArgumentError);
    }
}

TEST_F(RootCaBackupEnvelopeTest, PayloadThatFailsValidationIsWrappedAsAnEncryptionFailure) {
    RootCaSetupResponse response = setupResponse();
    response.rootFingerprintSha256 = "AB:CD";
    try {
        sealed(response);
        FAIL() << "sealed";
    } catch (const util::StateError& e) {
        EXPECT_STREQ(e.what(), "Unable to encrypt Root CA backup");
        ASSERT_NE(util::causeOf(e), nullptr);
        EXPECT_NE(util::describeChain(e).find("Root CA backup fingerprint is missing or invalid"),
                  std::string::npos);
    }
}

TEST_F(RootCaBackupEnvelopeTest, DecryptRefusesUnreadableFilesBeforeThePassphrase) {
    EXPECT_EQ(messageOf([&] { decoder.decrypt(directory / "missing.asc", util::SecretString()); }),
              "Encrypted Root CA backup is not readable");
    EXPECT_EQ(messageOf([&] { decoder.decrypt(directory.path(), util::SecretString()); }),
              "Encrypted Root CA backup is not readable");
    EXPECT_EQ(messageOf([&] { decoder.decrypt(write("backup.asc", sealed()), util::SecretString()); }),
              "Root CA backup passphrase is required");
}

TEST_F(RootCaBackupEnvelopeTest, DecryptGivesEachRefusalItsOwnMessage) {
    const std::string armored = sealed();
    const std::string binary = dearmor(armored);
    std::string flipped = binary;
    flipped[flipped.size() - 30] ^= 0x01;  // inside the protected data, near the integrity code
    std::string flippedEarly = binary;
    flippedEarly[15 + 2 + 40] ^= 0x40;  // inside the compressed stream
    EXPECT_EQ(decryptMessage(armored, util::SecretString("K7mPq2xZr9TbWc4NdHs6YfJf")),
              "Unable to decrypt Root CA backup");
    EXPECT_EQ(decryptMessage(flipped), "Root CA backup integrity verification failed");
    EXPECT_EQ(decryptMessage(flippedEarly), "Root CA backup integrity verification failed");
    EXPECT_EQ(decryptMessage(binary.substr(0, binary.size() - 10)),
              "Root CA backup integrity verification failed");
    EXPECT_EQ(decryptMessage(""), "Root CA backup is not an encrypted OpenPGP message");
    EXPECT_EQ(decryptMessage("{\"format\":\"KELDROW_APPLICATION_CA_BACKUP\"}\n"),
              "Root CA backup is not an encrypted OpenPGP message");
    EXPECT_EQ(decryptMessage("-----BEGIN PGP MESSAGE-----\n\n-----END PGP MESSAGE-----\n"),
              "Root CA backup is not an encrypted OpenPGP message");
}

TEST_F(RootCaBackupEnvelopeTest, WrongPassphraseFailureKeepsTheLibrarysReasonAsItsCause) {
    const auto path = write("backup.asc", sealed());
    try {
        decoder.decrypt(path, util::SecretString("wrong"));
        FAIL() << "decrypted";
    } catch (const util::ArgumentError& e) {
        const std::string chain = util::describeChain(e);
        EXPECT_NE(chain.find("librnp"), std::string::npos) << chain;
        EXPECT_EQ(chain.find("wrong"), std::string::npos) << chain;
    }
}

// A message sealed by the library with settings the backup encoder never uses.
std::string sealWithLibrary(const std::string& content, const std::vector<std::string>& passwords,
                            const char* compression = "Uncompressed", int level = 0) {
    const RnpLibrary& rnp = RnpLibrary::get();
    RnpHandle<rnp_ffi_t> ffi(rnp.rnp_ffi_destroy);
    rnp.rnp_ffi_create(ffi.out(), "GPG", "GPG");
    RnpHandle<rnp_input_t> input(rnp.rnp_input_destroy);
    rnp.rnp_input_from_memory(input.out(), reinterpret_cast<const std::uint8_t*>(content.data()),
                              content.size(), false);
    RnpMemoryOutput output(rnp);
    RnpHandle<rnp_op_encrypt_t> op(rnp.rnp_op_encrypt_destroy);
    rnp.rnp_op_encrypt_create(op.out(), ffi.get(), input.get(), output.get());
    for (const auto& password : passwords) {
        rnp.rnp_op_encrypt_add_password(op.get(), password.c_str(), "SHA256", 1024, "AES256");
    }
    rnp.rnp_op_encrypt_set_cipher(op.get(), "AES256");
    rnp.rnp_op_encrypt_set_compression(op.get(), compression, level);
    EXPECT_EQ(rnp.rnp_op_encrypt_execute(op.get()), RNP_SUCCESS);
    rnp.rnp_output_finish(output.get());
    return std::string(output.bytes());
}

TEST_F(RootCaBackupEnvelopeTest, RefusesAMessageForTwoPasswordsAndReadsOneWithoutCompression) {
    RootCaBackupPayload payload = testing::samplePayload();
    payload.exportedAt.reset();
    const std::string json = payload.toJson();
    EXPECT_EQ(decryptMessage(sealWithLibrary(json, {passphrase.reveal(), "another"})),
              "Root CA backup contains multiple password-encrypted messages");
    EXPECT_EQ(decoder.decrypt(write("plain.gpg", sealWithLibrary(json, {passphrase.reveal()})), passphrase),
              payload);

    payload.format = "keldrow_application_ca_backup";
    EXPECT_EQ(decryptMessage(sealWithLibrary(payload.toJson(), {passphrase.reveal()})),
              "Unsupported Root CA backup format");
    EXPECT_EQ(decryptMessage(sealWithLibrary("not json", {passphrase.reveal()})),
              "Unable to decrypt Root CA backup");
}

TEST_F(RootCaBackupEnvelopeTest, ContentBeyondTheLimitIsNotDecryptedIntoMemory) {
    // A payload padded with spaces, which compression shrinks to almost nothing.
    std::string json = testing::samplePayload().toJson();
    json.insert(json.size() - 1, RootCaBackupDecoder::maximumPayloadSize - json.size(), ' ');
    EXPECT_EQ(decoder.decrypt(write("largest.gpg", sealWithLibrary(json, {passphrase.reveal()}, "ZLIB", 6)),
                              passphrase),
              testing::samplePayload());
    json.insert(json.size() - 1, 1, ' ');
    const std::string bomb = sealWithLibrary(json, {passphrase.reveal()}, "ZLIB", 6);
    EXPECT_LT(bomb.size(), 16u * 1024);
    try {
        decoder.decrypt(write("bomb.gpg", bomb), passphrase);
        FAIL() << "decrypted";
    } catch (const util::ArgumentError& e) {
        EXPECT_STREQ(e.what(), "Unable to decrypt Root CA backup");
        EXPECT_NE(util::describeChain(e).find("exceeds 1048576 bytes"), std::string::npos);
    }
}

TEST_F(RootCaBackupEnvelopeTest, LibraryDiagnosticsStayOffTheConsole) {
    const std::string armored = sealed();
    ::testing::internal::CaptureStderr();
    decryptMessage(armored, util::SecretString("wrong passphrase"));
    decryptMessage(armored.substr(0, armored.size() / 2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace keldrow::cli::service::ca
