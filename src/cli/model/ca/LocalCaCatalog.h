/*
 * Wraps the list of local CA records and gives an absent list the same form as an empty one, so
 * readers of the catalog need not tell them apart.
 */
#pragma once

#include <optional>
#include <vector>

#include "cli/model/ca/LocalCaRecord.h"

namespace keldrow::cli::model::ca {

// The records of one catalog file, in file order.
class LocalCaCatalog {
  public:
    explicit LocalCaCatalog(std::optional<std::vector<LocalCaRecord>> certificateAuthorities = std::nullopt)
        : certificateAuthorities_(certificateAuthorities ? std::move(*certificateAuthorities)
                                                         : std::vector<LocalCaRecord>{}) {}

    static LocalCaCatalog empty() { return LocalCaCatalog(); }

    // Callers change the catalog through this reference; nothing here checks for duplicates.
    std::vector<LocalCaRecord>& certificateAuthorities() { return certificateAuthorities_; }
    const std::vector<LocalCaRecord>& certificateAuthorities() const { return certificateAuthorities_; }

    // Order counts: the same records in another order compare unequal.
    bool operator==(const LocalCaCatalog&) const = default;

  private:
    std::vector<LocalCaRecord> certificateAuthorities_;
};

}  // namespace keldrow::cli::model::ca
