/*
 * Declares the retirement verb on top of the shared lifecycle command, whose final run() and
 * options it cannot change.
 */
#pragma once

#include "cli/command/ca/intermediate/CaIntermediateLifecycleCommand.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate retire`.
class CaIntermediateRetireCommand final : public CaIntermediateLifecycleCommand {
  public:
    // Takes no arguments; the name, description and wording are fixed in the source file.
    CaIntermediateRetireCommand();

  protected:
    Outcome change(service::ca::IntermediateCommandService& service, std::string_view baseUrl,
                   std::string_view teamCode, std::string_view environment) override;
};

}  // namespace keldrow::cli::command::ca::intermediate
