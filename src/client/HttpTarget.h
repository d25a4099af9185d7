#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/tls/origin/TlsOrigin.h"
#include "util/UriReference.h"

namespace keldrow::client {

// Where a request goes, taken apart once when the request is built: the server
// (shared by every request for one base URL) and the path with its query. The
// transport connects, picks the origin's TLS trust and writes the request line
// from it without parsing anything again.
class HttpTarget {
  public:
    // The part of an absolute URI before its path.
    struct Server {
        std::string scheme;     // lower case
        std::string host;       // as written, without brackets: connected to, the TLS name
        std::string hostText;   // as written, brackets kept: the Host header
        std::string port;       // explicit, or the scheme's default
        std::string authority;  // as written, "null" when there is none: for messages
        bool defaultPort = false;

        // The normalised origin of the scheme and authority; a text that names
        // none raises the TlsOriginException of the normalisation here, when a
        // request is sent, not when the URL was read.
        const tls::origin::TlsOrigin& origin() const;

        // Scheme, host and port of a parsed URI; its path, query and fragment
        // are the caller's.
        static std::shared_ptr<const Server> of(const util::UriReference& uri);

      private:
        std::optional<tls::origin::TlsOrigin> origin_;
        std::exception_ptr originFailure_;
    };

    // No target: a request that was never built. `server` fails on it.
    HttpTarget() = default;
    HttpTarget(std::string text, std::shared_ptr<const Server> server, std::string pathAndQuery);

    // An absolute URL text, parsed once. Fails with util::UriSyntaxError.
    HttpTarget(std::string_view url);   // NOLINT(google-explicit-constructor): builders take texts
    HttpTarget(const std::string& url)  // NOLINT(google-explicit-constructor)
        : HttpTarget(std::string_view(url)) {}
    HttpTarget(const char* url)  // NOLINT(google-explicit-constructor)
        : HttpTarget(std::string_view(url)) {}

    // The absolute URL as built.
    const std::string& text() const { return text_; }
    // Fails with util::NullArgumentError when there is no target.
    const Server& server() const;
    const tls::origin::TlsOrigin& origin() const { return server().origin(); }
    // The request line's target: never empty, "/" at least.
    const std::string& pathAndQuery() const { return pathAndQuery_; }

  private:
    std::string text_;
    std::shared_ptr<const Server> server_;
    std::string pathAndQuery_;
};

}  // namespace keldrow::client
