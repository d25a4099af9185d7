#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/service/ca/IntermediateCommandService.h"
#include "client/BaseUrl.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::ca::intermediate {

// Retirement and revocation of an issued Intermediate. The id is given twice
// (`--intermediate-id`, `--confirm`, compared as UUID values); the service
// attaches the lock versions read in the same authenticated call. The two
// verbs differ where the operator can see it: revocation checks the
// confirmation before anything else and says why, retirement after its
// warning, and only retirement shows the versions it sent.
class CaIntermediateLifecycleCommand : public command::CliScopedCommandSupport {
  public:
    using Wording = CaLifecycleOutput::Wording;
    using Outcome = CaLifecycleOutput::Outcome;

    CaIntermediateLifecycleCommand(std::string name, std::string description, const Wording& wording);

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;
    virtual Outcome change(service::ca::IntermediateCommandService& service, const client::BaseUrl& baseUrl,
                           std::string_view teamCode, std::string_view environment) = 0;

    util::Uuid intermediateId_;
    util::Uuid confirm_;
    std::string reason_;

  private:
    void requireConfirmation() const;
    // Revocation checks the confirmation first, as a user-facing refusal.
    bool urgent() const { return !wording_.showsExpectedVersions; }

    const Wording& wording_;
};

}  // namespace keldrow::cli::command::ca::intermediate
