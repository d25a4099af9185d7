#pragma once

#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/service/ca/ApplicationRootCommandService.h"
#include "client/BaseUrl.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::ca::root {

// Retirement and revocation of the server application Root: the same run with
// the texts and the service operation of each. The Root is named twice
// (`--root-id`, `--confirm`, compared as UUID values) and the change carries the
// versions of the Root read in the same authenticated call.
class CaRootLifecycleCommand : public command::CliScopedCommandSupport {
  public:
    using Wording = CaLifecycleOutput::Wording;
    using Outcome = CaLifecycleOutput::Outcome;

    CaRootLifecycleCommand(std::string name, std::string description, const Wording& wording);

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;
    virtual Outcome change(service::ca::ApplicationRootCommandService& service,
                           const client::BaseUrl& baseUrl, std::string_view teamCode,
                           std::string_view environment) = 0;

    util::Uuid rootId_;
    util::Uuid confirm_;
    std::string reason_;

  private:
    const Wording& wording_;
};

}  // namespace keldrow::cli::command::ca::root
