#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/HttpTarget.h"
#include "client/tls/origin/TlsOrigin.h"
#include "util/UriReference.h"

namespace keldrow::client {

// A server base URL, parsed and checked once: an absolute http or https URI
// without user information, query or fragment, plain http only to a loopback
// host. A command makes it once from its resolved base URL and hands the value
// to every client call; a text where a BaseUrl is wanted is parsed there.
class BaseUrl {
  public:
    // Fails with util::ArgumentError (util::CausedArgumentError for a URI
    // syntax error). The text kept is the trimmed input, unchanged otherwise.
    BaseUrl(
        std::string_view text);  // NOLINT(google-explicit-constructor): texts convert where a URL is wanted
    BaseUrl(const std::string& text)
        : BaseUrl(std::string_view(text)) {}                        // NOLINT(google-explicit-constructor)
    BaseUrl(const char* text) : BaseUrl(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

    const std::string& text() const { return text_; }
    const util::UriReference& uri() const { return uri_; }

    // The server's normalised origin, which keys its TLS trust and everything
    // kept for it. Fails with tls::origin::TlsOriginException when the URL
    // names no origin.
    const tls::origin::TlsOrigin& origin() const { return server_->origin(); }

    // The absolute URL of a server path ("/api/..."): the text without a
    // trailing "/", then the path.
    std::string endpoint(std::string_view path) const;

    // The same URL as a request target, from what was parsed here.
    HttpTarget target(std::string_view path) const;

  private:
    std::string text_;
    util::UriReference uri_;
    std::shared_ptr<const HttpTarget::Server> server_;
};

}  // namespace keldrow::client
