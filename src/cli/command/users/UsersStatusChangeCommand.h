#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// What `disable` and `enable` have in common: a confirmed identifier, the
// account looked up, and its status sent back with the version just read.
class UsersStatusChangeCommand : public command::CliCommandSupport {
  public:
    // The words of one status change.
    struct Wording {
        std::string_view status;    // "ACTIVE" or "DISABLED"
        std::string_view spinner;   // while the change is sent
        std::string_view success;   // after it
        std::string_view action;    // the failure title
        std::string_view conflict;  // the warning on a 409
        std::string_view logCategory;
    };

    UsersStatusChangeCommand(std::string name, std::string description, Wording wording)
        : CliCommandSupport(std::move(name), std::move(description)), wording_(wording) {}

    void run() final;

  protected:
    void declareOptions(CliCommandDeclaration& declaration) final;

  private:
    Wording wording_;
    std::string identifier_;
    std::optional<std::string> confirm_;
};

}  // namespace keldrow::cli::command::users
