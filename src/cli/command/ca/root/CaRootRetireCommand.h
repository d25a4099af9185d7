/*
 * Declares the retirement command, which adds only its constructor and the server operation;
 * options, confirmation and output are final in or handled by the base class.
 */
#pragma once

#include "cli/command/ca/root/CaRootLifecycleCommand.h"
#include "client/BaseUrl.h"

namespace keldrow::cli::command::ca::root {

// `keldrow ca root retire`.
class CaRootRetireCommand final : public CaRootLifecycleCommand {
  public:
    CaRootRetireCommand();

  protected:
    Outcome change(service::ca::ApplicationRootCommandService& service, const client::BaseUrl& baseUrl,
                   std::string_view teamCode, std::string_view environment) override;
};

}  // namespace keldrow::cli::command::ca::root
