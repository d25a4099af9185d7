#pragma once

#include <exception>
#include <string>

#include "client/KeldrowClientException.h"
#include "util/Uuid.h"

namespace keldrow::client {

// A successful answer about one issued leaf that holds nothing to save: an
// issuance whose header names the leaf but whose body is empty or broke off
// (the I/O failure is the cause), or an empty artifact download. The leaf exists on the server, so the
// failure carries its id for the caller to name.
class KeldrowIssuedLeafException : public KeldrowClientException {
  public:
    KeldrowIssuedLeafException(const std::string& message, const util::Uuid& issuanceId,
                               std::exception_ptr cause = nullptr)
        : KeldrowClientException(message, cause), issuanceId_(issuanceId) {}

    const util::Uuid& issuanceId() const { return issuanceId_; }

  private:
    util::Uuid issuanceId_;
};

}  // namespace keldrow::client
