#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "client/KeldrowClientException.h"

namespace keldrow::client {

// No attempt reached the server. The cause is the I/O failure of the last attempt.
class KeldrowUnavailableException final : public KeldrowClientException {
  public:
    KeldrowUnavailableException(std::int32_t attempts, std::exception_ptr cause)
        : KeldrowClientException("Could not connect to the Keldrow server after " + std::to_string(attempts) +
                                     " attempt" + (attempts == 1 ? "" : "s") + ".",
                                 cause),
          attempts_(attempts) {}

    std::int32_t attempts() const { return attempts_; }

  private:
    std::int32_t attempts_;
};

}  // namespace keldrow::client
