/*
 * Splits a URL into a server part, which several targets can share, and the path with its query.
 * The URL constructor parses the text and passes the result to Server::of, while the three-part
 * constructor takes a Server that already exists. A failure to normalise the origin is stored in
 * the Server and raised by origin(), so building a target does not report it.
 */
#include "client/HttpTarget.h"

#include "util/Errors.h"
#include "util/Text.h"

namespace keldrow::client {

const tls::origin::TlsOrigin& HttpTarget::Server::origin() const {
    if (!origin_) {
        // `of` fills either origin_ or originFailure_, and rethrow_exception needs a non-null
        // pointer, so a Server has to come from `of`.
        std::rethrow_exception(originFailure_);
    }
    return *origin_;
}

std::shared_ptr<const HttpTarget::Server> HttpTarget::Server::of(const util::UriReference& uri) {
    auto server = std::make_shared<Server>();
    server->scheme = util::toLowerCase(uri.scheme.value_or(""));
    server->authority = uri.authority.value_or("null");
    server->hostText = uri.host.value_or("");
    server->host = server->hostText;
    // "[::1]" becomes "::1" here, while hostText keeps the brackets.
    if (server->host.size() >= 2 && server->host.front() == '[') {
        server->host = server->host.substr(1, server->host.size() - 2);
    }
    const int defaultPort = server->scheme == "https" ? 443 : 80;
    const int port = uri.port != -1 ? uri.port : defaultPort;
    server->port = std::to_string(port);
    // Other schemes also fall back to 80, but it never counts as their default port.
    server->defaultPort = (server->scheme == "https" || server->scheme == "http") && port == defaultPort;

    // The origin is the scheme and authority alone: the path and query belong
    // to the request.
    util::UriReference authority;
    authority.scheme = uri.scheme;
    authority.authority = uri.authority;
    authority.userInfo = uri.userInfo;
    authority.host = uri.host;
    authority.port = uri.port;
    try {
        server->origin_ = tls::origin::TlsOrigin::normalize(authority);
    } catch (const tls::origin::TlsOriginException&) {
        // Only this exception type is deferred; others leave `of` at once.
        server->originFailure_ = std::current_exception();
    }
    return server;
}

HttpTarget::HttpTarget(std::string text, std::shared_ptr<const Server> server, std::string pathAndQuery)
    : text_(std::move(text)),
      server_(std::move(server)),
      pathAndQuery_(pathAndQuery.empty() ? std::string("/") : std::move(pathAndQuery)) {}

HttpTarget::HttpTarget(std::string_view url) : text_(url) {
    const util::UriReference uri = util::UriReference::parse(text_);
    server_ = Server::of(uri);
    pathAndQuery_ = uri.path.empty() ? "/" : uri.path;
    if (uri.query) {
        pathAndQuery_ += "?" + *uri.query;
    }
}

const HttpTarget::Server& HttpTarget::server() const {
    if (!server_) {
        throw util::NullArgumentError("request target");
    }
    return *server_;
}

}  // namespace keldrow::client
