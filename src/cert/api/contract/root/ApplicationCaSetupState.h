#pragma once

#include "util/Record.h"

namespace keldrow::cert::api::contract::root {

// The progress of the one-time setup ceremony of a scope's application Root.
enum class ApplicationCaSetupState {
    NOT_CONFIGURED,
    ROOT_KEY_DELIVERY_PENDING,  // Root and Intermediate made, key handed out, completion not received
    COMPLETED,                  // leaves can be issued
};
KELDROW_ENUM(ApplicationCaSetupState, NOT_CONFIGURED, ROOT_KEY_DELIVERY_PENDING, COMPLETED)

}  // namespace keldrow::cert::api::contract::root
