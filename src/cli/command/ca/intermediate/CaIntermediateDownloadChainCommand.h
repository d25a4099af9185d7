#pragma once

#include "cli/command/ca/intermediate/CaIntermediateMaterialCommand.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate download chain`.
class CaIntermediateDownloadChainCommand final : public CaIntermediateMaterialCommand {
  public:
    CaIntermediateDownloadChainCommand();
};

}  // namespace keldrow::cli::command::ca::intermediate
