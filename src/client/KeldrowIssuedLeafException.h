#pragma once

#include <exception>
#include <string>

#include "client/KeldrowClientException.h"
#include "util/Uuid.h"

namespace keldrow::client {

// A successful answer about one issued leaf that holds nothing to save: an
// issuance whose header names the leaf but whose body is empty, or whose answer
// was cut off after naming it (`cutOff`, with the I/O failure as the cause), or
// an artifact download that came back empty or cut off. The leaf exists on the
// server, so the failure carries its id for the caller to name.
class KeldrowIssuedLeafException : public KeldrowClientException {
  public:
    KeldrowIssuedLeafException(const std::string& message, const util::Uuid& issuanceId,
                               std::exception_ptr cutOffBy = nullptr)
        : KeldrowClientException(message, cutOffBy), issuanceId_(issuanceId), cutOff_(cutOffBy != nullptr) {}

    const util::Uuid& issuanceId() const { return issuanceId_; }
    // Whether the answer broke off before its archive was whole.
    bool cutOff() const { return cutOff_; }

  private:
    util::Uuid issuanceId_;
    bool cutOff_;
};

}  // namespace keldrow::client
