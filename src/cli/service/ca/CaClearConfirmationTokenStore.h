#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/service/ca/CaStorageRequest.h"
#include "util/Clock.h"
#include "util/FileOperations.h"
#include "util/RandomSource.h"

namespace keldrow::cli::service::ca {

// The one-time tokens that confirm the removal of a local root CA. A token file
// per (location, origin, team, environment, name) holds the newest token and its
// expiry, two lines: the token, then the expiry in whole seconds since the epoch.
// The store keeps no state; the last writer's token is the valid one. Each
// issue and each check decides under the lock of its token file
// (".{name}.token.lock" beside it), under which a staging file that a killed
// issue left beside the token, holding one, is swept.
class CaClearConfirmationTokenStore {
  public:
    CaClearConfirmationTokenStore(const util::Clock& clock, const util::RandomSource& random,
                                  const util::FileOperations& files = util::FileOperations::posix())
        : clock_(clock), random_(random), files_(files) {}

    // A new token valid for `lifetime`, replacing the file's earlier one. Fails
    // with StateError "Unable to persist clear confirmation token".
    std::string issueToken(const std::optional<std::string>& name, const CaStorageRequest& request) const;

    // True when the confirmation is the stored token, still valid (up to and at
    // its expiry): the file is deleted, and only one run gets true (a token
    // serves once). A wrong confirmation leaves the file; an
    // expired or damaged one deletes it. Fails with StateError "Unable to
    // validate clear confirmation token" (an expiry that is no number, a failed
    // read or delete).
    bool validateAndConsume(const std::optional<std::string>& name, const CaStorageRequest& request,
                            std::string_view confirmation) const;

    // {location}/.clear-challenges/{origin key}/{team}/{environment}/{name}.token.
    // Fails with ArgumentError for storage other than "fs", for no location and
    // for a name outside [a-z0-9._-]{3,64}; no name is "unknown".
    std::filesystem::path tokenPath(const std::optional<std::string>& name,
                                    const CaStorageRequest& request) const;

    // "clearca/" and 18 random bytes in URL-safe Base64 without padding.
    std::string buildToken() const;

    static constexpr std::chrono::seconds lifetime{120};
    static constexpr std::string_view prefix = "clearca/";
    static constexpr std::string_view challengeDirectory = ".clear-challenges";

  private:
    const util::Clock& clock_;
    const util::RandomSource& random_;
    const util::FileOperations& files_;
};

}  // namespace keldrow::cli::service::ca
