#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/Secret.h"

namespace keldrow::cert::x509 {

// One armoured block as OpenSSL's PEM parser reads it: the label of its BEGIN
// line, the RFC 1421 header lines ("Proc-Type", "DEK-Info") and the decoded
// content. The content is held as a secret because a block may be a private key:
// it is wiped when the block goes.
struct PemBlock {
    std::string label;
    std::string headers;
    util::SecretString content;
    // The offset in the text just after the END line.
    std::size_t end = 0;

    // The first block at or after `offset`; text before its BEGIN line is
    // skipped. Nothing when no BEGIN line follows; a block that is cut short or
    // whose Base64 is damaged raises OpenSslError. The text is only read, never
    // handed to a routine that could ask the terminal for a passphrase.
    static std::optional<PemBlock> first(std::string_view text, std::size_t offset = 0);
};

}  // namespace keldrow::cert::x509
