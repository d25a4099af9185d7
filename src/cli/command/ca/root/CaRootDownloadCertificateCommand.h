#pragma once

#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root download certificate`: the server Root's public certificate
// into "application-root-ca.pem" of a directory, never over an existing file
// without `--force`. No private key is ever handled.
class CaRootDownloadCertificateCommand final : public command::CliScopedCommandSupport {
  public:
    static constexpr std::string_view DEFAULT_FILENAME = "application-root-ca.pem";

    CaRootDownloadCertificateCommand()
        : CliScopedCommandSupport("certificate",
                                  "Download the public server-managed application Root certificate") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string outDir_ = ".";
    bool force_ = false;
};

}  // namespace keldrow::cli::command::ca::root
