#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cert/api/contract/leaf/LeafSan.h"
#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::cert {

// `keldrow cert generate`: the server issues a leaf with a key it generates and
// sends the whole artifact archive (certificate, key, PKCS#12 key store,
// manifest), which is unpacked into a new directory under `--out-dir` beside
// the archive itself and, for a generated PKCS#12 password, its password file.
class CertGenerateCommand final : public command::CliScopedCommandSupport {
  public:
    CertGenerateCommand()
        : CliScopedCommandSupport("generate", "Issue a server leaf and download its complete artifact ZIP") {}

    void run() override;

    // The `--san` values as TYPE=value, split at the first "=" and trimmed on
    // both sides. Fails with ArgumentError "--san must use TYPE=value with TYPE
    // DNS or IP" for a value without a type or a value part, and with the SAN
    // type's own messages.
    static std::vector<keldrow::cert::api::contract::leaf::LeafSan> parseSans(
        const std::vector<std::string>& values);

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string name_ = "Local development certificate";
    std::string commonName_ = "localhost";
    std::vector<std::string> sans_;
    std::int32_t days_ = 90;
    std::string outputProfile_ = "BOTH";
    std::string algorithm_ = "ecdsa-p256";
    std::filesystem::path outDir_ = ".";
    bool generatePassword_ = false;
    bool showGeneratedPassword_ = false;
};

}  // namespace keldrow::cli::command::cert
