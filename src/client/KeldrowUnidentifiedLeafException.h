#pragma once

#include <exception>
#include <string>

#include "client/KeldrowClientException.h"

namespace keldrow::client {

// A successful answer of a leaf generation (status 2xx) whose issuance id
// header is missing or not a UUID, whether its body came whole or not: the
// server has most likely issued a leaf, which the caller cannot name.
class KeldrowUnidentifiedLeafException : public KeldrowClientException {
  public:
    using KeldrowClientException::KeldrowClientException;
};

}  // namespace keldrow::client
