/*
 * Turns OpenPGP bytes into packets and packets back into bytes, and wraps a binary message in
 * ASCII armour with its checksum. Splitting walks the input with one running offset, and its
 * packet reads go through bounds-checked helpers, so a length that points past the end becomes an
 * ArgumentError. Framing writes the new format that splitting also reads, so a framed body comes
 * back joined and unchanged. The functions share no state, and none of them looks inside a packet
 * body.
 */
#include "cli/service/ca/OpenPgpMessage.h"

#include "util/Base64.h"
#include "util/Errors.h"

namespace keldrow::cli::service::ca {

namespace {

constexpr std::string_view armorLabel = "PGP MESSAGE";
constexpr std::size_t lineLength = 64;

// The cast to an unsigned octet matters: a plain char may be negative, which would spoil the
// comparisons and shifts done on the result.
std::uint8_t octet(std::string_view bytes, std::size_t at) {
    if (at >= bytes.size()) {
        throw util::ArgumentError("The OpenPGP packet framing is truncated.");
    }
    return static_cast<std::uint8_t>(bytes[at]);
}

// Compares the length with what is left instead of adding it to the offset, since a large declared
// length could wrap the sum and slip past the check.
std::string_view take(std::string_view bytes, std::size_t at, std::uint64_t length) {
    if (at > bytes.size() || length > bytes.size() - at) {
        throw util::ArgumentError("The OpenPGP packet framing is truncated.");
    }
    return bytes.substr(at, static_cast<std::size_t>(length));
}

// Writes the shortest of the one, two and five octet length forms. A length of 1000 takes two: the
// rest is 808, giving 3 + 192 = 195 and 40, which `split` reads back as (3 << 8) + 40 + 192.
void appendNewLength(std::string& out, std::size_t length) {
    if (length < 192) {
        out.push_back(static_cast<char>(length));
    } else if (length < 8384) {
        const std::size_t rest = length - 192;
        out.push_back(static_cast<char>((rest >> 8) + 192));
        out.push_back(static_cast<char>(rest & 0xff));
    } else {
        out.push_back(static_cast<char>(0xff));
        for (int shift = 24; shift >= 0; shift -= 8) {
            out.push_back(static_cast<char>((length >> shift) & 0xff));
        }
    }
}

}  // namespace

std::vector<OpenPgpMessage::Packet> OpenPgpMessage::split(std::string_view binary) {
    std::vector<Packet> packets;
    std::size_t at = 0;
    while (at < binary.size()) {
        const std::size_t start = at;
        const std::uint8_t first = octet(binary, at++);
        if ((first & 0x80) == 0) {
            throw util::ArgumentError("The OpenPGP packet framing is malformed.");
        }
        Packet packet;
        if ((first & 0x40) == 0) {
            // Old format: the tag in bits 5..2, the length type in bits 1..0.
            packet.tag = (first >> 2) & 0x0f;
            const int type = first & 0x03;
            // Length type 3 states no length, so the body is everything left in the input and the
            // packet is necessarily the last one.
            if (type == 3) {
                packet.header = std::string(binary.substr(start, 1));
                packet.body = std::string(binary.substr(at));
                at = binary.size();
                packets.push_back(std::move(packet));
                continue;
            }
            // Types 0, 1 and 2 mean 1, 2 and 4 length octets, most significant first.
            const int octets = 1 << type;
            std::uint64_t length = 0;
            for (int i = 0; i < octets; ++i) {
                length = (length << 8) | octet(binary, at++);
            }
            packet.header = std::string(binary.substr(start, at - start));
            packet.body = std::string(take(binary, at, length));
            at += static_cast<std::size_t>(length);
            packets.push_back(std::move(packet));
            continue;
        }
        packet.tag = first & 0x3f;
        // Each round reads one length and its chunk. A partial length must be followed by another
        // length, so input that ends after a partial chunk fails as truncated.
        for (;;) {
            const std::uint8_t lead = octet(binary, at++);
            std::uint64_t length = 0;
            bool more = false;
            if (lead < 192) {
                length = lead;
            } else if (lead < 224) {
                length = ((lead - 192) << 8) + octet(binary, at++) + 192;
            } else if (lead == 255) {
                for (int i = 0; i < 4; ++i) {
                    length = (length << 8) | octet(binary, at++);
                }
            } else {
                // Leads 224 to 254 carry a power of two: 233 has 9 in its low five bits and
                // announces a chunk of 512 bytes.
                length = std::uint64_t{1} << (lead & 0x1f);
                more = true;
                packet.partial = true;
            }
            // Only the tag and the first length are kept. The lengths of later chunks are dropped,
            // so header plus body equals the original bytes only for a packet that is not partial.
            if (packet.header.empty()) {
                packet.header = std::string(binary.substr(start, at - start));
            }
            packet.body.append(take(binary, at, length));
            at += static_cast<std::size_t>(length);
            if (!more) {
                break;
            }
        }
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::string OpenPgpMessage::frame(std::uint8_t tag, std::string_view body, std::size_t chunk) {
    int power = 0;
    // Finds the smallest power of two not below the chunk. For 1000 that is 1024, and the
    // inequality below then refuses the chunk size.
    while ((std::size_t{1} << power) < chunk) {
        ++power;
    }
    if (tag > 63 || (std::size_t{1} << power) != chunk || power < 9 || power > 30) {
        throw util::ArgumentError("An OpenPGP packet cannot be framed that way.");
    }
    std::string out;
    out.reserve(body.size() + body.size() / chunk + 8);
    out.push_back(static_cast<char>(0xc0 | tag));
    std::size_t at = 0;
    // The comparison is strict, so the loop leaves the last piece for the definite length that
    // must close the packet. With a chunk of 512, a body of 1024 bytes becomes one partial chunk
    // and a final 512.
    while (body.size() - at > chunk) {
        out.push_back(static_cast<char>(224 + power));
        out.append(body.substr(at, chunk));
        at += chunk;
    }
    appendNewLength(out, body.size() - at);
    out.append(body.substr(at));
    return out;
}

std::string OpenPgpMessage::armor(std::string_view binary, std::string_view version,
                                  std::string_view separator) {
    // A line break in the value would end the header line early. Bytes above 0x7e are refused
    // whether char is signed or not, because negative values fall below 0x20.
    for (const char c : version) {
        if (c < 0x20 || c > 0x7e) {
            throw util::ArgumentError("The armour header value must be printable ASCII.");
        }
    }
    const std::string encoded = util::encodeBase64(binary);
    // The checksum covers the binary message, not its Base64 text.
    const std::uint32_t crc = crc24(binary);
    const std::string crcBytes{static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                               static_cast<char>(crc)};

    std::string out;
    out.reserve(encoded.size() + (encoded.size() / lineLength + 8) * separator.size() + version.size() + 80);
    out.append("-----BEGIN ").append(armorLabel).append("-----").append(separator);
    out.append("Version: ").append(version).append(separator);
    out.append(separator);
    for (std::size_t at = 0; at < encoded.size(); at += lineLength) {
        out.append(encoded, at, lineLength).append(separator);
    }
    out.append("=").append(util::encodeBase64(crcBytes)).append(separator);
    out.append("-----END ").append(armorLabel).append("-----").append(separator);
    return out;
}

// Works bit by bit from the top. The polynomial has bit 24 set, so the XOR also clears the bit
// just shifted out and the register stays within 24 bits. Empty input returns the start value.
std::uint32_t OpenPgpMessage::crc24(std::string_view bytes) {
    std::uint32_t crc = 0xb704ce;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            if (crc & 0x1000000) {
                crc ^= 0x1864cfb;
            }
        }
    }
    return crc & 0xffffff;
}

}  // namespace keldrow::cli::service::ca
