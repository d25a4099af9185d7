#pragma once

#include <functional>
#include <string_view>

#include "cert/api/contract/scope/PkiScope.h"
#include "cli/command/CliCommandSupport.h"
#include "client/BaseUrl.h"

namespace keldrow::cli::command::auth {

// What the two sign-out commands say.
struct LogoutWording {
    std::string_view spinner;
    std::string_view success;
    std::string_view unconfirmed;     // the warning when the server refused
    std::string_view unconfirmedLog;  // its log line, with status and correlation id
    std::string_view failedAction;
    std::string_view logCategory;
};

// The run of both sign-out commands: base URL and the stored scope of its
// origin, the sign-out under a spinner, and a server refusal reported as the
// warning that the local credentials are gone but the server did not confirm.
void runLogout(
    command::CliCommandSupport& command, const LogoutWording& wording,
    const std::function<void(const client::BaseUrl&, const cert::api::contract::scope::PkiScope&)>& signOut);

}  // namespace keldrow::cli::command::auth
