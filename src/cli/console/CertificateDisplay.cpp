/*
 * Prints the rows shared by certificate listings through `CliUx::row`, one group per method, so
 * the calling order sets the order of the groups. Optional rows are guarded by a presence test;
 * the others are passed on even when absent. Both fingerprint rows derive from the same normalised
 * form, so they cannot disagree.
 */
#include "cli/console/CertificateDisplay.h"

#include "cert/x509/CertificateCodec.h"
#include "cli/console/CliUx.h"
#include "util/Text.h"

namespace keldrow::cli::console {

void CertificateDisplay::certificateIdentifiers(std::optional<std::string_view> serialNumber,
                                                std::optional<std::string_view> fingerprint) {
    if (serialNumber) {
        CliUx::row("serialNumber", serialNumber);
    }
    CliUx::row("fingerprint.human", fingerprintHuman(fingerprint));
    CliUx::row("fingerprint.machine", fingerprintMachine(fingerprint));
}

void CertificateDisplay::identity(std::optional<std::string_view> issuanceId,
                                  std::optional<std::string_view> status,
                                  std::optional<std::string_view> name) {
    CliUx::row("issuanceId", issuanceId);
    // Tests presence, not emptiness: an empty status still gets its row.
    if (status) {
        CliUx::row("status", CliUx::humanStatus(status));
    }
    if (name) {
        CliUx::row("name", name);
    }
}

void CertificateDisplay::validity(std::optional<std::string_view> validFrom,
                                  std::optional<std::string_view> validUntil) {
    CliUx::row("validFrom", validFrom);
    CliUx::row("validUntil", validUntil);
}

void CertificateDisplay::versions(std::optional<std::string_view> version,
                                  std::optional<std::string_view> familyVersion) {
    CliUx::row("version", version);
    if (familyVersion) {
        CliUx::row("familyVersion", familyVersion);
    }
}

std::string CertificateDisplay::fingerprintMachine(std::optional<std::string_view> fingerprint) {
    return cert::x509::CertificateCodec::normalizeFingerprint(fingerprint);
}

// Normalises first, so colons already in the input are not doubled: "ab:12:cd" and "ab12cd" both
// give "AB:12:CD".
std::string CertificateDisplay::fingerprintHuman(std::optional<std::string_view> fingerprint) {
    const std::string machine = fingerprintMachine(fingerprint);
    // Pairs of characters, not bytes, so a stray non-ASCII character stays whole.
    std::string human;
    std::size_t count = 0;
    // `count` numbers the characters while `nextCodePoint` moves `offset` on by the bytes of each.
    for (std::size_t offset = 0; offset < machine.size(); ++count) {
        // The colon goes in before the third, fifth and later odd characters, so none leads or
        // trails; an odd length leaves a single character last.
        if (count > 0 && count % 2 == 0) {
            human.push_back(':');
        }
        util::appendUtf8(human, util::nextCodePoint(machine, offset));
    }
    return util::toUpperCase(human);
}

}  // namespace keldrow::cli::console
