#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace keldrow::cli::console {

// The rows every certificate listing shares, with the same keys in the same
// order, printed through CliUx::row inside the caller's section. Values come
// already formatted by the caller; an absent value is std::nullopt. A row listed
// as "when present" is left out for an absent value; an empty text is printed
// (and shows as "<none>").
class CertificateDisplay {
  public:
    CertificateDisplay() = delete;

    // "serialNumber" when present, then "fingerprint.human" and
    // "fingerprint.machine", always.
    static void certificateIdentifiers(std::optional<std::string_view> serialNumber,
                                       std::optional<std::string_view> fingerprint);

    // "issuanceId" always; "status" (in words) and "name" when present.
    static void identity(std::optional<std::string_view> issuanceId, std::optional<std::string_view> status,
                         std::optional<std::string_view> name);

    // "validFrom" and "validUntil", always, unchanged.
    static void validity(std::optional<std::string_view> validFrom,
                         std::optional<std::string_view> validUntil);

    // "version" always; "familyVersion" when present.
    static void versions(std::optional<std::string_view> version,
                         std::optional<std::string_view> familyVersion);

    // The fingerprint for people: the machine form in upper-case pairs joined by
    // ":" (95 characters for SHA-256); empty for an absent or empty fingerprint.
    static std::string fingerprintHuman(std::optional<std::string_view> fingerprint);

    // The fingerprint for machines: colons and spaces dropped, trimmed,
    // lower-cased (64 hex digits for SHA-256).
    static std::string fingerprintMachine(std::optional<std::string_view> fingerprint);
};

}  // namespace keldrow::cli::console
