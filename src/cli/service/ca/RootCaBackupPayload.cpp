#include "cli/service/ca/RootCaBackupPayload.h"

#include "client/tls/origin/TlsOrigin.h"
#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::ca {

namespace {

using cert::api::contract::scope::PkiScope;
using util::Json;

bool holdsText(const std::optional<std::string>& value) {
    return value && !util::isBlank(*value);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void requireCertificatePem(const std::optional<std::string>& pem, std::string_view field) {
    if (!holdsText(pem) || !contains(*pem, "-----BEGIN CERTIFICATE-----") ||
        !contains(*pem, "-----END CERTIFICATE-----")) {
        throw util::ArgumentError("Root CA backup field is missing or invalid: " + std::string(field));
    }
}

// Reads one text component. A value of another JSON kind is refused without
// showing it: it may be part of the key.
std::optional<std::string> textAt(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw util::JsonFormatError("Root CA backup property \"" + std::string(name) + "\" must be text.");
    }
    return found->get<std::string>();
}

std::optional<PkiScope> scopeAt(const Json& object) {
    const auto found = object.find("scope");
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_object()) {
        throw util::JsonFormatError("Root CA backup property \"scope\" must be an object.");
    }
    const auto team = textAt(*found, "team");
    const auto environment = textAt(*found, "environment");
    return PkiScope(team, environment);
}

Json textOrNull(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

void RootCaBackupPayload::validate() const {
    if (format != formatName) {
        throw util::ArgumentError("Unsupported Root CA backup format");
    }
    client::tls::origin::TlsOrigin::normalize(origin.value_or(""));
    if (!scope || util::isBlank(scope->team()) || util::isBlank(scope->environment())) {
        throw util::ArgumentError("Root CA backup scope is missing");
    }
    requireCertificatePem(rootCertificatePem, "rootCertificatePem");
    if (!rootPrivateKeyPem || util::isBlank(rootPrivateKeyPem->reveal()) ||
        !contains(rootPrivateKeyPem->reveal(), "-----BEGIN ") ||
        !contains(rootPrivateKeyPem->reveal(), " PRIVATE KEY-----") ||
        !contains(rootPrivateKeyPem->reveal(), "-----END ")) {
        throw util::ArgumentError("Root CA backup field is missing or invalid: rootPrivateKeyPem");
    }
    requireCertificatePem(intermediateCertificatePem, "intermediateCertificatePem");
    if (!holdsText(rootFingerprintSha256) || rootFingerprintSha256->size() != 64) {
        throw util::ArgumentError("Root CA backup fingerprint is missing or invalid");
    }
}

std::string RootCaBackupPayload::toJson() const {
    Json json = Json::object();
    json["format"] = textOrNull(format);
    json["exportedAt"] = textOrNull(exportedAt);
    json["origin"] = textOrNull(origin);
    json["scope"] = scope ? util::writeJson(*scope) : Json();
    json["rootCertificatePem"] = textOrNull(rootCertificatePem);
    json["intermediateCertificatePem"] = textOrNull(intermediateCertificatePem);
    json["rootPrivateKeyPem"] = rootPrivateKeyPem ? Json(rootPrivateKeyPem->reveal()) : Json();
    json["rootFingerprintSha256"] = textOrNull(rootFingerprintSha256);
    json["intermediateFingerprintSha256"] = textOrNull(intermediateFingerprintSha256);
    json["rootNotAfter"] = textOrNull(rootNotAfter);
    json["intermediateNotAfter"] = textOrNull(intermediateNotAfter);
    std::string out;
    try {
        out = json.dump();
    } catch (const Json::exception&) {
        util::wipeStrings(json);
        // The library's message would quote bytes of the key.
        throw util::StateError("The Root CA backup payload holds text that is not UTF-8.");
    }
    util::wipeStrings(json);
    return out;
}

RootCaBackupPayload RootCaBackupPayload::fromJson(std::string_view text) {
    Json json;
    try {
        json = util::parseJson(text);
    } catch (const util::JsonFormatError&) {
        // The payload names its own failure: nothing of a key file reaches a message.
        throw util::JsonFormatError("The Root CA backup payload is not valid JSON.");
    }
    struct WipeTree {
        Json& tree;
        ~WipeTree() { util::wipeStrings(tree); }
    } wipeTree{json};
    if (!json.is_object()) {
        throw util::JsonFormatError("The Root CA backup payload is not a JSON object.");
    }
    RootCaBackupPayload payload;
    payload.format = textAt(json, "format");
    payload.exportedAt = textAt(json, "exportedAt");
    payload.origin = textAt(json, "origin");
    payload.scope = scopeAt(json);
    payload.rootCertificatePem = textAt(json, "rootCertificatePem");
    payload.intermediateCertificatePem = textAt(json, "intermediateCertificatePem");
    if (auto key = textAt(json, "rootPrivateKeyPem")) {
        payload.rootPrivateKeyPem = util::SecretString(std::move(*key));
    }
    payload.rootFingerprintSha256 = textAt(json, "rootFingerprintSha256");
    payload.intermediateFingerprintSha256 = textAt(json, "intermediateFingerprintSha256");
    payload.rootNotAfter = textAt(json, "rootNotAfter");
    payload.intermediateNotAfter = textAt(json, "intermediateNotAfter");
    return payload;
}

}  // namespace keldrow::cli::service::ca
