/*
 * Declares the revocation verb on top of the shared lifecycle command, whose final run() calls
 * change() once the confirmation has passed.
 */
#pragma once

#include "cli/command/ca/intermediate/CaIntermediateLifecycleCommand.h"
#include "client/BaseUrl.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate revoke`.
class CaIntermediateRevokeCommand final : public CaIntermediateLifecycleCommand {
  public:
    CaIntermediateRevokeCommand();

  protected:
    // Reads intermediateId_ and reason_ from the base, so it depends on the options having been
    // parsed.
    Outcome change(service::ca::IntermediateCommandService& service, const client::BaseUrl& baseUrl,
                   std::string_view teamCode, std::string_view environment) override;
};

}  // namespace keldrow::cli::command::ca::intermediate
