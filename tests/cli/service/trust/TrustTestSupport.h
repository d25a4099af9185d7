#pragma once

#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "cert/x509/CertificateCodec.h"
#include "cert/x509/KeldrowCertificateExtension.h"
#include "cli/service/trust/TrustCertificate.h"
#include "cli/service/trust/TrustCertificateValidator.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"
#include "util/OpenSsl.h"

// Certificates and small stand-in programs for the trust-store tests.
namespace keldrow::testing::trust {

// A self-signed certificate with the given basic constraints ("" for none),
// e.g. "critical,CA:TRUE" or "CA:FALSE".
inline cert::x509::Certificate makeCertificateWith(std::string_view commonName,
                                                   std::string_view basicConstraints, bool stamped = false) {
    const cert::x509::AsymmetricKey key = p256Key();
    const util::X509Ptr builder = certificateBuilder(key, commonName);
    if (!basicConstraints.empty()) {
        const util::X509ExtensionPtr extension(X509V3_EXT_nconf_nid(nullptr, nullptr, NID_basic_constraints,
                                                                    std::string(basicConstraints).c_str()));
        if (!extension || X509_add_ext(builder.get(), extension.get(), -1) != 1) {
            throw util::OpenSslError("test basic constraints failed");
        }
    }
    if (stamped) {
        cert::x509::KeldrowCertificateExtension::addTo(
            builder.get(), cert::api::identity::KeldrowCertificateIdentity::product());
    }
    return sign(builder.get(), key);
}

inline cert::x509::Certificate makeCa(std::string_view commonName = "Test Root CA", bool stamped = false) {
    return makeCertificateWith(commonName, "critical,CA:TRUE", stamped);
}

inline std::string pemOf(const cert::x509::Certificate& certificate) {
    return cert::x509::CertificateCodec::toPem(certificate, "\n");
}

// Writes a CA certificate as PEM into the directory and reads it back as the
// validated record the installers receive.
inline cli::service::trust::TrustCertificate writeTrustCertificate(const std::filesystem::path& directory,
                                                                   const cert::x509::Certificate& certificate,
                                                                   std::string_view fileName = "ca.pem") {
    const std::filesystem::path path = directory / fileName;
    writeFile(path, pemOf(certificate));
    return cli::service::trust::TrustCertificateValidator().readCa(path);
}

// Writes an executable bash script.
inline std::filesystem::path writeScript(const std::filesystem::path& path, std::string_view body) {
    writeFile(path, "#!/bin/bash\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
    return path;
}

}  // namespace keldrow::testing::trust
