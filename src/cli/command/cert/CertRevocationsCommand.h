#pragma once

#include <cstdint>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::cert {

// `keldrow cert revocations`: the server's revocation audit events of the
// scope, one section each, in the server's order.
class CertRevocationsCommand final : public command::CliScopedCommandSupport {
  public:
    CertRevocationsCommand()
        : CliScopedCommandSupport("revocations", "List certificate revocation audit events") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::int32_t limit_ = 50;
};

}  // namespace keldrow::cli::command::cert
