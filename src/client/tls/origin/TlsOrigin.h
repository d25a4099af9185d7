#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/Errors.h"
#include "util/UriReference.h"

namespace keldrow::client::tls::origin {

// The argument error of `TlsOrigin::normalize`.
class TlsOriginException : public util::ArgumentError, public std::nested_exception {
  public:
    explicit TlsOriginException(const std::string& message) : TlsOriginException(message, nullptr) {}
    TlsOriginException(const std::string& message, std::exception_ptr cause)
        : util::ArgumentError(message), std::nested_exception(util::nestedCause(cause)) {}
};

// A server origin in normalised form. Its canonical text keys everything that is
// kept per server; `storageKey` names the per-origin files and directories.
class TlsOrigin {
  public:
    // The only way to build an origin. Fails with TlsOriginException.
    static TlsOrigin normalize(std::string_view text);
    // The same rules for a text that was parsed already, from the scheme on.
    static TlsOrigin normalize(const util::UriReference& uri);

    const std::string& scheme() const { return scheme_; }
    const std::string& host() const { return host_; }
    std::int32_t port() const { return port_; }

    // scheme "://" host ":" port, an IPv6 host in brackets, e.g. https://host.example:443.
    std::string toString() const;

    // The 64 lower-case hex digits of the SHA-256 of the canonical text.
    std::string storageKey() const;

    // The canonical text as a URI with scheme, host and port only.
    std::string uri() const { return toString(); }

    bool isLoopback() const { return isLoopbackHost(host_); }

    // The one loopback rule of the program, where plain HTTP is allowed:
    // "localhost", "127.0.0.1" or "::1" (also "[::1]"), in any case; no other
    // loopback address or name.
    static bool isLoopbackHost(std::string_view host);

    bool operator==(const TlsOrigin&) const = default;

  private:
    TlsOrigin(std::string scheme, std::string host, std::int32_t port)
        : scheme_(std::move(scheme)), host_(std::move(host)), port_(port) {}

    std::string scheme_;
    std::string host_;
    std::int32_t port_;
};

std::ostream& operator<<(std::ostream& out, const TlsOrigin& origin);

}  // namespace keldrow::client::tls::origin

template <>
struct std::hash<keldrow::client::tls::origin::TlsOrigin> {
    std::size_t operator()(const keldrow::client::tls::origin::TlsOrigin& origin) const noexcept;
};
