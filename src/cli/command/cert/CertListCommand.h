#pragma once

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::cert {

// `keldrow cert list`: the scope's leaf inventory, counted by display status,
// one block of rows per leaf in the server's order, with a warning for active
// leaves that expire within 30 days.
class CertListCommand final : public command::CliScopedCommandSupport {
  public:
    CertListCommand()
        : CliScopedCommandSupport("list", "List active leaf certificates for a team and environment") {}

    void run() override;
};

}  // namespace keldrow::cli::command::cert
