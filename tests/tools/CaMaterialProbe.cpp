// Makes a local root CA's material the way custody stores it, for the benchmark
// that sets it beside the same work done with the openssl tool:
//   keldrow_camaterial_probe root ALGORITHM DIRECTORY PASSPHRASE_FILE
// writes DIRECTORY/root-ca-cert.pem and DIRECTORY/root-ca-key-encrypted.pem for
// a root named "bench-root" of the key algorithm code (e.g. "ecdsa-p256"),
// encrypted under the first line of PASSPHRASE_FILE. A failure prints
// "failure=<message>" and ends with status 3.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "cert/api/contract/CertificateKeyAlgorithm.h"
#include "cert/api/identity/KeldrowCertificateIdentity.h"
#include "cli/service/ca/CaCertificateGenerator.h"
#include "cli/service/ca/CaPemCodec.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/Secret.h"

int main(int argc, char** argv) {
    using namespace keldrow;
    if (argc != 5 || std::string(argv[1]) != "root") {
        std::fprintf(stderr, "usage: %s root ALGORITHM DIRECTORY PASSPHRASE_FILE\n", argv[0]);
        return 2;
    }
    try {
        std::string text = util::FileOperations::posix().readFile(argv[4]);
        const util::SecretString passphrase(text.substr(0, text.find_first_of("\r\n")));
        util::wipe(text);
        const auto algorithm =
            cert::api::contract::CertificateKeyAlgorithm::fromCode(std::string_view(argv[2]));
        const cli::service::ca::CaCertificateGenerator generator(
            cert::api::identity::KeldrowCertificateIdentity::productUuidText);
        const auto validity =
            cli::service::ca::CaCertificateGenerator::rootValidity(util::Clock::system().now());
        const auto generated =
            generator.generateRoot("bench-root", algorithm, validity.notBefore, validity.notAfter);
        const std::filesystem::path directory = argv[3];
        cli::service::ca::CaPemCodec::writeCertificate(generated.certificate, directory / "root-ca-cert.pem");
        cli::service::ca::CaPemCodec::writeEncryptedPrivateKey(generated.keyPair, passphrase,
                                                               directory / "root-ca-key-encrypted.pem");
        return 0;
    } catch (const std::exception& e) {
        std::printf("failure=%s\n", e.what());
        return 3;
    }
}
