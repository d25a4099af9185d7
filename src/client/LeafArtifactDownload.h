#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "util/Uuid.h"

namespace keldrow::client {

// Told once, on the calling thread and as early as the transport can (before
// the body is read), that a leaf generation was answered as issued: with the
// UUID of its id header (any status below 400), or with none for a 2xx answer
// whose id header is missing or not a UUID. Not told for a refusal.
using LeafIssuanceObserver = std::function<void(const std::optional<util::Uuid>& issuanceId)>;

// The answer of a leaf generation: the artifact ZIP exactly as received and the
// issuance identifier of the answer's header. Not JSON. The bytes are the
// value's own: it copies them in and hands out copies.
class LeafArtifactDownload {
  public:
    // Fails with ArgumentError "leaf artifact ZIP is empty" when there are no bytes.
    LeafArtifactDownload(std::optional<util::Uuid> issuanceId, std::span<const std::uint8_t> archive);

    const std::optional<util::Uuid>& issuanceId() const { return issuanceId_; }

    // A fresh copy on every call.
    std::vector<std::uint8_t> archive() const { return archive_; }

    // Shows the identifier and the size, never the bytes.
    std::string toString() const;

  private:
    std::optional<util::Uuid> issuanceId_;
    std::vector<std::uint8_t> archive_;
};

std::ostream& operator<<(std::ostream& out, const LeafArtifactDownload& download);

}  // namespace keldrow::client
