#pragma once

#include <string>
#include <string_view>

#include "cert/x509/Certificate.h"
#include "util/Platform.h"

namespace keldrow::cert::x509 {

// The PEM text writer: "-----BEGIN label-----", the standard padded Base64 of the
// DER bytes in lines of 64 characters, "-----END label-----". Every line, the
// last included, ends with the line separator (the platform's by default), and
// nothing follows the last one.
class PemCodec {
  public:
    // An empty certificate raises NullArgumentError "object"; a failure of the
    // encoder raises StateError "Unable to serialize PEM material".
    static std::string toPem(const Certificate& certificate,
                             std::string_view lineSeparator = util::lineSeparator);

    // Any DER object under its label ("CERTIFICATE", "ENCRYPTED PRIVATE KEY").
    // A label that is empty or would break the armour raises StateError
    // "Unable to serialize PEM material".
    static std::string toPem(std::string_view label, std::string_view der,
                             std::string_view lineSeparator = util::lineSeparator);
};

}  // namespace keldrow::cert::x509
