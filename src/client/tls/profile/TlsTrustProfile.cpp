/*
 * Builds trust profiles whose mode and optional data agree. The constructor normalises the pin and
 * the path, then checks them against the mode, and the three factories go through it too. A pin
 * therefore ends up in one form whichever accepted spelling the caller used, which lets other code
 * compare it as plain text.
 */
#include "client/tls/profile/TlsTrustProfile.h"

#include <ostream>

#include "util/Paths.h"
#include "util/Text.h"

namespace keldrow::client::tls::profile {

namespace {

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 64 hex digits, or 32 pairs joined by ":".
bool isCompleteFingerprint(std::string_view text) {
    // The length picks the form: a text of 64 characters must be all digits, so a colon in it is
    // refused.
    if (text.size() == 64) {
        for (const char c : text) {
            if (!isHexDigit(c)) {
                return false;
            }
        }
        return true;
    }
    // 32 pairs take 64 characters and the colons between them 31, which makes 95, or 32 * 3 less
    // the colon that the last pair lacks.
    if (text.size() != 32 * 3 - 1) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counted from 0, positions 2, 5, 8 and so on up to 92 must hold a colon and the others a
        // hex digit. In "AB:CD" the colon is at index 2.
        if (i % 3 == 2 ? text[i] != ':' : !isHexDigit(text[i])) {
            return false;
        }
    }
    return true;
}

// Gives the pin as 64 upper-case digits without colons, so "ab:cd:..." and "ABCD..." end up equal.
// A blank pin counts as absent and is left to the mode rules, but a malformed one throws in every
// mode.
std::optional<std::string> normalizePin(std::optional<std::string_view> pin) {
    if (!pin || util::isBlank(*pin)) {
        return std::nullopt;
    }
    const std::string trimmed = util::trim(*pin);
    if (!isCompleteFingerprint(trimmed)) {
        throw TlsTrustProfileException(
            "TOFU fingerprint must be a complete SHA-256 hexadecimal fingerprint.");
    }
    std::string digits;
    for (const char c : trimmed) {
        if (c != ':') {
            digits.push_back(c);
        }
    }
    return util::toUpperCase(digits);
}

std::optional<std::filesystem::path> normalizePath(const std::optional<std::filesystem::path>& path) {
    if (!path) {
        return std::nullopt;
    }
    // Unlike a blank pin, a blank path is refused in every mode instead of being taken as absent.
    if (util::isBlank(path->string())) {
        throw TlsTrustProfileException("Explicit trust-store mode requires a non-blank PEM path.");
    }
    // An absolute path goes on naming the same file when the program later runs from another
    // directory.
    return util::absoluteNormalized(*path);
}

}  // namespace

TlsTrustProfile::TlsTrustProfile(origin::TlsOrigin origin, TlsTrustMode mode,
                                 std::optional<std::string_view> pinnedCertificateSha256,
                                 std::optional<std::filesystem::path> trustStorePath)
    : origin_(std::move(origin)), mode_(mode) {
    // TlsOrigin also accepts http for loopback hosts, and such an origin has no server certificate
    // to trust, so the scheme is checked again here.
    if (origin_.scheme() != "https") {
        throw TlsTrustProfileException("TLS trust profiles require an HTTPS origin.");
    }
    // This has to come before the switch, whose rules test only for presence. A pin of nothing but
    // spaces is absent by then: TOFU refuses it, while SYSTEM accepts it.
    pinnedCertificateSha256_ = normalizePin(pinnedCertificateSha256);
    trustStorePath_ = normalizePath(trustStorePath);
    // There is no default branch, so a new mode needs its own case here; without one its pin and
    // path would go unchecked.
    switch (mode_) {
        case TlsTrustMode::SYSTEM:
            if (pinnedCertificateSha256_ || trustStorePath_) {
                throw TlsTrustProfileException(
                    "SYSTEM trust cannot include a pinned certificate or trust-store path.");
            }
            break;
        case TlsTrustMode::TOFU:
            if (!pinnedCertificateSha256_) {
                throw TlsTrustProfileException(
                    "TOFU trust requires an approved SHA-256 certificate fingerprint.");
            }
            if (trustStorePath_) {
                throw TlsTrustProfileException("TOFU trust cannot include an explicit trust-store path.");
            }
            break;
        case TlsTrustMode::TRUST_STORE:
            if (!trustStorePath_) {
                throw TlsTrustProfileException("Explicit trust-store mode requires a PEM trust-store path.");
            }
            if (pinnedCertificateSha256_) {
                throw TlsTrustProfileException(
                    "Explicit trust-store mode cannot include a TOFU certificate fingerprint.");
            }
            break;
    }
}

TlsTrustProfile TlsTrustProfile::system(origin::TlsOrigin origin) {
    return TlsTrustProfile(std::move(origin), TlsTrustMode::SYSTEM, std::nullopt, std::nullopt);
}

TlsTrustProfile TlsTrustProfile::tofu(origin::TlsOrigin origin, std::string_view fingerprint) {
    return TlsTrustProfile(std::move(origin), TlsTrustMode::TOFU, fingerprint, std::nullopt);
}

TlsTrustProfile TlsTrustProfile::trustStore(origin::TlsOrigin origin, std::filesystem::path path) {
    return TlsTrustProfile(std::move(origin), TlsTrustMode::TRUST_STORE, std::nullopt, std::move(path));
}

std::string TlsTrustProfile::toString() const {
    return "TlsTrustProfile[origin=" + origin_.toString() + ", mode=" + util::enumName(mode_) +
           ", pinnedCertificateSha256=" + pinnedCertificateSha256_.value_or("null") +
           ", trustStorePath=" + (trustStorePath_ ? trustStorePath_->string() : "null") + "]";
}

std::ostream& operator<<(std::ostream& out, const TlsTrustProfile& profile) {
    return out << profile.toString();
}

}  // namespace keldrow::client::tls::profile

std::size_t std::hash<keldrow::client::tls::profile::TlsTrustProfile>::operator()(
    const keldrow::client::tls::profile::TlsTrustProfile& profile) const noexcept {
    std::size_t h = std::hash<keldrow::client::tls::origin::TlsOrigin>()(profile.origin());
    h = h * 31 + static_cast<std::size_t>(profile.mode());
    // An absent pin or path still takes its turn in the mix, so the weight of the other fields
    // does not shift.
    h = h * 31 + std::hash<std::string>()(profile.pinnedCertificateSha256().value_or(""));
    return h * 31 +
           std::hash<std::string>()(profile.trustStorePath() ? profile.trustStorePath()->string() : "");
}
