/*
 * Builds a catalog record from optional parts and prints it as one line of text. The three
 * required parts are checked while the members are being initialized, so a record lacking one of
 * them never comes into being; the other parts are moved in without a check.
 */
#include "cli/model/ca/LocalCaRecord.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::model::ca {

namespace {

// An absent and a blank origin share the message but not the exception type, so callers can still
// tell them apart by type.
std::string requireOrigin(std::optional<std::string> origin) {
    if (!origin) {
        throw util::NullArgumentError("origin is required");
    }
    if (util::isBlank(*origin)) {
        throw util::ArgumentError("origin is required");
    }
    return std::move(*origin);
}

// Tests presence alone, which is enough for scope and provenance; origin has its own function
// because its text must not be blank either.
template <class T>
T require(std::optional<T> value, const char* message) {
    if (!value) {
        throw util::NullArgumentError(message);
    }
    return std::move(*value);
}

}  // namespace

// Members are initialized in the order the class declares them, whatever the order of this list.
// That order decides which error is reported: with both origin and provenance absent, "origin is
// required" is thrown. Moving a field in the class can change the error.
LocalCaRecord::LocalCaRecord(std::optional<std::string> id, std::optional<std::string> name,
                             std::optional<std::string> origin,
                             std::optional<cert::api::contract::scope::PkiScope> scope,
                             std::optional<std::string> algorithm, std::optional<std::string> certificatePath,
                             std::optional<std::string> privateKeyPath, std::optional<std::string> subjectDn,
                             std::optional<std::string> fingerprintSha256,
                             std::optional<std::string> createdAtUtc,
                             std::optional<std::string> passphraseVerifier,
                             std::optional<LocalCaProvenance> provenance)
    : id_(std::move(id)),
      name_(std::move(name)),
      origin_(requireOrigin(std::move(origin))),
      scope_(require(std::move(scope), "scope is required")),
      algorithm_(std::move(algorithm)),
      certificatePath_(std::move(certificatePath)),
      privateKeyPath_(std::move(privateKeyPath)),
      subjectDn_(std::move(subjectDn)),
      fingerprintSha256_(std::move(fingerprintSha256)),
      createdAtUtc_(std::move(createdAtUtc)),
      passphraseVerifier_(std::move(passphraseVerifier)),
      provenance_(require(provenance, "provenance is required")) {}

std::ostream& operator<<(std::ostream& out, const LocalCaRecord& record) {
    // An absent value prints as null without quotes, so it looks the same as a value whose text is
    // "null".
    const auto text = [](const std::optional<std::string>& value) { return value ? *value : "null"; };
    // The verifier is masked, and the output tells only whether there is one. A new field that
    // must not reach a log needs the same treatment here.
    return out << "LocalCaRecord[id=" << text(record.id()) << ", name=" << text(record.name())
               << ", origin=" << record.origin() << ", scope=" << record.scope()
               << ", algorithm=" << text(record.algorithm())
               << ", certificatePath=" << text(record.certificatePath())
               << ", privateKeyPath=" << text(record.privateKeyPath())
               << ", subjectDn=" << text(record.subjectDn())
               << ", fingerprintSha256=" << text(record.fingerprintSha256())
               << ", createdAtUtc=" << text(record.createdAtUtc())
               << ", passphraseVerifier=" << (record.passphraseVerifier() ? "****" : "null")
               << ", provenance=" << record.provenance() << "]";
}

}  // namespace keldrow::cli::model::ca
