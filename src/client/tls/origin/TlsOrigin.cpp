/*
 * Reduces a URL to a canonical scheme, host and port, so that different spellings of one server
 * compare and hash alike. The text form of normalize trims and parses, then hands over to the
 * parsed form, which checks the parts and applies the plain-HTTP rule last, on the finished
 * origin. storageKey hashes the text that toString builds, so changing that format would also
 * change the storage keys.
 */
#include "client/tls/origin/TlsOrigin.h"

#include <idna.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "util/Text.h"

namespace keldrow::client::tls::origin {

namespace {

// ISO control characters, white space (the non-breaking spaces excepted) and
// the characters that would change what a host means in a URL.
bool isUnsafe(char32_t c) {
    const bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    return control || util::isWhitespace(c) || c == '/' || c == '\\' || c == '?' || c == '#';
}

// Marks a failed IDNA conversion, so that normalizeHost can catch this one failure and rethrow it
// as a TlsOriginException with its cause.
class IdnaError : public util::ArgumentError {
  public:
    using util::ArgumentError::ArgumentError;
};

std::string toAscii(const std::string& host) {
    char* output = nullptr;
    // The STD3 rules limit the ASCII characters of a label to letters, digits and hyphens, so a
    // name with an underscore is refused.
    const int rc = idna_to_ascii_8z(host.c_str(), &output, IDNA_USE_STD3_ASCII_RULES);
    // libidn allocates the output with malloc. Taking ownership before the check frees it on the
    // throwing path too, and a null pointer is harmless to free.
    std::unique_ptr<char, void (*)(void*)> owned(output, std::free);
    if (rc != IDNA_SUCCESS) {
        throw IdnaError(std::string("IDNA ToASCII failed: ") + idna_strerror(static_cast<Idna_rc>(rc)));
    }
    return owned.get();
}

std::string normalizeHost(const std::optional<std::string>& parsed) {
    if (!parsed || util::isBlank(*parsed)) {
        throw TlsOriginException("TLS origin must contain a host.");
    }
    std::string host = *parsed;
    // An IPv6 host is kept without its brackets; toString puts them back.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    bool unsafe =
        util::isBlank(host) || host.find('%') != std::string::npos || host.find('*') != std::string::npos;
    // nextCodePoint moves `offset` on, which is why the loop has no step of its own.
    for (std::size_t offset = 0; !unsafe && offset < host.size();) {
        unsafe = isUnsafe(util::nextCodePoint(host, offset));
    }
    if (unsafe) {
        throw TlsOriginException("TLS origin host is ambiguous or unsafe.");
    }
    // A colon marks an IPv6 literal, which must skip the IDNA step because a colon is not allowed
    // in a DNS label. It is only lower-cased here, not shortened to a common form.
    if (host.find(':') != std::string::npos) {
        return util::toLowerCase(host);
    }
    std::string ascii;
    try {
        ascii = util::toLowerCase(toAscii(host));
    } catch (const IdnaError&) {
        throw TlsOriginException("TLS origin host is not a valid DNS name.", std::current_exception());
    }
    // A trailing dot would survive the conversion and make "host.example." a different origin from
    // "host.example".
    if (util::isBlank(ascii) || ascii.back() == '.') {
        throw TlsOriginException("TLS origin host must not use a trailing dot.");
    }
    return ascii;
}

}  // namespace

TlsOrigin TlsOrigin::normalize(std::string_view text) {
    if (util::isBlank(text)) {
        throw TlsOriginException("TLS origin is required.");
    }
    const std::string trimmed = util::trim(text);
    util::UriReference uri;
    try {
        uri = util::UriReference::parse(trimmed);
    } catch (const util::UriSyntaxError&) {
        throw TlsOriginException("TLS origin is not a valid URL.", std::current_exception());
    }
    return normalize(uri);
}

TlsOrigin TlsOrigin::normalize(const util::UriReference& uri) {
    // A missing scheme becomes an empty string and is refused by the check below.
    const std::string scheme = util::toLowerCase(uri.scheme.value_or(""));
    if (scheme != "https" && scheme != "http") {
        throw TlsOriginException("TLS origin must use http or https.");
    }
    if (uri.opaque || uri.userInfo || uri.query || uri.fragment) {
        throw TlsOriginException(
            "TLS origin must contain only a scheme, host, port, and optional root path.");
    }
    std::string host = normalizeHost(uri.host);
    const std::int32_t port = uri.port == -1 ? (scheme == "https" ? 443 : 80) : uri.port;
    if (port < 1 || port > 65535) {
        throw TlsOriginException("TLS origin port must be between 1 and 65535.");
    }
    if (!uri.path.empty() && uri.path != "/") {
        throw TlsOriginException("TLS origin must not contain a request path.");
    }
    TlsOrigin origin(scheme, std::move(host), port);
    if (scheme == "http" && !origin.isLoopback()) {
        throw TlsOriginException("Plain HTTP is only allowed for localhost/loopback TLS origins.");
    }
    return origin;
}

bool TlsOrigin::isLoopbackHost(std::string_view host) {
    const std::string lower = util::toLowerCase(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

std::string TlsOrigin::toString() const {
    const bool ipv6 = host_.find(':') != std::string::npos;
    return scheme_ + "://" + (ipv6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string TlsOrigin::storageKey() const {
    const std::string text = toString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw util::StateError("SHA-256 is unavailable for origin storage isolation");
    }
    return util::toHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::ostream& operator<<(std::ostream& out, const TlsOrigin& origin) {
    return out << origin.toString();
}

}  // namespace keldrow::client::tls::origin

std::size_t std::hash<keldrow::client::tls::origin::TlsOrigin>::operator()(
    const keldrow::client::tls::origin::TlsOrigin& origin) const noexcept {
    // Mixes the same three fields that the defaulted equality compares, so equal origins get equal
    // hashes.
    std::size_t h = std::hash<std::string>()(origin.scheme());
    h = h * 31 + std::hash<std::string>()(origin.host());
    return h * 31 + std::hash<std::int32_t>()(origin.port());
}
