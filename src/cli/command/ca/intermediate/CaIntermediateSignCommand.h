#pragma once

#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate sign`: the offline half. Signs the CSR of a signing
// manifest with the Root key from the encrypted backup, beside the manifest;
// the scope is the backup's and becomes the stored one. With --upload the
// result is activated at once.
class CaIntermediateSignCommand final : public command::CliCommandSupport {
  public:
    CaIntermediateSignCommand()
        : CliCommandSupport("sign",
                            "Sign one server-generated Intermediate CSR from an encrypted Root backup") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string backup_;
    std::string manifest_;
    bool upload_ = false;
    bool replaceActive_ = false;
};

}  // namespace keldrow::cli::command::ca::intermediate
