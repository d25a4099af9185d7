#pragma once

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/service/ca/IntermediateCommandService.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate status`: the current Intermediate, the pending
// requests, the history and the next step, all loaded before the first line.
class CaIntermediateShowCommand final : public command::CliScopedCommandSupport {
  public:
    CaIntermediateShowCommand()
        : CliScopedCommandSupport("status", "Show intermediate status snapshot (active + pending)") {}

    struct IntermediateSnapshot {
        service::ca::IntermediateCommandService::CurrentResponse current;
        service::ca::IntermediateCommandService::HistoryResponse historyResponse;
        service::ca::IntermediateCommandService::PendingResponse pendingResponse;
    };

    // An id that is present and not blank, and the status ACTIVE in any case.
    static bool hasActiveIntermediate(
        const service::ca::IntermediateCommandService::CurrentResponse& current);

    void run() override;

  private:
    static void print(const IntermediateSnapshot& snapshot);
};

}  // namespace keldrow::cli::command::ca::intermediate
