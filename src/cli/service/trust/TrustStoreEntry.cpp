/*
 * Builds a store entry and checks it in the constructor, so an entry that exists has a target, a
 * store and a well-formed fingerprint. Alias and subject are not checked and may be empty.
 */
#include "cli/service/trust/TrustStoreEntry.h"

#include <algorithm>
#include <string_view>

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::cli::service::trust {

namespace {

void requireText(std::string_view value, std::string_view name) {
    if (util::isBlank(value)) {
        throw util::ArgumentError(std::string(name) + " is required");
    }
}

// SHA-256 is 32 bytes, hence 64 digits, in either case. A form with colons between the bytes has
// 95 characters and is refused.
bool isHexFingerprint(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return util::hexDigitValue(c) >= 0; });
}

}  // namespace

TrustStoreEntry::TrustStoreEntry(std::string target, std::string store, std::string alias,
                                 std::string subject, std::string fingerprintSha256, util::Instant notBefore,
                                 util::Instant notAfter, bool keldrowCertificate)
    : target_(std::move(target)),
      store_(std::move(store)),
      alias_(std::move(alias)),
      subject_(std::move(subject)),
      fingerprintSha256_(std::move(fingerprintSha256)),
      notBefore_(notBefore),
      notAfter_(notAfter),
      keldrowCertificate_(keldrowCertificate) {
    // The checks read the members, since the parameters have already been moved from. The blank
    // check on the fingerprint comes before the format check, so a missing value gets its own
    // message.
    requireText(target_, "target");
    requireText(store_, "store");
    requireText(fingerprintSha256_, "fingerprintSha256");
    if (!isHexFingerprint(fingerprintSha256_)) {
        throw util::ArgumentError("fingerprintSha256 must be a 64-character hexadecimal value");
    }
}

}  // namespace keldrow::cli::service::trust
