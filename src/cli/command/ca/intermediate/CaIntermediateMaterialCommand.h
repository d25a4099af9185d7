#pragma once

#include <string>
#include <string_view>

#include "cli/command/CliScopedCommandSupport.h"
#include "cli/service/ca/IntermediateCommandService.h"

namespace keldrow::cli::command::ca::intermediate {

// The download of one kind of public material of the active Intermediate into
// a directory, named after its id; an existing file is replaced only with
// `--force`. Private keys are never handled.
class CaIntermediateMaterialCommand : public command::CliScopedCommandSupport {
  public:
    struct Wording {
        service::ca::IntermediateCommandService::PublicMaterialKind kind;
        std::string_view outDirDescription;
        std::string_view forceDescription;
        std::string_view spinner;
        std::string_view success;
        std::string_view action;
        std::string_view logCategory;
    };

    CaIntermediateMaterialCommand(std::string name, std::string description, const Wording& wording)
        : CliScopedCommandSupport(std::move(name), std::move(description)), wording_(wording) {}

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;

  private:
    const Wording& wording_;
    std::string outDir_ = ".";
    bool force_ = false;
};

}  // namespace keldrow::cli::command::ca::intermediate
