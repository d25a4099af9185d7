/*
 * Turns a leaf record from the server into display text: a status adjusted for expiry, an expiry
 * warning, and the rows. The current time is passed in, so a caller that uses one instant for its
 * calls gets answers that fit together: a leaf shown as EXPIRED gets no expiry warning.
 */
#include "cli/command/cert/LeafDisplay.h"

#include "cli/console/CertificateDisplay.h"
#include "cli/console/CliUx.h"
#include "util/Errors.h"
#include "util/Record.h"
#include "util/Text.h"

namespace keldrow::cli::command::cert {

namespace {

bool listedActive(const LeafDisplay::LeafSummary& leaf) {
    return leaf.status && util::toUpperCase(*leaf.status) == "ACTIVE";
}

template <class T>
const T& required(const std::optional<T>& value, const char* field) {
    if (!value) {
        throw util::StateError(std::string("The server's leaf record has no ") + field + ".");
    }
    return *value;
}

}  // namespace

std::optional<std::string> LeafDisplay::displayStatus(const LeafSummary& leaf, const util::Instant& now) {
    // A leaf whose notAfter equals now already counts as expired. Without a notAfter, or with a
    // status such as REVOKED, the listed status stands.
    if (listedActive(leaf) && leaf.notAfter && !(*leaf.notAfter > now)) {
        return "EXPIRED";
    }
    return leaf.status;
}

std::optional<std::string> LeafDisplay::expiryWarning(const LeafSummary& leaf, const util::Instant& now) {
    if (!listedActive(leaf) || !leaf.notAfter || !(*leaf.notAfter > now)) {
        return std::nullopt;
    }
    // The shorter window is tested first, since 10 days left would satisfy both tests. Exactly 15
    // days, 1,296,000 seconds, still gives the 15-day text; one second more gives the 30-day text.
    if (*leaf.notAfter <= now.plusSeconds(fifteenDays)) {
        return "expires within 15 days";
    }
    if (*leaf.notAfter <= now.plusSeconds(thirtyDays)) {
        return "expires within 30 days";
    }
    return std::nullopt;
}

std::string LeafDisplay::sanText(const std::vector<keldrow::cert::api::contract::leaf::LeafSan>& sans) {
    std::string text;
    for (const auto& san : sans) {
        // Each entry adds at least "=", so empty text means this is the first entry. A SAN with no
        // type and the value a.example becomes "null=a.example".
        if (!text.empty()) {
            text += ", ";
        }
        text += san.type ? util::enumName(*san.type) : "null";
        text += "=";
        text += san.value.value_or("null");
    }
    return text;
}

void LeafDisplay::printRows(const LeafSummary& leaf, const util::Instant& now, bool withRecordId) {
    const std::string issuanceId = required(leaf.issuanceId, "issuanceId").toString();
    console::CertificateDisplay::identity(issuanceId, displayStatus(leaf, now), leaf.name);
    if (withRecordId) {
        console::CliUx::row("id", required(leaf.id, "id").toString());
    }
    console::CliUx::row("subjectDn", leaf.subjectDn);
    console::CliUx::row("sans", sanText(required(leaf.sans, "sans")));
    console::CliUx::row("keyAlgorithm", leaf.keyAlgorithm);
    console::CertificateDisplay::certificateIdentifiers(leaf.serialNumber, leaf.fingerprintSha256);
    console::CliUx::row("intermediateId", required(leaf.intermediateId, "intermediateId").toString());
    // Read in its own statement because C++ leaves the order of argument evaluation open; when
    // both dates are absent, the error names notBefore.
    const std::string from = required(leaf.notBefore, "notBefore").toString();
    console::CertificateDisplay::validity(from, required(leaf.notAfter, "notAfter").toString());
    console::CliUx::row("createdAt", required(leaf.createdAt, "createdAt").toString());
    if (leaf.revokedAt) {
        console::CliUx::row("revokedAt", leaf.revokedAt->toString());
        console::CliUx::row("revokeReason", leaf.revokeReason);
    }
    console::CliUx::row("version", std::to_string(leaf.version));
}

}  // namespace keldrow::cli::command::cert
