#pragma once

#include <optional>

#include "cli/command/CliScopedCommandSupport.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::cert {

// `keldrow cert show`: the rows of one leaf of the scope, by issuance id.
class CertShowCommand final : public command::CliScopedCommandSupport {
  public:
    CertShowCommand() : CliScopedCommandSupport("show", "Show scoped leaf certificate detail") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::optional<util::Uuid> issuanceId_;
};

}  // namespace keldrow::cli::command::cert
