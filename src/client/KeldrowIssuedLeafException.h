#pragma once

#include <string>

#include "client/KeldrowClientException.h"
#include "util/Uuid.h"

namespace keldrow::client {

// An answer to a leaf issuance that names the issued leaf in its header but is
// otherwise unusable (it holds no archive). The server has issued the leaf, so
// the failure carries its id for the caller to name.
class KeldrowIssuedLeafException : public KeldrowClientException {
  public:
    KeldrowIssuedLeafException(const std::string& message, const util::Uuid& issuanceId)
        : KeldrowClientException(message), issuanceId_(issuanceId) {}

    const util::Uuid& issuanceId() const { return issuanceId_; }

  private:
    util::Uuid issuanceId_;
};

}  // namespace keldrow::client
