/*
 * Writes DER bytes as PEM text. The certificate overload checks for an empty certificate and
 * passes its bytes to the general one, which checks the label, encodes and cuts the Base64 into
 * lines. Failures inside the general one come out as a single error type with the cause attached.
 */
#include "cert/x509/PemCodec.h"

#include <exception>

#include "util/Base64.h"
#include "util/Errors.h"
#include "util/OpenSsl.h"

namespace keldrow::cert::x509 {

namespace {

constexpr std::size_t lineLength = 64;

// RFC 7468 labels are printable ASCII without "-" at either end.
bool isUsableLabel(std::string_view label) {
    if (label.empty() || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (const char c : label) {
        // Bytes above 0x7f are refused whether char is signed (below 0x20) or unsigned (above
        // 0x7e).
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string PemCodec::toPem(const Certificate& certificate, std::string_view lineSeparator) {
    if (certificate.empty()) {
        throw util::NullArgumentError("object");
    }
    return toPem("CERTIFICATE", certificate.der(), lineSeparator);
}

std::string PemCodec::toPem(std::string_view label, std::string_view der, std::string_view lineSeparator) {
    try {
        // Thrown inside the try on purpose: the caller sees the wrapped error, not this one.
        if (!isUsableLabel(label)) {
            throw util::ArgumentError("The PEM label \"" + std::string(label) + "\" cannot be written.");
        }
        const std::string encoded = util::encodeBase64(der);
        std::string out;
        // The 30 counts the fixed armour characters, 16 for BEGIN and 14 for END. For 100 DER
        // bytes the Base64 has 136 characters, so 136 / 64 + 3 = 5 separators: three data lines
        // and two armour lines.
        out.reserve(encoded.size() + (encoded.size() / lineLength + 3) * lineSeparator.size() +
                    2 * label.size() + 30);
        out.append("-----BEGIN ").append(label).append("-----").append(lineSeparator);
        for (std::size_t at = 0; at < encoded.size(); at += lineLength) {
            out.append(encoded, at, lineLength).append(lineSeparator);
        }
        out.append("-----END ").append(label).append("-----").append(lineSeparator);
        return out;
    } catch (const std::exception&) {
        throw util::CausedStateError("Unable to serialize PEM material", std::current_exception());
    }
}

}  // namespace keldrow::cert::x509
