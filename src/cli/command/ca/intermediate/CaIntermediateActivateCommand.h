#pragma once

#include <optional>
#include <string>

#include "cli/command/CliScopedCommandSupport.h"

namespace keldrow::cli::command::ca::intermediate {

// `keldrow ca intermediate activate`: uploads a certificate signed offline and
// its chain, once the chain leads to the server's current Root.
class CaIntermediateActivateCommand final : public command::CliScopedCommandSupport {
  public:
    CaIntermediateActivateCommand()
        : CliScopedCommandSupport("activate", "Activate a signed intermediate certificate on server") {}

    void run() override;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) override;

  private:
    std::string name_;
    std::optional<std::string> requestId_;
    std::string certificate_;
    std::string chain_;
    bool replaceActive_ = false;
};

}  // namespace keldrow::cli::command::ca::intermediate
