#pragma once

#include <optional>
#include <string_view>

#include "cert/api/contract/leaf/LeafOutputProfile.h"

namespace keldrow::cli::service::leaf {

// The `--output-profile` option of the leaf artifact commands.
class LeafOutputProfiles {
  public:
    LeafOutputProfiles() = delete;

    // The profile named by the text, trimmed and upper-cased. Anything else, an
    // absent text included, fails with ArgumentError "--output-profile must be
    // BOTH, PKCS12_ONLY, or PEM_ONLY".
    static keldrow::cert::api::contract::leaf::LeafOutputProfile parse(std::optional<std::string_view> text);

    // Whether the profile puts a PKCS#12 key store into the archive, and so needs
    // a password.
    static bool needsPkcs12Password(keldrow::cert::api::contract::leaf::LeafOutputProfile profile);
};

}  // namespace keldrow::cli::service::leaf
