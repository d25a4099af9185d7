#pragma once

#include <optional>
#include <string>

#include "util/Record.h"

namespace keldrow::auth::api {

// The body of a role assignment: the code of a built-in role. The record does not
// check the code; the `users role` command fills it from BuiltInRole.
struct AssignUserRoleRequest {
    std::optional<std::string> roleCode;
    bool operator==(const AssignUserRoleRequest&) const = default;
};
KELDROW_RECORD(AssignUserRoleRequest, roleCode)

}  // namespace keldrow::auth::api
