#include "cert/api/contract/root/RootCaSetupRequest.h"

#include "util/Text.h"

namespace keldrow::cert::api::contract::root {

namespace {

constexpr std::size_t maxCommonName = 200;

std::string normalizeOptional(const std::optional<std::string>& value) {
    return value ? util::trim(*value) : std::string();
}

}  // namespace

void RootCaSetupRequest::validate() {
    if (!scope) {
        scope = scope::PkiScope::defaults();
    }
    commonName = normalizeOptional(commonName);
    organization = normalizeOptional(organization);
    organizationalUnit = normalizeOptional(organizationalUnit);
    if (util::isBlank(*commonName)) {
        throw util::ArgumentError("commonName is required");
    }
    if (util::utf16Length(*commonName) > maxCommonName) {
        throw util::ArgumentError("commonName must be at most 200 characters");
    }
}

void RootCaSetupCompletionRequest::validate() {
    if (!scope) {
        scope = scope::PkiScope::defaults();
    }
    if (expectedVersion < 0) {
        throw util::ArgumentError("expectedVersion must be non-negative");
    }
}

}  // namespace keldrow::cert::api::contract::root
