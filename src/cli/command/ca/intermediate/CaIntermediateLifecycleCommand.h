#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/service/ca/IntermediateCommandService.h"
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
    struct Wording {
        std::string_view warning;
        std::string_view section;
        CaLifecycleOutput::WarningRow rows[3];
        std::string_view action;
        std::string_view spinner;
        std::string_view success;
        std::string_view timeRow;
        std::string_view defaultReason;
        CaLifecycleOutput::Conflict conflict;
        std::string_view logCategory;
        bool urgent;  // revocation: confirmation first, as a user-facing refusal; no expected versions shown
    };

    struct Outcome {
        std::optional<util::Uuid> intermediateId;
        std::optional<std::string> status;
        std::optional<util::Instant> endedAt;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        std::int64_t version = 0;
        std::int64_t familyVersion = 0;
    };

    CaIntermediateLifecycleCommand(std::string name, std::string description, const Wording& wording);

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;
    virtual Outcome change(service::ca::IntermediateCommandService& service, std::string_view baseUrl,
                           std::string_view teamCode, std::string_view environment) = 0;

    util::Uuid intermediateId_;
    util::Uuid confirm_;
    std::string reason_;

  private:
    void requireConfirmation() const;

    const Wording& wording_;
};

}  // namespace keldrow::cli::command::ca::intermediate
