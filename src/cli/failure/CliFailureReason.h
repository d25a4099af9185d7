#pragma once

#include "util/Record.h"

namespace keldrow::cli::failure {

// Why a user-facing failure happened; the log shows the constant name.
enum class CliFailureReason {
    USER_INPUT,
    CONFIGURATION,
    SESSION_RECOVERY,
    BACKEND_REJECTED,
    BACKEND_UNAVAILABLE,
    TLS_POLICY,
    TLS_TRANSPORT,
    CERTIFICATE_MATERIAL,
    FILESYSTEM,
    CONFLICT,
    INTERNAL,
};
KELDROW_ENUM(CliFailureReason, USER_INPUT, CONFIGURATION, SESSION_RECOVERY, BACKEND_REJECTED,
             BACKEND_UNAVAILABLE, TLS_POLICY, TLS_TRANSPORT, CERTIFICATE_MATERIAL, FILESYSTEM, CONFLICT,
             INTERNAL)

}  // namespace keldrow::cli::failure
