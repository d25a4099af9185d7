#include "cert/api/identity/KeldrowCertificateIdentity.h"

#include <exception>
#include <vector>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cert::api::identity {

namespace {

// The lenient reading of a UUID: five groups of hexadecimal digits joined by
// hyphens, 36 characters at most, each group masked to its width. "1-1-1-1-1"
// reads, so that a shortened form is refused as "not canonical" rather than as
// "not a UUID".
util::Uuid parseLenient(std::string_view text) {
    if (text.size() > 36) {
        throw util::ArgumentError("UUID string too large");
    }
    std::vector<std::string_view> groups;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dash = text.find('-', start);
        groups.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    if (groups.size() != 5) {
        throw util::ArgumentError("Invalid UUID string: " + std::string(text));
    }
    static constexpr std::array<std::size_t, 5> widths = {8, 4, 4, 4, 12};
    std::array<std::uint8_t, 16> bytes{};
    std::size_t offset = 0;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::string_view group = groups[g];
        if (group.empty() || group.size() > 16) {
            throw util::ArgumentError("Invalid UUID string: " + std::string(text));
        }
        std::uint64_t value = 0;
        for (const char c : group) {
            const int digit = util::hexDigitValue(c);
            if (digit < 0) {
                throw util::ArgumentError("Invalid UUID string: " + std::string(text));
            }
            value = value << 4 | static_cast<std::uint64_t>(digit);
        }
        const std::size_t byteCount = widths[g] / 2;
        for (std::size_t i = 0; i < byteCount; ++i) {
            bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (byteCount - 1 - i)));
        }
        offset += byteCount;
    }
    return util::Uuid(bytes);
}

}  // namespace

KeldrowCertificateIdentity KeldrowCertificateIdentity::fromConfiguredUuid(
    std::optional<std::string_view> configured) {
    if (!configured || util::isBlank(*configured)) {
        throw util::ArgumentError("Keldrow certificate identity UUID is required");
    }
    const std::string trimmed = util::trim(*configured);
    util::Uuid parsed;
    try {
        parsed = parseLenient(trimmed);
    } catch (const util::ArgumentError&) {
        throw util::CausedArgumentError("Keldrow certificate identity UUID is invalid",
                                        std::current_exception());
    }
    if (trimmed != parsed.toString() || parsed.toString() != productUuidText) {
        throw util::ArgumentError("Keldrow certificate identity UUID must match the pinned canonical value");
    }
    return KeldrowCertificateIdentity(parsed);
}

const KeldrowCertificateIdentity& KeldrowCertificateIdentity::product() {
    static const KeldrowCertificateIdentity identity(util::Uuid::parse(productUuidText));
    return identity;
}

std::string KeldrowCertificateIdentity::oidFor(const util::Uuid& uuid) {
    return "2.25." + uuid.toDecimal();
}

std::array<std::uint8_t, 16> KeldrowCertificateIdentity::uuidBytes(const util::Uuid& uuid) {
    return uuid.bytes();
}

}  // namespace keldrow::cert::api::identity
