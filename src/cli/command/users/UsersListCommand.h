#pragma once

#include <optional>
#include <string>

#include "cli/command/CliCommandSupport.h"

namespace keldrow::cli::command::users {

// `keldrow users list`: every account the server lists, in its order.
class UsersListCommand final : public command::CliCommandSupport {
  public:
    UsersListCommand() : CliCommandSupport("list", "List active user accounts") {}

    void run() override;
};

}  // namespace keldrow::cli::command::users
