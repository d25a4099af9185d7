#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/Platform.h"

namespace keldrow::cli::service::ca {

// The packet framing and ASCII armour of OpenPGP messages (RFC 4880, sections
// 4.2 and 6). What the packets hold is the OpenPGP library's business; this only
// frames the bytes it produced the way the backup file lays them out.
class OpenPgpMessage {
  public:
    struct Packet {
        std::uint8_t tag = 0;
        std::string header;  // as it was framed: tag octet and length octets
        std::string body;    // the body, joined from its partial chunks if it had any
        bool partial = false;
    };

    // Splits a binary message into its top-level packets, old or new format.
    // A truncated or malformed framing fails with ArgumentError.
    static std::vector<Packet> split(std::string_view binary);

    // One packet in the new format. A body longer than `chunk` goes out in
    // partial chunks of `chunk` bytes (a power of two, 512 to 2^30) and ends with
    // a definite-length remainder; a shorter one has one definite length.
    static std::string frame(std::uint8_t tag, std::string_view body, std::size_t chunk);

    // The armour of a message: "-----BEGIN PGP MESSAGE-----", one "Version"
    // header, a blank line, Base64 in lines of 64 characters, "=" and the
    // CRC-24, "-----END PGP MESSAGE-----". Every line ends with `separator`.
    static std::string armor(std::string_view binary, std::string_view version,
                             std::string_view separator = util::lineSeparator);

    // The CRC-24 of RFC 4880 section 6.1.
    static std::uint32_t crc24(std::string_view bytes);
};

}  // namespace keldrow::cli::service::ca
