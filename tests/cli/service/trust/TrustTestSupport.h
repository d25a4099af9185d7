#pragma once

#include <openssl/x509v3.h>

#include <stdlib.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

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
                                                   std::string_view basicConstraints, bool stamped = false,
                                                   const cert::x509::AsymmetricKey& key = p256Key()) {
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

// The message of what the action raises, or "<no failure>".
inline std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// The message of the cause of what the action raises, or "<no cause>".
inline std::string causeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
            return cause.what();
        }
    }
    return "<no cause>";
}

// Sets an environment variable (or unsets it) for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;
    ~ScopedVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// PATH with the directory in front, for the life of the object.
class PathPrefix {
  public:
    explicit PathPrefix(const std::filesystem::path& directory)
        : path_("PATH",
                directory.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {}

  private:
    ScopedVariable path_;
};

// A stand-in program that appends its argument vector to a log (each argument
// ended by a NUL byte, each run by a record separator), then runs the body. The
// body sees the arguments as "$@".
inline std::filesystem::path writeRecordingTool(const std::filesystem::path& path,
                                                const std::filesystem::path& log, std::string_view body) {
    return writeScript(path, "{ printf '%s\\0' \"$0\" \"$@\"; printf '\\036'; } >> '" + log.string() + "'\n" +
                                 std::string(body));
}

// The runs a recording tool logged, each as its argument vector.
inline std::vector<std::vector<std::string>> recordedRuns(const std::filesystem::path& log) {
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(log, std::ios::binary);
    std::string record;
    while (std::getline(in, record, '\036')) {
        std::vector<std::string> run;
        std::size_t start = 0;
        for (std::size_t end; (end = record.find('\0', start)) != std::string::npos; start = end + 1) {
            run.push_back(record.substr(start, end - start));
        }
        runs.push_back(run);
    }
    return runs;
}

}  // namespace keldrow::testing::trust
