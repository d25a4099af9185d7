#pragma once

#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/command/ca/CaLifecycleOutput.h"
#include "cli/service/ca/ApplicationRootCommandService.h"
#include "util/Uuid.h"

namespace keldrow::cli::command::ca::root {

// Retirement and revocation of the server application Root: the same run with
// the texts and the service operation of each. The Root is named twice
// (`--root-id`, `--confirm`, compared as UUID values) and the change carries the
// versions of the Root read in the same authenticated call.
class CaRootLifecycleCommand : public command::CliScopedCommandSupport {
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
    };

    // What the change answered, as the rows show it.
    struct Outcome {
        std::optional<util::Uuid> rootId;
        std::optional<std::string> familyStatus;
        std::optional<util::Instant> endedAt;
        std::int64_t expectedVersion = 0;
        std::int64_t expectedFamilyVersion = 0;
        std::int64_t rootVersion = 0;
        std::int64_t familyVersion = 0;
    };

    CaRootLifecycleCommand(std::string name, std::string description, const Wording& wording);

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;
    virtual Outcome change(service::ca::ApplicationRootCommandService& service, std::string_view baseUrl,
                           std::string_view teamCode, std::string_view environment) = 0;

    util::Uuid rootId_;
    util::Uuid confirm_;
    std::string reason_;

  private:
    const Wording& wording_;
};

}  // namespace keldrow::cli::command::ca::root
