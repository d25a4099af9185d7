#include "cert/api/contract/root/RootCaSetupResponse.h"

#include "cert/api/contract/FieldChecks.h"

namespace keldrow::cert::api::contract::root {

namespace {

std::optional<std::string_view> view(const std::optional<util::SecretString>& value) {
    return value ? std::optional<std::string_view>(value->reveal()) : std::nullopt;
}

// Either boundary will do for any of the three fields: this only tells PEM text
// from something else, it does not parse it.
void requirePem(std::optional<std::string_view> value, std::string_view field) {
    requireText(value, field);
    if (value->find("-----BEGIN CERTIFICATE-----") == std::string_view::npos &&
        value->find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) {
        throw util::ArgumentError(std::string(field) + " must be PEM encoded");
    }
}

}  // namespace

void RootCaSetupResponse::validate() const {
    if (!scope || !rootId || !familyStatus || !setupState) {
        throw util::ArgumentError("scope, rootId, familyStatus, and setupState are required");
    }
    requirePem(rootCertificatePem, "rootCertificatePem");
    requirePem(intermediateCertificatePem, "intermediateCertificatePem");
    requirePem(view(rootPrivateKeyPem), "rootPrivateKeyPem");
    requireText(rootFingerprintSha256, "rootFingerprintSha256");
    requireText(intermediateFingerprintSha256, "intermediateFingerprintSha256");
    if (!rootNotBefore || !rootNotAfter || !intermediateNotBefore || !intermediateNotAfter) {
        throw util::ArgumentError("certificate validity is required");
    }
    if (familyVersion < 0 || rootVersion < 0 || intermediateVersion < 0) {
        throw util::ArgumentError("versions must be non-negative");
    }
    const bool completed = *setupState == ApplicationCaSetupState::COMPLETED;
    if (completed && !leafIssuanceReady) {
        throw util::ArgumentError("completed setup must enable leaf issuance");
    }
    if (!completed && leafIssuanceReady) {
        throw util::ArgumentError("incomplete setup cannot enable leaf issuance");
    }
}

}  // namespace keldrow::cert::api::contract::root
