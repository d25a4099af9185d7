#pragma once

#include <string>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root setup`: the one-time ceremony in which the server makes the
// application Root of a scope and hands its private key over once. The key is
// sealed at once into an encrypted backup under a fresh passphrase; the
// passphrase reaches the operator only through an owner-only temporary file,
// deleted however the run ends; the server is told that the export was
// acknowledged only after the operator confirms a separate copy with COPIED.
class CaRootSetupCommand final : public command::CliScopedCommandSupport {
  public:
    CaRootSetupCommand()
        : CliScopedCommandSupport("setup",
                                  "Create the initial or replacement server application Root and "
                                  "Intermediate") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string commonName_ = "keldrow Root CA";
    std::string organization_ = "keldrow";
    std::string organizationalUnit_ = "Certificate Authority";
    std::string outDir_ = ".";
};

}  // namespace keldrow::cli::command::ca::root
