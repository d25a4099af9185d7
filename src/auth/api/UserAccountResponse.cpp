/*
 * Keeps an actor's JSON object unchanged between reading and writing, checking just that it is an
 * object.
 */
#include "auth/api/UserAccountResponse.h"

namespace keldrow::auth::api {

UserActorResponse::UserActorResponse(util::Json members) : members_(std::move(members)) {
    // Tests the member, since the parameter has already been moved from.
    if (!members_.is_object()) {
        throw util::ArgumentError("A user actor must be a JSON object.");
    }
}

std::string UserActorResponse::toString() const {
    std::string out = "UserActorResponse[";
    bool first = true;
    for (const auto& [key, value] : members_.items()) {
        // Strings appear without quotes, other values as JSON: {"id":7,"name":"x"} gives
        // UserActorResponse[id=7, name=x].
        out +=
            (first ? "" : ", ") + key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
        first = false;
    }
    return out + "]";
}

}  // namespace keldrow::auth::api

using keldrow::auth::api::UserActorResponse;

UserActorResponse keldrow::util::JsonCodec<UserActorResponse>::read(const Json& json) {
    return UserActorResponse(json);
}

keldrow::util::Json keldrow::util::JsonCodec<UserActorResponse>::write(const UserActorResponse& actor) {
    return actor.members();
}
